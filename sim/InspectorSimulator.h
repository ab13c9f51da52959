#pragma once

#include "MqttServiceSimulator.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace sim {

// The system inspector service: reports its version, whether it runs and the
// internal audio volume; records power requests, volume changes and sounds.
class InspectorSimulator : public MqttServiceSimulator
{
    Q_OBJECT

public:
    struct PowerRequest
    {
        QString action; // "reboot" or "shutdown"
        qint64 receivedMs = 0; // on the simulator's clock (elapsedMs)
    };

    explicit InspectorSimulator(const QString &root = QStringLiteral("orvo/inspector"), QObject *parent = nullptr);

    // Publishes {"service": {"version": version}} on root + "/info".
    bool publishInfo(const QString &version);
    // Publishes {"service": running} on root + "/status".
    bool publishStatus(bool running);
    // Sets the volume; publishes it on root + "/audio" when publish is true.
    void setVolume(int volume, bool publish = true);
    int volume() const { return m_volume; }

    QList<PowerRequest> powerRequests() const { return m_powerRequests; }
    QStringList playedFiles() const { return m_played; }
    QList<int> volumeRequests() const { return m_volumeRequests; }
    void clearRequests() override
    {
        MqttServiceSimulator::clearRequests();
        m_powerRequests.clear();
        m_played.clear();
        m_volumeRequests.clear();
    }
    // Milliseconds since the simulator was built.
    qint64 elapsedMs() const { return m_clock.elapsed(); }

signals:
    void powerRequested(const QString &action);
    void audioPlayRequested(const QString &file);
    void volumeRequested(int volume);

protected:
    void handle(const QString &suffix, const MqttMessage &message) override;

private:
    bool publishVolume();

    int m_volume = 50;
    QList<PowerRequest> m_powerRequests;
    QStringList m_played;
    QList<int> m_volumeRequests;
    QElapsedTimer m_clock;
};

} // namespace sim
