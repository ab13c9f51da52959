#pragma once

#include "MosquittoLink.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

namespace sim {

// Common ground of the device-service simulators: a broker connection that
// listens to everything under the service's root, a record of every message
// that arrived there (the requests of the terminal's proxies) and helpers to
// publish the service's own documents.
class MqttServiceSimulator : public QObject
{
    Q_OBJECT

public:
    MqttServiceSimulator(const QString &root, const QString &name, QObject *parent = nullptr);

    // Connects to the broker; returns once the simulator listens.
    bool start(const QString &host, quint16 port);
    void stop();
    bool isRunning() const { return m_link.isOpen(); }
    QString lastError() const { return m_link.lastError(); }

    QString root() const { return m_root; }

    // Every message received under the root, oldest first.
    QList<MqttMessage> requests() const { return m_requests; }
    // Those whose topic is exactly root + suffix.
    QList<MqttMessage> requests(const QString &suffix) const;
    // Forgets every recorded request (the subclasses' records included).
    virtual void clearRequests() { m_requests.clear(); }

    // Publishes on root + suffix.
    bool publish(const QString &suffix, const QByteArray &payload, int qos = 0, bool retain = false);
    bool publishJson(const QString &suffix, const QJsonObject &document, int qos = 0, bool retain = false);
    // Publishes on any topic (for messages outside the service's tree).
    bool publishTopic(const QString &topic, const QByteArray &payload, int qos = 0, bool retain = false);

signals:
    void requestReceived(const sim::MqttMessage &message);

protected:
    // Answers one message received under the root (suffix: the topic after the root).
    virtual void handle(const QString &suffix, const MqttMessage &message) = 0;
    // The payload as a JSON object; empty when it is none.
    static QJsonObject parse(const QByteArray &payload);

private:
    void onMessage(const MqttMessage &message);

    QString m_root;
    MosquittoLink m_link;
    QList<MqttMessage> m_requests;
};

} // namespace sim
