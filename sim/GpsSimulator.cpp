/*
 * Keeps one status document, swaps its device part when an enable or disable request arrives, and
 * publishes the whole document as the answer.
 */
#include "GpsSimulator.h"

namespace sim {

GpsSimulator::GpsSimulator(const QString &root, QObject *parent)
    : MqttServiceSimulator(root, QStringLiteral("gps"), parent)
    , m_status{{"service", true}, {"simulation", true}, {"device", QJsonObject{{"fix", 0}, {"state", 1}}}}
{
}

bool GpsSimulator::publishInfo(const QJsonObject &info)
{
    return publishJson(QStringLiteral("/info"), info);
}

// Sends the document as given and leaves m_status alone, so status() does not change.
bool GpsSimulator::publishStatus(const QJsonObject &status)
{
    return publishJson(QStringLiteral("/status"), status);
}

bool GpsSimulator::publishData(const QJsonObject &data)
{
    return publishJson(QStringLiteral("/data"), data);
}

void GpsSimulator::handle(const QString &suffix, const MqttMessage &)
{
    // Other suffixes return early, so they draw no status.
    if (suffix == QLatin1String("/enable"))
        m_status.insert("device", QJsonObject{{"fix", 3}, {"state", 2}});
    else if (suffix == QLatin1String("/disable"))
        m_status.insert("device", QJsonObject{{"fix", 0}, {"state", 1}});
    else
        return;
    publishStatus(m_status);
}

} // namespace sim
