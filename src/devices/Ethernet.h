/*
 * Declares the object through which the rest of the program, including the Qt property system,
 * sees the wired interface. The reported values are read-only properties, while the method can be
 * written and each of the two IPv4 objects has writable properties of its own. MQTT payloads enter
 * through onMqttReceived, and the two handlers below it take JSON that is already parsed, together
 * with its topic.
 */
#pragma once

#include "IPv4.h"
#include "ServiceTopics.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// The board's wired interface as the network service reports it, and the
// way to change its IPv4 configuration. Topics live under the network root
// followed by "/ethernet".
class Ethernet : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac READ mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4 *ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4 *config READ config NOTIFY configChanged)

public:
    // root is the network service's root; "/ethernet" is appended here.
    Ethernet(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    QString interface() const { return m_interface; }
    QString type() const { return m_type; }
    QString state() const { return m_state; }
    QString reason() const { return m_reason; }
    QString mac() const { return m_mac; }
    QString method() const { return m_method; }
    void setMethod(const QString &method);

    // Both getters return the address of a member, so the object keeps ownership and the pointer
    // stays the same for its whole life. A listener to ipv4Changed or configChanged has to read
    // the contents again, not wait for a new pointer.
    IPv4 *ipv4() { return &m_ipv4; }
    IPv4 *config() { return &m_config; }

    void onMqttReceived(const QByteArray &payload, const QString &topic);
    void onStateReceived(const QJsonObject &message, const QString &topic);
    void onConfigReceived(const QJsonObject &message, const QString &topic);
    void subscribe();

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

public slots:
    void save();
    void reset();

private:
    // Held by reference and not owned, so the client must outlive this object.
    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QString m_interface;
    QString m_type;
    QString m_state;
    QString m_reason;
    QString m_mac;
    QString m_method;
    IPv4 m_ipv4;
    IPv4 m_config;
};

} // namespace manager
