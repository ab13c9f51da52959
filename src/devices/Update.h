#pragma once

#include "ServiceTopics.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the software update service: its state, the installed and the
// pending version and the progress of an installation; it asks the service
// to check, to install the pending version and to download a given one.
class Update : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)

public:
    Update(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    QString status() const { return m_status; }
    QString current() const { return m_current; }
    QString pending() const { return m_pending; }
    QString progressMessage() const { return m_progressMessage; }
    int progressPercent() const { return m_progressPercent; }

    void refresh();

    // How long a check waits for the service's progress (10000 ms). Tests shorten it.
    void setCheckTimeout(int msec) { m_checkTimer.setInterval(msec); }

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

public slots:
    void check();
    void install();
    void trigger(QString version, QString uri, QString checksum = QString());

private:
    void onStatusReceived(const QJsonObject &message);
    void onProgressReceived(const QJsonObject &message);
    void onDisconnected();
    void onCheckExpired();

    void setStatus(const QString &status);
    void setCurrent(const QString &current);
    void setPending(const QString &pending);
    void setProgressMessage(const QString &message);
    void setProgressPercent(int percent);

    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QString m_status;
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    QTimer m_checkTimer;
};

} // namespace manager
