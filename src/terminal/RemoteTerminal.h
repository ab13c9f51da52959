/*
 * Declares a QObject that exposes a peer terminal's last reported identity and condition as
 * properties, for bindings or slots to follow. The URL is the one property with a WRITE accessor;
 * the others are filled by the private message handlers through the public setters. Getters return
 * stored values and never query the peer, so what they give is as old as the last document
 * received.
 */
#pragma once

#include "MqttClient.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

// Read-only mirror of the peer terminal: follows the "/info" and "/status"
// documents that the peer publishes on its broker, over a connection of its own.
class RemoteTerminal : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(bool isBarrierOpen READ isBarrierOpen NOTIFY isBarrierOpenChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(QString cardLevel READ cardLevel NOTIFY cardLevelChanged)
    Q_PROPERTY(int cardLevelPercent READ cardLevelPercent NOTIFY cardLevelPercentChanged)

public:
    // The names are part of the message format: the peer's "state" text is looked up among them,
    // so renaming one turns that report into Error. The numbers appear in the log.
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    // QMetaEnum::fromType, used for the lookup and for the log text, needs this registration.
    Q_ENUM(State)

    explicit RemoteTerminal(QObject *parent = nullptr);
    RemoteTerminal(const QUrl &url, QObject *parent = nullptr);
    ~RemoteTerminal() override;

    QUrl url() const { return m_url; }
    // Setting the URL already in use does nothing, so it cannot serve to force a reconnect.
    void setUrl(const QUrl &url);
    // The URL's path without its leading "/"; empty for an invalid URL.
    QString rootTopic() const;
    // Tells about the link to the broker, not about the peer: it can be true while state() is
    // still Init or Error.
    bool isConnected() const;

    QString type() const { return m_type; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    bool isOccupied() const { return m_isOccupied; }
    bool isBarrierOpen() const { return m_isBarrierOpen; }
    QString serialNum() const { return m_serialNum; }
    QString customsId() const { return m_customsId; }
    QString locationId() const { return m_locationId; }
    QString customsName() const { return m_customsName; }
    QString locationName() const { return m_locationName; }
    QString cardLevel() const { return m_cardLevel; }
    int cardLevelPercent() const { return m_cardLevelPercent; }
    int uptime() const { return m_uptime; }

    void setType(const QString &value);
    // Takes the reason along because the two are compared, stored and announced as a pair.
    void setState(State state, const QString &reason);
    void setIsOccupied(bool value);
    void setIsBarrierOpen(bool value);
    void setSerialNum(const QString &value);
    void setCustomsId(const QString &value);
    void setLocationId(const QString &value);
    void setCustomsName(const QString &value);
    void setLocationName(const QString &value);
    void setCardLevel(const QString &value);
    void setCardLevelPercent(int value);
    void setUptime(int value);

signals:
    void urlChanged();
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void isBarrierOpenChanged();
    void serialNumChanged();
    // Also announces customsName, as locationIdChanged below does locationName.
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void cardLevelChanged();
    void cardLevelPercentChanged();
    // Emitted after isBarrierOpenChanged, when the flag already holds the new value.
    void barrierOpened();
    void barrierClosed();

private slots:
    void initMqtt();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString &message);
    void onMqttReceived(const QByteArray &payload, const QByteArray &topic);

private:
    void onInfoReceived(const QJsonObject &info);
    void onStatusReceived(const QJsonObject &status);

    // Gives the broker's address and the topic root alike, so a change of path alone also restarts
    // the client.
    QUrl m_url;
    manager::MqttClient m_client;
    bool m_clientStarted = false; // connecting, connected or retrying
    QString m_type;
    // Init lasts until a first status document, a disconnect or an invalid URL replaces it.
    State m_state = Init;
    QString m_reason;
    bool m_isOccupied = false;
    bool m_isBarrierOpen = false;
    QString m_serialNum;
    QString m_customsId;
    QString m_locationId;
    QString m_customsName;
    QString m_locationName;
    QString m_cardLevel;
    int m_cardLevelPercent = 0;
    int m_uptime = 0;
};
