#pragma once

#include "MqttServiceSimulator.h"

namespace sim {

// The local network service with its Ethernet topics. Answers the state and
// configuration requests under root + "/ethernet" with its current documents
// and applies a configuration set (unless told not to), publishing the new
// configuration, and for a manual method the new address in its state.
class NetworkSimulator : public MqttServiceSimulator
{
    Q_OBJECT

public:
    explicit NetworkSimulator(const QString &root = QStringLiteral("orvo/network"), QObject *parent = nullptr);

    // The documents the service publishes; the setters only store them.
    QJsonObject info() const { return m_info; }
    QJsonObject status() const { return m_status; }
    QJsonObject ethernetState() const { return m_ethernetState; }
    QJsonObject ethernetConfig() const { return m_ethernetConfig; }
    void setInfo(const QJsonObject &info) { m_info = info; }
    void setStatus(const QJsonObject &status) { m_status = status; }
    void setEthernetState(const QJsonObject &state) { m_ethernetState = state; }
    void setEthernetConfig(const QJsonObject &config) { m_ethernetConfig = config; }

    // Publish the stored document (or the given one, which is stored first).
    bool publishInfo();
    bool publishInfo(const QJsonObject &info);
    bool publishStatus();
    bool publishStatus(const QJsonObject &status);
    bool publishEthernetState();
    bool publishEthernetState(const QJsonObject &state);
    bool publishEthernetConfig();
    bool publishEthernetConfig(const QJsonObject &config);

    // Whether the state and configuration requests are answered (default
    // true); they are recorded anyway.
    void setAnswering(bool answering) { m_answering = answering; }
    // Whether a configuration set is applied and answered (default true).
    void setAnswerConfigSet(bool answer) { m_answerConfigSet = answer; }
    // The configuration sets received, parsed, oldest first.
    QList<QJsonObject> configSets() const { return m_configSets; }
    void clearRequests() override
    {
        MqttServiceSimulator::clearRequests();
        m_configSets.clear();
    }

    static QJsonObject defaultStatus();
    static QJsonObject defaultEthernetState();
    static QJsonObject defaultEthernetConfig();

signals:
    void configSetReceived(const QJsonObject &config);

protected:
    void handle(const QString &suffix, const MqttMessage &message) override;

private:
    QJsonObject m_info;
    QJsonObject m_status;
    QJsonObject m_ethernetState;
    QJsonObject m_ethernetConfig;
    bool m_answering = true;
    bool m_answerConfigSet = true;
    QList<QJsonObject> m_configSets;
};

} // namespace sim
