/*
 * Declares an object that exposes the cached state of an inspection service as properties and its
 * actions as slots, so both can be used through Qt's meta-object system. The slots send requests
 * and return nothing; outcomes show up later through the change signals.
 */
#pragma once

#include "ServiceTopics.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

namespace manager {

class MqttClient;

// Client of the system inspector service: power (reboot, shutdown) and the
// board's internal audio device. Every request is a one-way publish.
class Inspector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QVariantMap cpu READ cpu NOTIFY cpuChanged)
    Q_PROPERTY(QVariantMap disks READ disks NOTIFY disksChanged)
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    // The constructor also connects to the client and subscribes, so the object needs no further
    // start call.
    Inspector(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    QVariantMap info() const { return m_info; }
    QString status() const { return m_status; }
    QVariantMap memory() const { return m_memory; }
    QVariantMap cpu() const { return m_cpu; }
    QVariantMap disks() const { return m_disks; }
    int audioVolume() const;

    // Delay between a reboot or shutdown call and its request (2000 ms).
    // Tests shorten it.
    void setPowerRequestDelay(int msec) { m_powerDelay = msec; }
    int powerRequestDelay() const { return m_powerDelay; }

signals:
    void infoChanged();
    void statusChanged();
    void memoryChanged();
    void cpuChanged();
    void disksChanged();
    void audioVolumeChanged();
    // Emitted after the delay and only if the request could be published. It tells that the
    // request left, not that the board has acted on it.
    void systemRebootStarted();
    void systemShutdownStarted();

public slots:
    void refresh();
    void monitor(int msec);
    void setAudioVolume(int value);
    void audioPlay(QString file);
    void systemReboot();
    void systemShutdown();
    void scheduleShutdown(int sec);
    void abortShutdown();

private:
    void subscribe();
    void onInfoReceived(const QJsonObject &message, const QString &topic);
    void onStatusReceived(const QJsonObject &message, const QString &topic);
    void onAudioReceived(const QJsonObject &message);
    void setStatus(const QString &status);

    // Held by reference and not owned, so the client must outlive this object.
    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QVariantMap m_info;
    QString m_status;
    QVariantMap m_memory;
    QVariantMap m_cpu;
    QVariantMap m_disks;
    QVariantMap m_audio;
    QTimer m_monitorTimer;
    // Active only during a scheduled countdown; its active state is what scheduleShutdown() and
    // abortShutdown() check.
    QTimer m_shutdownTimer;
    // Read when a reboot or shutdown is called, so a change does not affect a request already
    // waiting.
    int m_powerDelay = 2000;
};

} // namespace manager
