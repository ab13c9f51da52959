/*
 * Keeps a local picture of a card reader in step with JSON messages from an MQTT broker, and sends
 * it commands. Incoming messages pass from onReceived() through m_topics to the handler of their
 * topic, which stores changes through the setters and emits signals. Commands build a request that
 * call() sends; the returned Deferred settles on the reply or on a failure. Both paths use
 * setActiveCard(), so the active card can change through a message as well as a reply.
 */
#include "RFID.h"

#include "JsonRead.h"
#include "LogText.h"
#include "MqttClient.h"
#include "VEXAv1Card.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPointer>

namespace manager {

namespace {

QString uidOrNone(const Tag::Ptr &tag)
{
    return tag ? tag->uid() : QStringLiteral("<none>");
}

} // namespace

RFID::RFID(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyFails,
               [](const QByteArray &payload, const QString &, const QJsonParseError &) {
                   qCritical().noquote().nospace() << "[RFID] " << "Failed to parse JSON message: "
                                                   << LogText::line(QString::fromUtf8(payload));
               })
{
    // The handlers are registered before the subscription below, so the first message to arrive
    // already finds its handler.
    m_topics.on(QStringLiteral("/info"), this, &RFID::onInfo);
    m_topics.on(QStringLiteral("/status"), this, &RFID::onStatus);
    m_topics.on(QStringLiteral("/card/found"), this, &RFID::onCardFound);
    m_topics.on(QStringLiteral("/card/removed"), this, &RFID::onCardRemoved);
    m_topics.on(QStringLiteral("/card/autoread"), this, &RFID::onCardAutoread);

    // Queued connections copy signal arguments by their registered type, so both pointer types
    // must be known to the meta-object system.
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    connect(&m_mqtt, &MqttClient::received, this, &RFID::onReceived);
    // In an MQTT filter "/#" matches the root topic and every level below it, so one subscription
    // serves the five handlers.
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/#"), 0);
}

QString RFID::stateToStr(State state)
{
    switch (state) {
    case Init:
        return QStringLiteral("Init");
    case Idle:
        return QStringLiteral("Idle");
    case Searching:
        return QStringLiteral("Searching");
    case CardFound:
        return QStringLiteral("CardFound");
    case Updating:
        return QStringLiteral("Updating");
    case Error:
        return QStringLiteral("Error");
    }
    // Reached for a number outside the enum, which onStatus() can store because it casts whatever
    // integer arrives.
    return QStringLiteral("Unknown");
}

Card::Ptr RFID::cardFactory(const QJsonObject &doc)
{
    if (doc.value(QStringLiteral("template")).toString() == VEXAv1Card::Name)
        return VEXAv1Card::fromJson(doc);
    return Card::Ptr();
}

// ---- calls ----

Deferred<RFID::Result> RFID::call(const QString &suffix, const QJsonObject &request)
{
    // The reply decides the outcome: "completed" true resolves with the card built from "data";
    // otherwise the text under error/what is the reason, empty if absent.
    Deferred<Result> result;
    const QString id = QString::number(++m_callId);
    // The reply may come after this object is gone. The guarded pointer is null then, while the
    // lambda holds its own result and can still settle it.
    QPointer<RFID> self(this);
    m_mqtt.executeRpc(m_topics.root() + suffix, id, request, CallTimeoutMs)
        .done(
            [self, result](QJsonValue value) mutable {
                const QJsonObject reply = value.toObject();
                if (reply.value(QStringLiteral("completed")).toBool()) {
                    // Data without a known template, or no data at all, gives a null card: the
                    // call still resolves, and the active card is cleared.
                    const Card::Ptr card = cardFactory(reply.value(QStringLiteral("data")).toObject());
                    if (self)
                        self->setActiveCard(card);
                    result.resolve(Result{card, QString()});
                } else {
                    const QString what = reply.value(QStringLiteral("error")).toObject()
                                             .value(QStringLiteral("what")).toString();
                    result.reject(Result{Tag::Ptr(), what});
                }
            },
            Qt::AutoConnection)
        .fail([result](QJsonValue value) mutable { result.reject(Result{Tag::Ptr(), value.toString()}); },
              Qt::AutoConnection);
    return result;
}

Deferred<RFID::Result> RFID::enable(bool autoread)
{
    return call(QStringLiteral("/enable"), QJsonObject{{QStringLiteral("autoread"), autoread}});
}

Deferred<RFID::Result> RFID::disable()
{
    return call(QStringLiteral("/disable"), QJsonObject());
}

Deferred<RFID::Result> RFID::createCard(const QString &name)
{
    return call(QStringLiteral("/card/create"), QJsonObject{{QStringLiteral("template"), name}});
}

Deferred<RFID::Result> RFID::readCard(QString name, int usageLogs)
{
    return call(QStringLiteral("/card/read"), QJsonObject{{QStringLiteral("template"), name},
                                                          {QStringLiteral("usageLogs"), usageLogs},
                                                          {QStringLiteral("topupLogs"), 0}});
}

Deferred<RFID::Result> RFID::writeCard(Card::Ptr card)
{
    QJsonObject request;
    // A null card sends an empty request.
    if (card) {
        request.insert(QStringLiteral("uid"), card->uid());
        request.insert(QStringLiteral("type"), int(card->type()));
        request.insert(QStringLiteral("template"), card->name());
        request.insert(QStringLiteral("data"), card->data());
    }
    return call(QStringLiteral("/card/write"), request);
}

Deferred<RFID::Result> RFID::waitCardFound(int msec)
{
    Deferred<Result> result;
    // A card already present answers at once, a running search waits for the next found message,
    // and any other state is refused. State and card come in separate messages, so the tag given
    // here may be null.
    if (m_state == CardFound) {
        result.resolve(Result{m_activeCard, QString()});
    } else if (m_state == Searching) {
        // This tag is parsed separately from the one onCardFound() stores: it is a different
        // object, so the two pointers never compare equal.
        m_mqtt.waitTopic(m_topics.root() + QStringLiteral("/card/found"), msec)
            .done([result](QJsonValue value) mutable { result.resolve(Result{Tag::fromJson(value.toObject()), QString()}); },
                  Qt::AutoConnection)
            .fail([result](QJsonValue value) mutable { result.reject(Result{Tag::Ptr(), value.toString()}); },
                  Qt::AutoConnection);
    } else {
        result.reject(Result{Tag::Ptr(), QStringLiteral("RF is disabled")});
    }
    return result;
}

bool RFID::beepValid()
{
    return m_topics.publish(QByteArray(), QStringLiteral("/beep/valid"));
}

bool RFID::beepInvalid()
{
    return m_topics.publish(QByteArray(), QStringLiteral("/beep/invalid"));
}

// ---- messages of the service ----

void RFID::onReceived(const QByteArray &payload, const QByteArray &from)
{
    m_topics.receive(payload, QString::fromUtf8(from));
}

void RFID::onInfo(const QJsonObject &obj)
{
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    setUid(device.value(QStringLiteral("uid")).toString());
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    setSoftware(obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void RFID::onStatus(const QJsonObject &obj)
{
    // An absent "service" counts as offline. The device part is then ignored and the active card
    // stays as it is.
    if (!obj.value(QStringLiteral("service")).toBool()) {
        setState(Error);
        setError(QStringLiteral("Service is offline"));
        return;
    }
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    // An absent or fractional state reads as 0, which is Init; 2 becomes Searching, and 9 is
    // stored as 9.
    setState(State(JsonRead::toInt(device.value(QStringLiteral("state")))));
    const QJsonValue error = device.value(QStringLiteral("error"));
    setError(error.isNull() ? QString() : error.toString());
    // Tested after setState(), so the state just received counts. The card is dropped here without
    // a cardRemoved signal.
    if (m_state == Idle && m_activeCard) {
        qWarning().noquote().nospace() << "[RFID] " << "WARN: RF disabled. Clearing active card";
        setActiveCard(Tag::Ptr());
    }
}

void RFID::onCardFound(const QJsonObject &obj)
{
    // The active card is replaced first, so slots of cardFound also see it through activeCard().
    setActiveCard(Tag::fromJson(obj));
    emit cardFound(m_activeCard);
}

void RFID::onCardRemoved()
{
    // Emitted before clearing, because the signal must carry the tag that has left and
    // m_activeCard is null afterwards.
    emit cardRemoved(m_activeCard);
    setActiveCard(Tag::Ptr());
}

void RFID::onCardAutoread(const QJsonObject &obj)
{
    if (obj.contains(QStringLiteral("error"))) {
        emit cardAutoreadFailed(
            obj.value(QStringLiteral("error")).toObject().value(QStringLiteral("what")).toString());
        return;
    }
    const Card::Ptr card = cardFactory(obj);
    setActiveCard(card);
    // The card is null when the template is unknown, so receivers must check it.
    emit cardAutoread(card);
}

// ---- setters ----

void RFID::setUid(const QString &value)
{
    // As in the other setters, an equal value is dropped, and the member is assigned before the
    // signal so that slots read the new value.
    if (m_uid == value)
        return;
    m_uid = value;
    emit uidChanged();
}

void RFID::setManufacturer(const QString &value)
{
    if (m_manufacturer == value)
        return;
    m_manufacturer = value;
    emit manufacturerChanged();
}

void RFID::setModel(const QString &value)
{
    if (m_model == value)
        return;
    m_model = value;
    emit modelChanged();
}

void RFID::setFirmware(const QString &value)
{
    if (m_firmware == value)
        return;
    m_firmware = value;
    emit firmwareChanged();
}

void RFID::setSoftware(const QString &value)
{
    if (m_software == value)
        return;
    m_software = value;
    emit softwareChanged();
}

void RFID::setState(State state)
{
    if (m_state == state)
        return;
    qInfo().noquote().nospace() << "[RFID] " << "State changed : " << stateToStr(state);
    m_state = state;
    emit stateChanged();
}

void RFID::setError(const QString &value)
{
    if (m_error == value)
        return;
    m_error = value;
    emit errorChanged();
}

void RFID::setActiveCard(Tag::Ptr card)
{
    // Compares pointers, not uids: a second found message for the same card makes a new Tag and is
    // signalled again. Clearing twice signals once.
    if (m_activeCard == card)
        return;
    qInfo().noquote().nospace() << "[RFID] "
                                << QStringLiteral("Active tag changed : old=%1 new=%2")
                                       .arg(uidOrNone(m_activeCard), uidOrNone(card));
    m_activeCard = card;
    emit activeCardChanged();
}

} // namespace manager
