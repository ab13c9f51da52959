#pragma once

// Shared pieces of the service-proxy tests: a broker of their own, the
// process's MQTT client connected to it, a simulator, and a capture of the
// log lines.

#include "BrokerFixture.h"
#include "LogCapture.h"
#include "MqttClient.h"
#include "MqttServiceSimulator.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

// Log lines of a capture with their level in front ("info: [Tag] text"),
// so that tests check the level along with the text.
inline QStringList logLines(const LogCapture &log)
{
    static const char *const levels[] = {"debug", "warning", "critical", "fatal", "info"};
    QStringList result;
    for (const LogCapture::Line &line : log.lines())
        result << QStringLiteral("%1: %2").arg(QLatin1String(levels[line.type]), line.text);
    return result;
}

inline QStringList logMatching(const LogCapture &log, const QString &fragment)
{
    return logLines(log).filter(fragment);
}

inline int logCount(const LogCapture &log, const QString &fragment)
{
    return int(logMatching(log, fragment).size());
}

class ProxyFixture
{
public:
    static constexpr int Timeout = 10000;

    ProxyFixture()
    {
        static int serial = 0;
        client.setClientId(QStringLiteral("proxy-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial));
    }

    // Starts the broker and the simulator; points the client at the broker.
    bool start(sim::MqttServiceSimulator &sim)
    {
        if (!broker.start()) {
            qWarning("broker: %s", qPrintable(broker.lastError()));
            return false;
        }
        client.setHostname(broker.host());
        client.setPort(broker.port());
        if (!sim.start(broker.host(), broker.port())) {
            qWarning("simulator: %s", qPrintable(sim.lastError()));
            return false;
        }
        m_sim = &sim;
        return true;
    }

    // Connects the client and waits until every subscription recorded so far
    // is in force at the broker: a probe topic subscribed last must deliver.
    bool connectClient()
    {
        const QString probe = QStringLiteral("probe/%1").arg(++m_probes);
        client.subscribe(probe, 0);
        QSignalSpy connected(&client, &manager::MqttClient::connected);
        client.connect();
        if (!connected.count() && !connected.wait(Timeout))
            return false;
        return settle(probe);
    }

    // Subscribes a new probe topic and waits until it delivers.
    bool settleNewProbe()
    {
        const QString probe = QStringLiteral("probe/%1").arg(++m_probes);
        client.subscribe(probe, 0);
        return settle(probe);
    }

    bool settle(const QString &probe)
    {
        QSignalSpy received(&client, &manager::MqttClient::received);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Timeout) {
            m_sim->publishTopic(probe, "probe");
            if (received.wait(50)) {
                for (const QList<QVariant> &args : qAsConst(received)) {
                    if (args.at(1).toByteArray() == probe.toUtf8())
                        return true;
                }
            }
        }
        return false;
    }

    // Publishes through the simulator's connection and returns once the
    // client (and so every proxy on it) has handled the message.
    bool deliver(const QString &topic, const QByteArray &payload)
    {
        QSignalSpy received(&client, &manager::MqttClient::received);
        if (!m_sim->publishTopic(topic, payload))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Timeout) {
            for (const QList<QVariant> &args : qAsConst(received)) {
                if (args.at(1).toByteArray() == topic.toUtf8() && args.at(0).toByteArray() == payload)
                    return true;
            }
            received.wait(100);
        }
        return false;
    }

    bool deliverJson(const QString &topic, const QJsonObject &document)
    {
        return deliver(topic, QJsonDocument(document).toJson(QJsonDocument::Compact));
    }

    // Stops the broker and waits until the client has noticed.
    bool stopBroker()
    {
        QSignalSpy disconnected(&client, &manager::MqttClient::disconnected);
        broker.stop();
        return disconnected.count() || disconnected.wait(Timeout);
    }

    BrokerFixture broker;
    manager::MqttClient client;

private:
    sim::MqttServiceSimulator *m_sim = nullptr;
    int m_probes = 0;
};

inline QJsonObject jsonObject(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}
