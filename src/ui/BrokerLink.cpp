/*
 * Moves the MQTT client between brokers and keeps a way back to settings that worked. apply()
 * reads the configuration into m_current, hands it to the client and starts the trial timer if it
 * differs from m_good. Then either onConnected() makes m_current the new m_good, or
 * onTrialTimeout() writes m_good back to the configuration. beforeConfigWrite() marks a coming
 * trial before apply() runs, and resumeKeptTrial() restores m_good from the application store on
 * the first apply(), so a trial survives a restart.
 */
#include "BrokerLink.h"

#include "ApplicationStore.h"
#include "Config.h"
#include "ConfigSchema.h"
#include "LogText.h"
#include "MqttClient.h"
#include "StatusDocument.h"

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>
#include <QSettings>

namespace {

const char *const LogTag = "[GUIManager] ";

const QString Host = QStringLiteral("mqtt/host");
const QString Port = QStringLiteral("mqtt/port");
const QString Username = QStringLiteral("mqtt/username");
const QString Password = QStringLiteral("mqtt/password");
const QString Base = QStringLiteral("mqtt/base");
// Settings::read() pairs these with its own array by index, so both must keep the same order and
// length.
const QString Keys[] = {Host, Port, Username, Password, Base};

} // namespace

const QString BrokerLink::KeptConnected = QStringLiteral("mqttLink/connected");
const QString BrokerLink::KeptOnTrial = QStringLiteral("mqttLink/onTrial");

// ---- settings ----

BrokerLink::Settings BrokerLink::Settings::read(const Config &config)
{
    Settings settings;
    settings.host = config.textValue(Host);
    settings.port = quint32(config.intValue(Port, 1883));
    settings.username = config.textValue(Username);
    settings.password = config.textValue(Password);
    settings.base = config.textValue(Base);
    // A stored value that the store would refuse cannot be stored again: the
    // value used in its place is.
    const QVariant used[] = {settings.host, settings.port, settings.username, settings.password, settings.base};
    for (int i = 0; i < 5; ++i)
        settings.stored.insert(Keys[i], config.suits(Keys[i]) ? config.get(Keys[i]) : used[i]);
    return settings;
}

BrokerLink::Settings BrokerLink::Settings::fromStored(const QMap<QString, QVariant> &stored)
{
    Settings settings;
    settings.stored = stored;
    settings.host = stored.value(Host).toString();
    qint64 port = 0;
    // Port 0, 70000 or a text that is no whole number falls back to 1883; `stored` still holds the
    // value as it was kept.
    settings.port = ConfigSchema::toWhole(stored.value(Port), &port) && port > 0 && port <= 65535 ? quint32(port) : 1883;
    settings.username = stored.value(Username).toString();
    settings.password = stored.value(Password).toString();
    settings.base = stored.value(Base).toString();
    return settings;
}

// Leaves `stored` out: a port kept as the text "1883" and one kept as the number 1883 give the
// same link. Callers that care about the stored form compare it separately.
bool BrokerLink::Settings::sameLink(const Settings &other) const
{
    return host == other.host && port == other.port && username == other.username && password == other.password
        && base == other.base;
}

QString BrokerLink::Settings::describe() const
{
    return LogText::line(QStringLiteral("%1:%2, base %3").arg(host).arg(port).arg(base));
}

// ---- link ----

BrokerLink::BrokerLink(Config &config, manager::MqttClient &mqtt, int trialMsec, QObject *parent)
    : QObject(parent), m_config(config), m_mqtt(mqtt)
{
    m_trial.setSingleShot(true);
    m_trial.setInterval(trialMsec);
    connect(&m_trial, &QTimer::timeout, this, &BrokerLink::onTrialTimeout);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &BrokerLink::onConnected);
    // The file is written before the change is announced: the mark goes first.
    m_config.addBeforeWrite(this, [this] { beforeConfigWrite(); });
}

void BrokerLink::beforeConfigWrite()
{
    if (!m_applied || !m_good)
        return;
    const Settings next = Settings::read(m_config);
    if (!next.sameLink(*m_good))
        markTrial(next);
}

void BrokerLink::markTrial(const Settings &settings)
{
    // The same settings can arrive twice, from beforeConfigWrite() and then from apply(); the
    // second call finds the mark in place and spares a synced write.
    if (m_marked && m_marked->sameLink(settings) && m_marked->stored == settings.stored)
        return;
    m_marked = settings;
    keep(KeptOnTrial, &settings);
}

void BrokerLink::clearTrialMark()
{
    m_marked.reset();
    keep(KeptOnTrial, nullptr);
}

void BrokerLink::apply()
{
    const Settings next = Settings::read(m_config);
    const bool first = !m_applied;
    // Must come before m_good is tested below: without the m_good it restores, the first apply()
    // would start no trial.
    if (first)
        resumeKeptTrial(next);
    // farewell() takes its topic from m_current and needs the old connection, so it runs before
    // m_current is replaced and the client disconnects.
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
        // Starting a running timer restarts it: each apply() of settings on trial grants the full
        // time again.
        m_trial.start();
        markTrial(m_current);
        qInfo().noquote().nospace() << LogTag << "New MQTT settings (" << m_current.describe() << ") on trial for "
                                    << m_trial.interval() / 1000 << " s";
    } else {
        m_trial.stop();
        clearTrialMark();
    }

    // An attempt still under way would connect with what it began with: it
    // gives way to one with the settings above.
    if (!first)
        m_mqtt.disconnect();
    m_mqtt.connect();
}

void BrokerLink::resumeKeptTrial(const Settings &found)
{
    const std::optional<Settings> onTrial = kept(KeptOnTrial);
    const std::optional<Settings> connected = kept(KeptConnected);
    // Example: A connected last, B was on trial and the file holds B, so A becomes m_good and B
    // goes on trial again. If the file holds A or some third settings C, m_good stays empty and
    // nothing is timed.
    if (!onTrial || !connected || !found.sameLink(*onTrial) || found.sameLink(*connected))
        return;
    qInfo().noquote().nospace() << LogTag << "MQTT settings were on trial when the program ended";
    m_good = connected;
}

void BrokerLink::keep(const QString &group, const Settings *settings)
{
    const std::unique_ptr<QSettings> store = ApplicationStore::open();
    if (!settings) {
        // The host key stands for the whole group, here and in kept(); the loop below writes it
        // even when the host is empty.
        if (!store->contains(group + QLatin1Char('/') + Host))
            return;
        store->remove(group);
    } else {
        for (const QString &key : Keys)
            store->setValue(group + QLatin1Char('/') + key, settings->stored.value(key));
    }
    // A kill right after must not lose it.
    store->sync();
    if (store->status() != QSettings::NoError)
        qCritical().noquote().nospace() << LogTag << "ERROR: Could not write the application store : "
                                        << LogText::line(store->fileName());
}

std::optional<BrokerLink::Settings> BrokerLink::kept(const QString &group)
{
    const std::unique_ptr<QSettings> store = ApplicationStore::open();
    if (!store->contains(group + QLatin1Char('/') + Host))
        return std::nullopt;
    QMap<QString, QVariant> stored;
    for (const QString &key : Keys)
        stored.insert(key, store->value(group + QLatin1Char('/') + key));
    return Settings::fromStored(stored);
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
    // A reconnection with unchanged settings does not write them again. The connected group is
    // written before the trial mark is removed: a program killed in between finds the same
    // settings in both groups, and resumeKeptTrial() starts no trial.
    if (!m_good || !m_good->sameLink(m_current) || m_good->stored != m_current.stored)
        keep(KeptConnected, &m_current);
    clearTrialMark();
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
    // The values come from a copy because reactions to fromJson() may lead to m_good being
    // replaced. A key such as "mqtt/host" becomes the member "host".
    QJsonObject members;
    for (auto it = good.stored.constBegin(); it != good.stored.constEnd(); ++it)
        members.insert(it.key().section(QLatin1Char('/'), 1), QJsonValue::fromVariant(it.value()));
    m_config.fromJson(QJsonObject{{QStringLiteral("mqtt"), members}});
    // If a reaction has already called apply(), m_current equals the good settings and a second
    // reconnection is avoided.
    if (!m_current.sameLink(good))
        apply();
}
