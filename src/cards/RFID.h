/*
 * Lets the rest of the program watch a card reader through properties and signals, and command it
 * through methods that return at once. The private handlers turn broker messages into property
 * changes; the private call() carries the commands. A command's outcome comes later through its
 * Deferred, as a Result on success and on failure alike. Property setters are private, so outside
 * code can only read the mirrored values.
 */
#pragma once

#include "Card.h"
#include "Deferred.h"
#include "ServiceTopics.h"
#include "Tag.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Proxy of the RFID reader/writer service: mirrors its information and status,
// keeps the card last reported on the antenna, re-emits its card events and
// makes its calls (request/response over the broker).
class RFID : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(Tag::Ptr activeCard READ activeCard NOTIFY activeCardChanged)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)

public:
    // Stored exactly as the service sends it, also outside this table.
    enum State : int {
        Init = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5,
    };
    // Gives the meta-object system the enumerator names, so the state property can be used by
    // name.
    Q_ENUM(State)

    struct Result
    {
        // Null in a rejected result, and possibly null in a resolved one, for instance when the
        // reply held no card of a known template.
        Tag::Ptr tag;
        // Empty when the result is resolved; a rejected one puts its reason here.
        QString error;
    };

    static constexpr int CallTimeoutMs = 3000;

    RFID(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    QString uid() const { return m_uid; }
    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    State state() const { return m_state; }
    QString error() const { return m_error; }
    Tag::Ptr activeCard() const { return m_activeCard; }
    // Relies on the numeric order of State: 1 to 3 (Idle, Searching, CardFound) are active, while
    // Init, Updating, Error and numbers outside the enum are not.
    bool active() const { return m_state >= Idle && m_state <= CardFound; }

    Deferred<Result> enable(bool autoread);
    Deferred<Result> disable();
    Deferred<Result> createCard(const QString &name);
    Deferred<Result> readCard(QString name, int usageLogs);
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> waitCardFound(int msec);

    bool beepValid();
    bool beepInvalid();

    static QString stateToStr(State state);
    // A card of a known template, else null.
    static Card::Ptr cardFactory(const QJsonObject &doc);

signals:
    void uidChanged();
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void stateChanged();
    void errorChanged();
    void activeCardChanged();
    void cardFound(Tag::Ptr tag);
    // Carries the tag that has left; activeCard() still returns it while directly connected slots
    // run.
    void cardRemoved(Tag::Ptr tag);
    void cardAutoread(Card::Ptr card);
    void cardAutoreadFailed(QString error);

private slots:
    void onReceived(const QByteArray &payload, const QByteArray &from);

private:
    Deferred<Result> call(const QString &suffix, const QJsonObject &request);
    void onInfo(const QJsonObject &obj);
    void onStatus(const QJsonObject &obj);
    void onCardFound(const QJsonObject &obj);
    void onCardRemoved();
    void onCardAutoread(const QJsonObject &obj);

    void setUid(const QString &value);
    void setManufacturer(const QString &value);
    void setModel(const QString &value);
    void setFirmware(const QString &value);
    void setSoftware(const QString &value);
    void setState(State state);
    void setError(const QString &value);
    void setActiveCard(Tag::Ptr card);

    // Held by reference, so the client must outlive this object.
    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QString m_uid;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    State m_state = Init;
    QString m_error;
    // Raised before each call, so the first request has id "1" and later ones differ from it.
    int m_callId = 0;
    // Holds a plain Tag after a found message and a full Card after an autoread or a completed
    // call; null when there is none.
    Tag::Ptr m_activeCard;
};

} // namespace manager
