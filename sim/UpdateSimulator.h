#pragma once

#include "MqttServiceSimulator.h"

namespace sim {

// The software update service. Answers a status request with its status
// document; a check with its status (carrying the pending version set with
// setCheckResult); a download trigger by taking its version as the pending
// one; an install of the pending version with the progress script, after
// which the pending version becomes the current one when the last code was
// 204 (success).
class UpdateSimulator : public MqttServiceSimulator
{
    Q_OBJECT

public:
    struct Progress
    {
        int code = 0;
        int percent = 0;
        QString description;
    };

    explicit UpdateSimulator(const QString &root = QStringLiteral("orvo/update"), QObject *parent = nullptr);

    // The status document: {"updateman", "service", "version", "pending", "state"}.
    QJsonObject status() const { return m_status; }
    void setStatus(const QJsonObject &status) { m_status = status; }
    bool publishStatus();
    bool publishStatus(const QJsonObject &status);

    // Publishes {"description", "percent", "progress"} on root + "/progress".
    bool publishProgress(int code, int percent, const QString &description);

    // Pending version that the next check finds (empty: none found).
    void setCheckResult(const QString &pending) { m_checkResult = pending; }
    void setInstallScript(const QList<Progress> &script) { m_installScript = script; }
    // Whether requests are answered at all (default true); they are recorded anyway.
    void setAnswering(bool answering) { m_answering = answering; }

    // The download triggers received, parsed, oldest first.
    QList<QJsonObject> triggers() const { return m_triggers; }
    void clearRequests() override
    {
        MqttServiceSimulator::clearRequests();
        m_triggers.clear();
    }

protected:
    void handle(const QString &suffix, const MqttMessage &message) override;

private:
    QJsonObject m_status;
    QString m_checkResult;
    QList<Progress> m_installScript;
    bool m_answering = true;
    QList<QJsonObject> m_triggers;
};

} // namespace sim
