/*
 * Answers requests by topic suffix: audio requests read or change the volume or note a sound,
 * power requests are only recorded and signalled, and stats requests get fixed figures. The volume
 * is the one value that requests change and later replies report.
 */
#include "InspectorSimulator.h"

namespace sim {

InspectorSimulator::InspectorSimulator(const QString &root, QObject *parent)
    : MqttServiceSimulator(root, QStringLiteral("inspector"), parent)
{
    m_clock.start();
}

bool InspectorSimulator::publishInfo(const QString &version)
{
    return publishJson(QStringLiteral("/info"), {{"service", QJsonObject{{"version", version}}}});
}

bool InspectorSimulator::publishStatus(bool running)
{
    return publishJson(QStringLiteral("/status"), {{"service", running}});
}

void InspectorSimulator::setVolume(int volume, bool publish)
{
    m_volume = volume;
    if (publish)
        publishVolume();
}

bool InspectorSimulator::publishVolume()
{
    return publishJson(QStringLiteral("/audio"), {{"internal", QJsonObject{{"volume", m_volume}}}});
}

void InspectorSimulator::handle(const QString &suffix, const MqttMessage &message)
{
    if (suffix == QLatin1String("/audio/get")) {
        publishVolume();
    } else if (suffix == QLatin1String("/audio/set")) {
        // A missing or non-numeric volume comes out as a non-double value, and the request is then
        // dropped without a volume record, signal or reply.
        const QJsonValue volume = parse(message.payload).value("internal").toObject().value("volume");
        if (!volume.isDouble())
            return;
        // Recorded and signalled before setVolume(), so a directly connected slot still reads the
        // old volume().
        m_volumeRequests << volume.toInt();
        emit volumeRequested(volume.toInt());
        setVolume(volume.toInt());
    } else if (suffix == QLatin1String("/audio/play")) {
        const QString file = parse(message.payload).value("filepath").toString();
        m_played << file;
        emit audioPlayRequested(file);
    } else if (suffix == QLatin1String("/power/reboot/request/1")
               || suffix == QLatin1String("/power/shutdown/request/1")) {
        // The leading slash makes field 0 empty: "/power/reboot/request/1" gives "reboot".
        const QString action = suffix.section(QLatin1Char('/'), 2, 2);
        m_powerRequests << PowerRequest{action, m_clock.elapsed()};
        emit powerRequested(action);
    } else if (suffix.startsWith(QLatin1String("/stats/")) && suffix.endsWith(QLatin1String("/get"))) {
        // "/stats/x/get" gives "x", answered on "/stats/x".
        const QString kind = suffix.section(QLatin1Char('/'), 2, 2);
        publishJson(QStringLiteral("/stats/") + kind, {{"total", 1024}, {"used", 256}});
    }
}

} // namespace sim
