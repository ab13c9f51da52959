#pragma once

// Shared by the card proxy tests: a broker, a simulated card machine on its own
// connection, and the proxies on the terminal's connection.

#include "BrokerFixture.h"
#include "CardMachineSimulator.h"
#include "Dispenser.h"
#include "LogCapture.h"
#include "MqttClient.h"
#include "RFID.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>
#include <memory>

// The lines of the card proxies ("[RFID] ", "[Dispenser] ") logged while it lives,
// with their level, picked from what the shared LogCapture records.
class ProxyLog
{
public:
    QList<QPair<QtMsgType, QString>> lines() const
    {
        QList<QPair<QtMsgType, QString>> out;
        for (const LogCapture::Line &line : m_all.lines()) {
            if (line.text.startsWith(QLatin1String("[RFID] ")) || line.text.startsWith(QLatin1String("[Dispenser] ")))
                out.append(qMakePair(line.type, line.text));
        }
        return out;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &line : lines())
            out << line.second;
        return out;
    }
    // The texts of the lines that begin with the prefix, e.g. "[RFID]".
    QStringList texts(const QString &prefix) const { return texts().filter(QRegularExpression("^" + QRegularExpression::escape(prefix))); }
    bool has(QtMsgType type, const QString &text) const { return lines().contains(qMakePair(type, text)); }
    void clear() { m_all.clear(); }

private:
    LogCapture m_all;
};

inline QJsonObject jsonObject(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// One card machine and the terminal's two proxies of it, under roots of their own.
class Lane
{
public:
    using Service = CardMachineSimulator::Service;

    explicit Lane(const BrokerFixture &broker)
    {
        static int serial = 0;
        ++serial;
        rfidRoot = QStringLiteral("lane%1/rfid").arg(serial);
        dispenserRoot = QStringLiteral("lane%1/dispenser").arg(serial);
        setUp(simClient, broker, QStringLiteral("sim-%1").arg(serial));
        setUp(client, broker, QStringLiteral("terminal-%1").arg(serial));
        sim = std::make_unique<CardMachineSimulator>(simClient, rfidRoot, dispenserRoot);
        rfid = std::make_unique<manager::RFID>(client, rfidRoot);
        dispenser = std::make_unique<manager::Dispenser>(client, dispenserRoot);
    }

    // Both connections up, the proxies hold the machine's first status and the
    // machine hears the terminal.
    bool ready()
    {
        simClient.connect();
        client.connect();
        const bool up = QTest::qWaitFor(
            [this] {
                return simClient.isConnected() && client.isConnected() && rfid->state() == manager::RFID::Idle
                       && dispenser->active() && !dispenser->model().isEmpty();
            },
            10000);
        return up && synced();
    }

    // Both connections up and a message of the terminal reached the machine.
    // No message sent for it is still on its way then, however slow the
    // machine, so none turns up among a test's requests later.
    bool synced()
    {
        if (!QTest::qWaitFor([this] { return simClient.isConnected() && client.isConnected(); }, 15000))
            return false;
        const auto leds = [this] { return sim->requests(Service::Dispenser, QStringLiteral("/led/set")); };
        const int before = leds().size();
        // Sent again until one arrives: the machine may not hear the terminal yet.
        int sent = 0;
        QElapsedTimer clock;
        const bool heard = QTest::qWaitFor(
            [&] {
                if (leds().size() > before)
                    return true;
                if (!clock.isValid() || clock.elapsed() > 500) {
                    if (dispenser->setLEDs(0))
                        ++sent;
                    clock.start();
                }
                return false;
            },
            10000);
        if (!heard)
            return false;
        if (sent <= 1)
            return true;
        // Later ones may still be on their way: a marker sent behind them
        // arrives after them all.
        if (!dispenser->setLEDs(manager::Dispenser::LedGreen))
            return false;
        return QTest::qWaitFor(
            [&] {
                const auto all = leds();
                return all.size() > before && all.last().params.value(QStringLiteral("green")).toBool();
            },
            10000);
    }

    // Publishes as the service would, on the service's connection.
    bool publishRaw(const QString &topic, const QByteArray &payload)
    {
        return simClient.publish(payload, topic, 0, false);
    }

    static void setUp(manager::MqttClient &c, const BrokerFixture &broker, const QString &id)
    {
        c.setHostname(broker.host());
        c.setPort(broker.port());
        c.setClientId(id);
    }

    QString rfidRoot;
    QString dispenserRoot;
    manager::MqttClient simClient;
    manager::MqttClient client;
    std::unique_ptr<CardMachineSimulator> sim;
    std::unique_ptr<manager::RFID> rfid;
    std::unique_ptr<manager::Dispenser> dispenser;
};

// Settlement of a deferred result, for QTRY_* waits.
template<class R>
struct Outcome
{
    bool settled = false;
    bool resolved = false;
    R value{};
};

template<class R>
std::shared_ptr<Outcome<R>> watch(const Deferred<R> &d)
{
    auto out = std::make_shared<Outcome<R>>();
    d.done([out](R v) {
         out->settled = true;
         out->resolved = true;
         out->value = v;
     }).fail([out](R v) {
        out->settled = true;
        out->value = v;
    });
    return out;
}
