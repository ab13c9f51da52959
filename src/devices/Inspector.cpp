/*
 * Talks to a system inspection service over MQTT: it sends requests as publishes and updates its
 * cached state from the messages that come back. Received payloads go to the topic table, which
 * calls the info, status or audio handler, and these store the value and emit a change signal. Two
 * timers drive the rest: one repeats refresh(), the other starts a shutdown after a countdown.
 * Power requests are sent after a further short delay.
 */
#include "Inspector.h"

#include "DeviceJson.h"
#include "LogText.h"
#include "MqttClient.h"
#include "Utils.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

namespace {

const char Tag[] = "[Inspector] ";
const QString Internal = QStringLiteral("internal");

} // namespace

Inspector::Inspector(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyIsObject, ServiceTopics::logParseError(Tag))
{
    m_topics.on(QStringLiteral("/info"), this, &Inspector::onInfoReceived);
    m_topics.on(QStringLiteral("/status"), this, &Inspector::onStatusReceived);
    m_topics.on(QStringLiteral("/audio"), this, &Inspector::onAudioReceived);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray &payload, const QByteArray &topic) {
        m_topics.receive(payload, QString::fromUtf8(topic));
    });
    // Asks for the data anew each time the client reports a connection, so values are requested
    // again after a reconnect as well.
    connect(&m_mqtt, &MqttClient::connected, this, &Inspector::refresh);
    connect(&m_monitorTimer, &QTimer::timeout, this, &Inspector::refresh);
    // The countdown ends in systemShutdown(), which adds its own delay: with the default 2000 ms,
    // scheduleShutdown(10) sends the request after about 12 seconds.
    connect(&m_shutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);

    subscribe();
}

int Inspector::audioVolume() const
{
    // Reads 0 until an audio message has stored a volume.
    return m_audio.value(Internal).toInt();
}

void Inspector::subscribe()
{
    qInfo().noquote().nospace() << Tag << "Subscribing to topics";
    // Topics are named one by one, not by a wildcard, so the requests published under the same
    // root, such as /audio/set, do not come back here.
    for (const char *suffix : {"/info", "/status", "/audio", "/stats/cpu", "/stats/memory", "/stats/disk"})
        m_mqtt.subscribe(m_topics.root() + QLatin1String(suffix), 0);
}

void Inspector::refresh()
{
    qInfo().noquote().nospace() << Tag << "Refreshing data";
    for (const char *suffix : {"/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get"})
        m_topics.publish(QByteArrayLiteral("{}"), QLatin1String(suffix));
}

void Inspector::monitor(int msec)
{
    // A nonzero interval starts the timer or restarts a running one, and 0 stops it. The first
    // timeout comes only after a full interval, hence the direct refresh: monitor(5000) asks at 0,
    // 5 and 10 seconds and so on.
    if (msec != 0) {
        qInfo().noquote().nospace() << Tag << "Monitor started : " << msec << " msec(s)";
        m_monitorTimer.setInterval(msec);
        m_monitorTimer.setSingleShot(false);
        m_monitorTimer.start();
        refresh();
    } else {
        qInfo().noquote().nospace() << Tag << "Monitor stopped";
        m_monitorTimer.stop();
    }
}

void Inspector::setAudioVolume(int value)
{
    qInfo().noquote().nospace() << Tag << "Setting 'internal' audio volume : " << value << "%";
    // A volume of 40 is sent as {"internal":{"volume":40}}. The cached volume is not touched here;
    // it follows once an /audio message reports the new value.
    const QJsonObject request{{Internal, QJsonObject{{QStringLiteral("volume"), value}}}};
    m_topics.publish(QJsonDocument(request).toJson(QJsonDocument::Indented), QStringLiteral("/audio/set"));
}

void Inspector::audioPlay(QString file)
{
    qInfo().noquote().nospace() << Tag << "Playing audio file (card='internal') : " << LogText::line(file);
    const QJsonObject request{{QStringLiteral("device"), Internal}, {QStringLiteral("filepath"), file}};
    m_topics.publish(QJsonDocument(request).toJson(QJsonDocument::Indented), QStringLiteral("/audio/play"));
}

void Inspector::systemReboot()
{
    qInfo().noquote().nospace() << Tag << "Requesting System reboot";
    // The reboot is announced only once its request is on its way: a request
    // lost to a missing broker connection must not look like a reboot.
    QTimer::singleShot(m_powerDelay, this, [this] {
        if (m_topics.publish(QByteArray(), QStringLiteral("/power/reboot/request/1")))
            emit systemRebootStarted();
        else
            qCritical().noquote().nospace() << Tag << "ERROR: System reboot request could not be sent";
    });
}

void Inspector::systemShutdown()
{
    qInfo().noquote().nospace() << Tag << "Requesting System shutdown";
    QTimer::singleShot(m_powerDelay, this, [this] {
        if (m_topics.publish(QByteArray(), QStringLiteral("/power/shutdown/request/1")))
            emit systemShutdownStarted();
        else
            qCritical().noquote().nospace() << Tag << "ERROR: System shutdown request could not be sent";
    });
}

void Inspector::scheduleShutdown(int sec)
{
    // A countdown already running wins: a second call neither restarts nor shortens it. Call
    // abortShutdown() first to choose another time.
    if (m_shutdownTimer.isActive())
        return;
    qInfo().noquote().nospace() << Tag << "Scheduling System shutdown in : " << sec << " sec(s)";
    m_shutdownTimer.setSingleShot(true);
    m_shutdownTimer.start(Utils::secondsToMsec(sec));
}

void Inspector::abortShutdown()
{
    // Works only while the countdown runs. Once it has fired, the delay inside systemShutdown()
    // belongs to a separate single-shot timer that this does not stop.
    if (!m_shutdownTimer.isActive())
        return;
    qInfo().noquote().nospace() << Tag << "Aborting System shutdown";
    m_shutdownTimer.stop();
}

void Inspector::onInfoReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing info topic " << topic;
    // Only the service version is kept, as an empty text when it is missing. The signal is emitted
    // for every message, changed or not.
    m_info.insert(QStringLiteral("version"),
                  message.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing status topic " << topic;
    // Anything but a JSON true, a missing key included, counts as offline.
    setStatus(message.value(QStringLiteral("service")).toBool(false) ? QStringLiteral("online")
                                                                      : QStringLiteral("offline"));
}

void Inspector::onAudioReceived(const QJsonObject &message)
{
    const int volume = DeviceJson::toInt(message.value(Internal).toObject().value(QStringLiteral("volume")));
    // A first message with volume 0 equals the default and so emits nothing.
    if (volume == audioVolume())
        return;
    m_audio.insert(Internal, volume);
    emit audioVolumeChanged();
}

void Inspector::setStatus(const QString &status)
{
    // The status starts empty, so the first status message always emits; after that only a real
    // change does.
    if (status == m_status)
        return;
    qInfo().noquote().nospace() << Tag << "Status changed : " << LogText::line(status);
    m_status = status;
    emit statusChanged();
}

} // namespace manager
