#pragma once

#include "BrokerLink.h"
#include "Deferred.h"
#include "StatusDocument.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class Config;
class RemoteHost;
class SessionManager;
class Terminal;
class Test;

namespace manager {
class MqttClient;
}

// The terminal's remote interface over the process's MQTT connection: the
// connection set-up with its last will, the request topics under "mqtt/base"
// and their dispatch, the replies, the information, status and configuration
// documents, the card-test documents, and the commands of the back-office.
// Remote payloads are untrusted: whatever arrives is logged safely and read
// with fallbacks, never trusted to have a shape.
class RemoteInterface : public QObject
{
    Q_OBJECT

public:
    // Payloads above this size are read as empty (and logged shortened).
    static constexpr int MaxPayload = 64 * 1024;

    // The program's name, the first part of the client id.
    static const QString ApplicationName;

    // The information document carries QCoreApplication::applicationVersion().
    // New broker settings that do not connect within trialMsec are given up
    // for the last ones that did (BrokerLink).
    RemoteInterface(Config &config, manager::MqttClient &mqtt, Terminal &terminal, RemoteHost &host,
                    int trialMsec = BrokerLink::TrialMsec, QObject *parent = nullptr);

    // The maintenance login whose activity the status document shows; may stay unset.
    void setSessionManager(SessionManager *sessions) { m_sessions = sessions; }

    // Call id: the last element of a topic holding "/request/", else empty.
    static QString rpcId(const QByteArray &topic);
    // base + "/" + object + "/" + verb + "/response" [+ "/" + call id]
    static QString replyTopic(const QString &base, const QString &object, const QString &verb, const QString &id);

    // The configuration as published: every value but the secrets (the MQTT
    // password, the settings PIN, URLs that carry a password), which are left out.
    QJsonObject configDocument() const;
    QJsonObject infoDocument() const;

    BrokerLink *link() { return &m_link; }

public slots:
    void initMqtt();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString &error);
    void subscribeToTopics();
    void onMqttMessage(const QByteArray &data, const QByteArray &topic);

    void publishInfo();
    void publishStatus();
    void publishConfig();
    void publishTestProgress(const Test &test);
    void publishTestFinished(const Test &test);

    void handleBoxReset(const QByteArray &data, const QByteArray &topic);
    void handleTestRequest(const QByteArray &data, const QByteArray &topic);
    void handleTestCancel(const QByteArray &data, const QByteArray &topic);
    void handleCameraTrigger(const QByteArray &data, const QByteArray &topic);
    void handleBarrierOpen(const QByteArray &data, const QByteArray &topic);
    void handleBarrierClose(const QByteArray &data, const QByteArray &topic);

    void onCommandReceived(const QString &id, const QString &command);

private:
    QString base() const;
    void publish(const QJsonObject &document, const QString &topic, bool retain = false);
    void reply(const QString &topic, bool result, const QString &error, const QJsonObject &extra = QJsonObject());
    // Replies success or the failure text on the topic once the result settles
    // (nothing when this interface is gone by then).
    void replyWhenSettled(Deferred<> result, const QString &topic, const QString &failure);
    // The payload as JSON; anything unreadable or too large reads as an empty document.
    static QJsonDocument parse(const QByteArray &data);
    static bool isSecret(const QString &key, const QVariant &value);

    Config &m_config;
    manager::MqttClient &m_mqtt;
    Terminal &m_terminal;
    RemoteHost &m_host;
    SessionManager *m_sessions = nullptr;
    // The store's values of the last status published.
    StatusDocument::StoreReads m_storeReads;
    QList<QMetaObject::Connection> m_mqttConnections;
    BrokerLink m_link;
};
