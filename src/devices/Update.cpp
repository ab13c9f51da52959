/*
 * Tracks an update service over MQTT and sends it commands. Status and progress messages reach
 * their handlers through m_topics, and the setters signal only real changes. The commands publish
 * a request and return at once; their outcome shows up later in those messages. A check also
 * starts a timer, which settles the status text if no progress message stops it first. Connecting
 * requests a fresh status.
 */
#include "Update.h"

#include "DeviceJson.h"
#include "LogText.h"
#include "MqttClient.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

namespace {

const char Tag[] = "[Update] ";

// A member that is present but not the boolean true means a stopped service.
bool reportsStopped(const QJsonObject &message, const QString &key)
{
    // The comparison is strict about type: the string "true" or the number 1 also counts as
    // stopped, while an absent key does not.
    return message.contains(key) && message.value(key) != QJsonValue(true);
}

} // namespace

Update::Update(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyIsObject, ServiceTopics::logParseError(Tag))
    , m_status(QStringLiteral("Disconnected"))
{
    m_topics.on(QStringLiteral("/status"), this, &Update::onStatusReceived);
    m_topics.on(QStringLiteral("/progress"), this, &Update::onProgressReceived);

    // Single shot, so one check expires at most once.
    m_checkTimer.setSingleShot(true);
    m_checkTimer.setInterval(10000);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray &payload, const QByteArray &topic) {
        m_topics.receive(payload, QString::fromUtf8(topic));
    });
    connect(&m_mqtt, &MqttClient::connected, this, &Update::refresh);
    connect(&m_mqtt, &MqttClient::disconnected, this, &Update::onDisconnected);
    connect(&m_checkTimer, &QTimer::timeout, this, &Update::onCheckExpired);

    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/status"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/progress"), 0);
}

void Update::refresh()
{
    m_topics.publish(QByteArray(), QStringLiteral("/status/get"));
}

void Update::check()
{
    qInfo().noquote().nospace() << Tag << "Checking for updates";
    setStatus(QStringLiteral("Checking for updates"));
    // Calling check() again restarts the full wait. A status message does not stop the timer, but
    // it can change m_pending, which onCheckExpired() reads.
    m_checkTimer.start();
    m_topics.publish(QByteArray(), QStringLiteral("/check"));
}

void Update::install()
{
    // m_pending comes from the last status that carried versions, so nothing can be installed
    // before one has arrived.
    if (m_pending.isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: Cannot install. There are no pending versions";
        return;
    }
    qInfo().noquote().nospace() << Tag << "Installing pending update : " << LogText::line(m_pending);
    m_topics.publish(QByteArray(), QStringLiteral("/install"));
}

void Update::trigger(QString version, QString uri, QString checksum)
{
    // An omitted checksum is still sent, as an empty "md5" string.
    const QJsonObject request{{QStringLiteral("v"), version},
                              {QStringLiteral("uri"), uri},
                              {QStringLiteral("md5"), checksum},
                              {QStringLiteral("at"), 0}};
    qInfo().noquote().nospace() << Tag
                                << LogText::line(QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3")
                                                     .arg(version, uri, checksum));
    m_topics.publish(QJsonDocument(request).toJson(QJsonDocument::Indented), QStringLiteral("/trigger"));
}

void Update::onCheckExpired()
{
    qInfo().noquote().nospace() << Tag << "No pedning updates";
    // Silence from the service is not an error here: the last known pending version decides
    // between the two texts.
    setStatus(m_pending.isEmpty() ? QStringLiteral("No pending updates") : QStringLiteral("Ready to install"));
}

void Update::onDisconnected()
{
    // Versions and progress keep their last values until the next status message.
    setStatus(QStringLiteral("Disconnected"));
}

void Update::onStatusReceived(const QJsonObject &message)
{
    // Returns before the other members are read, so the known versions and progress survive a
    // report that the service is stopped.
    if (reportsStopped(message, QStringLiteral("updateman")) || reportsStopped(message, QStringLiteral("service"))) {
        setStatus(QStringLiteral("Service not running"));
        return;
    }
    setCurrent(message.value(QStringLiteral("version")).toString());
    setPending(message.value(QStringLiteral("pending")).toString());
    setStatus(message.value(QStringLiteral("state")).toString());
    // A status message ends the display of an earlier installation: progress returns to "Idle" and
    // 0.
    setProgressMessage(QStringLiteral("Idle"));
    setProgressPercent(0);
}

void Update::onProgressReceived(const QJsonObject &message)
{
    // Progress proves that the service is acting, so the expiry must not overwrite the status
    // later.
    m_checkTimer.stop();
    setProgressMessage(message.value(QStringLiteral("description")).toString());
    setProgressPercent(DeviceJson::toInt(message.value(QStringLiteral("percent"))));

    const int code = DeviceJson::toInt(message.value(QStringLiteral("progress")));
    // Both bounds are included, so 102, 103 and 104 mean failure and 204 success. With another
    // code, such as 150, only the message and percentage change.
    if (code >= 102 && code <= 104)
        setStatus(QStringLiteral("Installation failed"));
    else if (code == 204)
        setStatus(QStringLiteral("Installation success"));
}

void Update::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    // Emitted after the store, so a slot that reads the getter sees the new value.
    emit statusChanged();
}

void Update::setCurrent(const QString &current)
{
    // The service's "0" is stored as an empty version. With "1.2" stored, a first "0" clears it
    // and signals; a second compares equal and is silent.
    const QString value = current == QLatin1String("0") ? QString() : current;
    if (value == m_current)
        return;
    m_current = value;
    emit currentChanged();
}

void Update::setPending(const QString &pending)
{
    if (pending == m_pending)
        return;
    m_pending = pending;
    emit pendingChanged();
}

void Update::setProgressMessage(const QString &message)
{
    if (message == m_progressMessage)
        return;
    m_progressMessage = message;
    emit progressMessageChanged();
}

void Update::setProgressPercent(int percent)
{
    if (percent == m_progressPercent)
        return;
    m_progressPercent = percent;
    emit progressPercentChanged();
}

} // namespace manager
