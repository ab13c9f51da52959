#pragma once

#include "MqttServiceSimulator.h"

namespace sim {

// The GPS service. Records enable and disable requests and answers each with
// its status (receiver searching with a fix, or idle without one); test
// controls publish info, status and position documents.
class GpsSimulator : public MqttServiceSimulator
{
    Q_OBJECT

public:
    explicit GpsSimulator(const QString &root = QStringLiteral("orvo/gps"), QObject *parent = nullptr);

    bool publishInfo(const QJsonObject &info);
    bool publishStatus(const QJsonObject &status);
    bool publishData(const QJsonObject &data);

    // The status last published in answer to enable or disable.
    QJsonObject status() const { return m_status; }

protected:
    void handle(const QString &suffix, const MqttMessage &message) override;

private:
    QJsonObject m_status;
};

} // namespace sim
