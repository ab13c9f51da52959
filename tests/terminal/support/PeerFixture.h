#pragma once

// Shared pieces of the zone and peer-mirror tests: a broker of their own and
// the peer terminal's simulator on it, and a configuration store in a
// private folder.

#include "BrokerFixture.h"
#include "Config.h"
#include "LogCapture.h"
#include "PeerTerminalSimulator.h"
#include "TempFolder.h"

#include <QString>
#include <QtTest>

struct PeerFixture
{
    static constexpr int Timeout = 10000;

    BrokerFixture broker;
    TempFolder folder;
    Config config{folder.filePath(QStringLiteral("gui.conf")),
                  {{QStringLiteral("zone/terminal"), QString()}, {QStringLiteral("zone/occupancyTimeoutMin"), 5}}};

    bool start()
    {
        if (!broker.start()) {
            qWarning("broker: %s", qPrintable(broker.lastError()));
            return false;
        }
        return true;
    }

    // "mqtt://127.0.0.1:<port>/<base>"
    QString url(const QString &base) const
    {
        return QStringLiteral("mqtt://%1:%2/%3").arg(broker.host()).arg(broker.port()).arg(base);
    }

    // A peer publishing under its own base topic, started on the broker.
    bool startPeer(sim::PeerTerminalSimulator &peer) const
    {
        if (!peer.start(broker.host(), broker.port())) {
            qWarning("peer: %s", qPrintable(peer.lastError()));
            return false;
        }
        return true;
    }
};

// Number of messages the mirror's client received on the topic.
inline int receivedOn(const LogCapture &log, const QString &topic)
{
    return log.count(QStringLiteral("Received on topic: ") + topic + QLatin1Char('\n'));
}
