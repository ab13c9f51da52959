/*
 * Declares an object that keeps the last values received over MQTT for property bindings. Messages
 * enter through onMqttReceived(), and m_topics routes them to the info or status handler, which
 * fills the fields behind the getters. The client is shared by reference, while the connection and
 * Ethernet objects belong to this one.
 */
#pragma once

#include "Connection.h"
#include "Ethernet.h"
#include "ServiceTopics.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Proxy of the local network service: its overall connection state,
// connectivity, host name and primary connection, plus the Ethernet proxy.
// It only listens; nothing is sent to the service from here.
class Network : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(manager::Connection *primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(manager::Ethernet *ethernet READ ethernet NOTIFY ethernetChanged)

public:
    Network(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    bool isConnected() const { return m_isConnected; }
    QString connectionState() const { return m_connectionState; }
    QString connectivity() const { return m_connectivity; }
    QString hostname() const { return m_hostname; }
    // Points at a member, so the address stays the same for this object's lifetime and callers
    // must not delete it.
    Connection *primaryConnection() { return &m_primaryConnection; }
    Ethernet *ethernet() const { return m_ethernet; }

    void setStatus(const QString &status);

    void onMqttReceived(const QByteArray &payload, const QString &topic);
    void onInfoReceived(const QJsonObject &message, const QString &topic);
    void onStatusReceived(const QJsonObject &message, const QString &topic);
    void subscribe();

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    // Emitted after every status message, even when the contents are equal; the pointer itself
    // does not change.
    void primaryConnectionChanged();
    void ethernetChanged();

public slots:
    void refresh();
    // Period in milliseconds; zero stops the periodic refresh.
    void monitor(int msec);

private:
    // Not owned: the client must outlive this object, because subscribe() uses it.
    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QTimer m_monitor;
    bool m_isConnected = false;
    QString m_status;
    QString m_connectionState;
    QString m_connectivity;
    QString m_serviceVersion;
    QString m_hostname;
    Connection m_primaryConnection;
    // Child of this object, created in the constructor and deleted through QObject parenthood.
    Ethernet *m_ethernet = nullptr;
};

} // namespace manager
