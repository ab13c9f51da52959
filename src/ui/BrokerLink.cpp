#include "BrokerLink.h"

#include "Config.h"
#include "LogText.h"
#include "MqttClient.h"
#include "StatusDocument.h"

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>

namespace {

const char *const LogTag = "[GUIManager] ";

const QString Host = QStringLiteral("mqtt/host");
const QString Port = QStringLiteral("mqtt/port");
const QString Username = QStringLiteral("mqtt/username");
const QString Password = QStringLiteral("mqtt/password");
const QString Base = QStringLiteral("mqtt/base");

} // namespace

// ---- settings ----

BrokerLink::Settings BrokerLink::Settings::read(const Config &config)
{
    Settings settings;
    for (const QString &key : {Host, Port, Username, Password, Base})
        settings.stored.insert(key, config.get(key));
    settings.host = config.textValue(Host);
    settings.port = quint32(config.intValue(Port, 1883));
    settings.username = config.textValue(Username);
    settings.password = config.textValue(Password);
    settings.base = config.textValue(Base);
    return settings;
}

bool BrokerLink::Settings::sameLink(const Settings &other) const
{
    return host == other.host && port == other.port && username == other.username && password == other.password
        && base == other.base;
}

QString BrokerLink::Settings::describe() const
{
    return LogText::safe(QStringLiteral("%1:%2, base %3").arg(host).arg(port).arg(base));
}

// ---- link ----

BrokerLink::BrokerLink(Config &config, manager::MqttClient &mqtt, int trialMsec, QObject *parent)
    : QObject(parent), m_config(config), m_mqtt(mqtt)
{
    m_trial.setSingleShot(true);
    m_trial.setInterval(trialMsec);
    connect(&m_trial, &QTimer::timeout, this, &BrokerLink::onTrialTimeout);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &BrokerLink::onConnected);
}

void BrokerLink::apply()
{
    const Settings next = Settings::read(m_config);
    const bool first = !m_applied;
    if (!first && m_mqtt.isConnected() && !next.sameLink(m_current))
        farewell();
    m_current = next;
    m_applied = true;

    m_mqtt.setWillTopic(m_current.statusTopic());
    m_mqtt.setHostname(m_current.host);
    m_mqtt.setPort(m_current.port);
    m_mqtt.setUsername(m_current.username);
    m_mqtt.setPassword(m_current.password);

    if (m_good && !m_current.sameLink(*m_good)) {
        qInfo().noquote().nospace() << LogTag << "New MQTT settings (" << m_current.describe() << ") on trial for "
                                    << m_trial.interval() / 1000 << " s";
        m_trial.start();
    } else {
        m_trial.stop();
    }

    // An attempt still under way would connect with what it began with: it
    // gives way to one with the settings above.
    if (!first)
        m_mqtt.disconnect();
    m_mqtt.connect();
}

void BrokerLink::farewell()
{
    m_mqtt.publish(StatusDocument::Will, m_current.statusTopic(), 0, true);
}

void BrokerLink::onConnected()
{
    if (m_trial.isActive()) {
        m_trial.stop();
        qInfo().noquote().nospace() << LogTag << "New MQTT settings connected: kept";
    }
    m_good = m_current;
}

void BrokerLink::onTrialTimeout()
{
    m_trial.stop();
    if (!m_good || m_mqtt.isConnected() || m_current.sameLink(*m_good))
        return;
    qWarning().noquote().nospace() << LogTag << "WARN: MQTT settings (" << m_current.describe()
                                   << ") did not connect within " << m_trial.interval() / 1000
                                   << " s: back to the last settings that connected (" << m_good->describe() << ")";

    // Stored as one change; its reaction applies them. Applied here as well
    // when nothing reacts to the store.
    const Settings good = *m_good;
    QJsonObject members;
    for (auto it = good.stored.constBegin(); it != good.stored.constEnd(); ++it)
        members.insert(it.key().section(QLatin1Char('/'), 1), QJsonValue::fromVariant(it.value()));
    m_config.fromJson(QJsonObject{{QStringLiteral("mqtt"), members}});
    if (!m_current.sameLink(good))
        apply();
}
