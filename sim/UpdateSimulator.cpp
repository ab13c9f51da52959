/*
 * Plays the update service by keeping one status document and republishing it whenever a request
 * changes or asks for it. Requests reach handle() by topic suffix; a check or trigger fills
 * "pending", and an install uses it up. Progress steps go out back to back, before the final
 * status.
 */
#include "UpdateSimulator.h"

namespace sim {

UpdateSimulator::UpdateSimulator(const QString &root, QObject *parent)
    : MqttServiceSimulator(root, QStringLiteral("update"), parent)
    , m_status{{"updateman", true}, {"service", true}, {"version", "1.0.0"}, {"pending", ""}, {"state", "Idle"}}
    , m_installScript{{201, 0, "Installing"}, {201, 50, "Installing"}, {204, 100, "Installation finished"}}
{
}

bool UpdateSimulator::publishStatus()
{
    return publishJson(QStringLiteral("/status"), m_status);
}

bool UpdateSimulator::publishStatus(const QJsonObject &status)
{
    m_status = status;
    return publishStatus();
}

bool UpdateSimulator::publishProgress(int code, int percent, const QString &description)
{
    return publishJson(QStringLiteral("/progress"),
                       {{"description", description}, {"percent", percent}, {"progress", code}});
}

void UpdateSimulator::handle(const QString &suffix, const MqttMessage &message)
{
    // Recorded ahead of the answering test, so muted triggers are kept too, and last() below is
    // this very message.
    if (suffix == QLatin1String("/trigger"))
        m_triggers << parse(message.payload);
    if (!m_answering)
        return;

    if (suffix == QLatin1String("/status/get")) {
        publishStatus();
    } else if (suffix == QLatin1String("/check")) {
        // An empty result leaves an earlier pending version in place rather than erasing it.
        if (!m_checkResult.isEmpty())
            m_status.insert("pending", m_checkResult);
        publishStatus();
    } else if (suffix == QLatin1String("/trigger")) {
        m_status.insert("pending", m_triggers.last().value("v").toString());
        publishStatus();
    } else if (suffix == QLatin1String("/install")) {
        const QString pending = m_status.value("pending").toString();
        if (pending.isEmpty())
            return;
        for (const Progress &step : qAsConst(m_installScript))
            publishProgress(step.code, step.percent, step.description);
        // The default script ends in 204, so pending "1.1.0" becomes the version; a script ending
        // otherwise keeps it pending for another install.
        if (!m_installScript.isEmpty() && m_installScript.last().code == 204) {
            m_status.insert("version", pending);
            m_status.insert("pending", "");
            publishStatus();
        }
    }
}

} // namespace sim
