#pragma once

#include "Config.h"
#include "ESB.h"
#include "ServiceBusSimulator.h"
#include "TempFolder.h"

#include <QSharedPointer>
#include <QVariant>

#include <memory>

// A service-bus simulator on loopback and a settings store whose "esb/url"
// points at it (with the path prefix and user info given).
struct BusFixture
{
    TempFolder tmp;
    sim::ServiceBusSimulator bus;
    std::unique_ptr<Config> config;

    static QMap<QString, QVariant> defaults()
    {
        return {
            {"esb/url", ""},
            {"esb/hbIntervalSec", 60},
            {"esb/responseTimeoutMsec", 5000},
            {"esb/ignoreSslErrors", true},
            {"local/url", ""},
            {"local/scaleId", ""},
            {"local/responseTimeoutMsec", 1000},
            {"local/ignoreSslErrors", false},
        };
    }

    explicit BusFixture(const QMap<QString, QVariant> &settings = {})
    {
        // The first link check comes 10 to 100 ms after construction.
        Backend::ESB::setStartDelayUnit(10);
        bus.listen();
        QMap<QString, QVariant> values = defaults();
        values["esb/url"] = bus.url("/").toString();
        for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
            values[it.key()] = it.value();
        config.reset(new Config(tmp.filePath("test.conf"), values));
    }

    std::unique_ptr<Backend::ESB> makeEsb() { return std::make_unique<Backend::ESB>(*config); }
};

// What became of a deferred result.
template<class T>
struct Outcome
{
    bool resolved = false;
    bool rejected = false;
    T value{};
    bool settled() const { return resolved || rejected; }
};

template<class T>
QSharedPointer<Outcome<T>> follow(const Deferred<T> &deferred)
{
    auto outcome = QSharedPointer<Outcome<T>>::create();
    deferred
        .done([outcome](T value) {
            outcome->resolved = true;
            outcome->value = value;
        })
        .fail([outcome](T value) {
            outcome->rejected = true;
            outcome->value = value;
        });
    return outcome;
}
