/*
 * Mirrors the state of a card dispenser service from its MQTT messages and turns method calls into
 * RPC commands whose replies settle deferred results. Incoming messages pass through onReceived to
 * the topic table, which hands them to the info, status and card handlers; the setters then store
 * changed values and notify. The insertion logic compares the antenna sensor in successive
 * statuses with the insertion messages and with the moves this object started. It shares a
 * one-shot timer, two elapsed timers and the counters of moves and accept requests, so statuses,
 * messages and command replies may arrive in differing orders.
 */
#include "Dispenser.h"

#include "JsonRead.h"
#include "LogText.h"
#include "MqttClient.h"
#include "Utils.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPointer>
#include <QTextCodec>

#include <memory>

namespace manager {

namespace {

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

Dispenser::Dispenser(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyIsObject,
               [](const QByteArray &payload, const QString &topic, const QJsonParseError &) {
                   // The text as onReceived() read it: a byte-order mark at its start stays.
                   QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
                   const QString text =
                       QTextCodec::codecForName("UTF-8")->toUnicode(payload.constData(), payload.size(), &state);
                   qCritical().noquote().nospace()
                       << "[Dispenser] "
                       << LogText::line(QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )")
                                            .arg(topic, text));
               })
{
    // Handlers are registered before the subscriptions below, so a message delivered right after
    // subscribing already finds its handler.
    m_topics.on(QStringLiteral("/info"), this, &Dispenser::onInfo);
    m_topics.on(QStringLiteral("/status"), this, &Dispenser::onStatus);
    m_topics.on(QStringLiteral("/card/inserted"), this, &Dispenser::onCardInserted);
    // Removal and disposal go straight out as signals and change no stored state; the sensor
    // values follow the status messages alone.
    m_topics.on(QStringLiteral("/card/removed"), this, &Dispenser::cardRemoved);
    m_topics.on(QStringLiteral("/card/disposed"), this, &Dispenser::cardDisposed);

    m_insertionWait.setSingleShot(true);
    m_insertionWait.setInterval(InsertionWaitMsec);
    connect(&m_insertionWait, &QTimer::timeout, this, &Dispenser::onInsertionWaitOver);

    connect(&m_mqtt, &MqttClient::received, this, &Dispenser::onReceived);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/info"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/status"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/card/inserted"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/card/removed"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/card/disposed"), 0);
}

// ---- commands ----

Deferred<Dispenser::Result> Dispenser::command(const QString &suffix)
{
    // The callbacks hold copies of this deferred, so settling a copy settles the one returned to
    // the caller. A reply without a true "completed" counts as a refusal, even when it carries no
    // error object: the description is then empty.
    Deferred<Result> result;
    const QString id = QString::number(++m_callId);
    m_mqtt.executeRpc(m_topics.root() + suffix, id, QJsonObject(), m_commandTimeout)
        .done(
            [result](QJsonValue value) mutable {
                const QJsonObject reply = value.toObject();
                if (reply.value(QStringLiteral("completed")).toBool()) {
                    result.resolve(Result{0, QString()});
                } else {
                    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
                    result.reject(Result{JsonRead::toInt(error.value(QStringLiteral("code"))),
                                         error.value(QStringLiteral("description")).toString()});
                }
            },
            Qt::AutoConnection)
        .fail([result](QJsonValue value) mutable { result.reject(Result{-1, value.toString()}); },
              Qt::AutoConnection);
    return result;
}

// Counts the move as in flight from before the command is sent until its reply, so that a status
// arriving in between does not take our own card for an inserted one. A success also starts
// m_lastMove, which covers a status that comes shortly after the reply. A failure only lowers the
// count.
Deferred<Dispenser::Result> Dispenser::moveOntoAntenna(const QString &suffix)
{
    ++m_movesInFlight;
    // The reply may come after this object is destroyed; the guarded pointer is then null and the
    // bookkeeping is skipped.
    QPointer<Dispenser> guard(this);
    const auto settled = [guard](bool moved) {
        if (!guard)
            return;
        --guard->m_movesInFlight;
        if (moved) {
            guard->m_lastMove.start();
            // A status that told of the card before this reply told of our card.
            guard->m_insertionWait.stop();
        }
    };
    Deferred<Result> result = command(suffix);
    result.done([settled](Result) { settled(true); }).fail([settled](Result) { settled(false); });
    return result;
}

Deferred<Dispenser::Result> Dispenser::accept()
{
    return moveOntoAntenna(QStringLiteral("/accept"));
}

Deferred<Dispenser::Result> Dispenser::issue()
{
    return moveOntoAntenna(QStringLiteral("/issue"));
}

// Disposing, ejecting and collecting use the plain command: they bring no card onto the antenna,
// so they need no entry in the move bookkeeping.
Deferred<Dispenser::Result> Dispenser::dispose()
{
    return command(QStringLiteral("/dispose"));
}

Deferred<Dispenser::Result> Dispenser::eject()
{
    return command(QStringLiteral("/eject"));
}

Deferred<Dispenser::Result> Dispenser::collect()
{
    return command(QStringLiteral("/collect"));
}

Deferred<Dispenser::Result> Dispenser::switchAccept(bool on)
{
    // Numbers the requests so that only the newest may switch the flag on. Enable as request 1
    // followed by disable as request 2: when the reply to 1 arrives, the counter is 2, and the
    // flag stays false. A refused enable leaves the flag as it was.
    const int request = ++m_acceptRequests;
    if (!on) {
        // Off from the request on: no card is taken as inserted any more.
        m_acceptEnabled = false;
        m_insertionWait.stop();
        return command(QStringLiteral("/accept/disable"));
    }
    Deferred<Result> result = command(QStringLiteral("/accept/enable"));
    QPointer<Dispenser> guard(this);
    result.done([guard, request](Result) {
        // A later request, answered or not, decides instead.
        if (guard && guard->m_acceptRequests == request)
            guard->m_acceptEnabled = true;
    });
    return result;
}

Deferred<Dispenser::Result> Dispenser::enableAccept()
{
    return switchAccept(true);
}

Deferred<Dispenser::Result> Dispenser::disableAccept()
{
    return switchAccept(false);
}

Deferred<Dispenser::Result> Dispenser::waitCollect(int sec)
{
    Deferred<Result> result;
    // The card taken while the broker was restarting: its removal message is
    // lost, but the status the service publishes again shows the mouth empty.
    // Whichever comes first ends the wait.
    auto settled = std::make_shared<bool>(false);
    // Shared, because finish is copied into the very slot whose connection it has to cut: the
    // handle is filled in only after that slot is built. Disconnecting also frees the copies the
    // slot holds.
    auto emptied = std::make_shared<QMetaObject::Connection>();
    const auto finish = [settled, emptied]() {
        QObject::disconnect(*emptied);
        // True for the first caller only. If the mouth empties and the removal message or a
        // time-out follows, the second call gets false and leaves the result alone.
        const bool first = !*settled;
        *settled = true;
        return first;
    };
    *emptied = connect(this, &Dispenser::cardInMouthChanged, this, [this, result, finish]() mutable {
        // The signal also fires when a card arrives in the mouth, hence the test. A mouth already
        // empty at the call raises no change, so this path needs a card to be seen there first.
        if (!m_cardInMouth && finish())
            result.resolve(Result{0, QString()});
    });
    m_mqtt.waitTopic(m_topics.root() + QStringLiteral("/card/removed"), Utils::secondsToMsec(sec))
        .done([result, finish](QJsonValue) mutable {
            if (finish())
                result.resolve(Result{0, QString()});
        }, Qt::AutoConnection)
        .fail([result, finish](QJsonValue value) mutable {
            if (finish())
                result.reject(Result{-1, value.toString()});
        }, Qt::AutoConnection);
    return result;
}

// The bits are independent: mask 3 lights both, 0 turns both off, and bits above these two are
// ignored.
bool Dispenser::setLEDs(quint8 mask)
{
    const QJsonObject leds{
        {QStringLiteral("red"), (mask & LedRed) != 0},
        {QStringLiteral("green"), (mask & LedGreen) != 0},
    };
    return m_topics.publish(QJsonDocument(leds).toJson(QJsonDocument::Indented), QStringLiteral("/led/set"));
}

// ---- messages of the service ----

void Dispenser::onReceived(const QByteArray &payload, const QByteArray &from)
{
    // The message is read as text up to its first NUL.
    const int nul = payload.indexOf('\0');
    // Decoding and encoding again gives the parser valid UTF-8, since malformed bytes become
    // replacement characters. A payload of {"a":1}, a NUL and more bytes is passed on as {"a":1}.
    const QString text = QString::fromUtf8(nul < 0 ? payload : payload.left(nul));
    m_topics.receive(text.toUtf8(), QString::fromUtf8(from));
}

// Missing objects or keys read as empty strings, so an info message without "device" clears the
// firmware, manufacturer and model.
void Dispenser::onInfo(const QJsonObject &obj)
{
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    setSoftware(obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void Dispenser::onStatus(const QJsonObject &obj)
{
    // Here "service" is a flag, unlike the object of the same name in the info message. When it is
    // false or absent, only the active state changes; the sensor values keep what the last full
    // status gave.
    if (!obj.value(QStringLiteral("service")).toBool()) {
        setActive(false);
        return;
    }
    // Taken before setCardInRfid overwrites it: followAntenna needs the old and the new value to
    // tell an arrival from a status that merely repeats itself.
    const bool wasOnAntenna = m_cardInRfid;
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    setActive(device.value(QStringLiteral("active")).toBool());
    setIsJammed(device.value(QStringLiteral("isJammed")).toBool());
    setIsDoorOpen(device.value(QStringLiteral("isCartridgeDoorOpen")).toBool());
    setCardInMouth(device.value(QStringLiteral("cardInMouth")).toBool());
    setCardInRfid(device.value(QStringLiteral("cardInRfid")).toBool());
    setCartridge(device.value(QStringLiteral("cartridge")).toString());
    setCartridgePercent(JsonRead::toInt(device.value(QStringLiteral("cartridgePercent"))));
    followAntenna(wasOnAntenna);
}

// ---- insertions ----

bool Dispenser::moveJustDone() const
{
    // The timer is invalid until a first move has succeeded. With the default 2000 ms, a status
    // 1500 ms after the reply still counts as showing our card, one after 2500 ms does not.
    return m_lastMove.isValid() && m_lastMove.elapsed() <= insertionWait();
}

// Sorts the message by what is known of the card. One that comes during the wait, or before the
// status shows the card, is passed on as the insertion; one that follows an assumed insertion is
// dropped, or the same card would be raised twice.
void Dispenser::onCardInserted()
{
    if (m_insertionWait.isActive()) {
        // The message came in time: it is the card's insertion.
        m_insertionWait.stop();
    } else if (m_cardInRfid && m_insertionAssumed) {
        m_insertionAssumed = false;
        qWarning().noquote().nospace()
            << "[Dispenser] " << "WARN: Card insertion message after the card was taken as inserted. Ignoring.";
        return;
    } else if (!m_cardInRfid) {
        // The status telling of the card is still to come.
        m_announcedAhead.start();
    }
    emit cardInserted();
}

// Acts on changes of the antenna sensor only, so repeated statuses neither start the wait nor
// prolong it.
void Dispenser::followAntenna(bool wasOnAntenna)
{
    if (m_cardInRfid == wasOnAntenna)
        return;
    if (!m_cardInRfid) {
        // The card left: nothing awaited or assumed holds any more.
        m_insertionWait.stop();
        m_insertionAssumed = false;
        return;
    }
    // The insertion was already raised by the message that ran ahead. Message at 0 ms, status at
    // 1200 ms: within the 2000 ms, so no wait starts. The mark is used up here, so it cannot cover
    // a second card.
    if (m_announcedAhead.isValid() && m_announcedAhead.elapsed() <= insertionWait()) {
        m_announcedAhead.invalidate();
        return;
    }
    // No insertion is expected while acceptance is off, and a card brought by our own move is not
    // an inserted one.
    if (!m_acceptEnabled || m_movesInFlight > 0 || moveJustDone())
        return;
    m_insertionWait.start();
}

void Dispenser::onInsertionWaitOver()
{
    // Checked again because things may have changed during the wait: a status with the service
    // down clears m_active but leaves the timer running, and a move may have begun. Returning here
    // gives up on this arrival; the timer is not started again.
    if (!m_cardInRfid || !m_active || !m_acceptEnabled || m_movesInFlight > 0)
        return;
    qWarning().noquote().nospace()
        << "[Dispenser] " << "WARN: Card on the antenna without insertion message. Taking it as inserted.";
    // Remembered until the late message arrives or the card leaves the antenna, so that
    // onCardInserted can recognise that message as a repeat.
    m_insertionAssumed = true;
    emit cardInserted();
}

// ---- setters ----

void Dispenser::setManufacturer(const QString &value)
{
    // This and the setters below skip equal values, so a repeated message raises no signals, and
    // store before emitting, so a slot that reads the getter sees the new value.
    if (m_manufacturer == value)
        return;
    m_manufacturer = value;
    emit manufacturerChanged();
}

void Dispenser::setModel(const QString &value)
{
    if (m_model == value)
        return;
    m_model = value;
    emit modelChanged();
}

void Dispenser::setFirmware(const QString &value)
{
    if (m_firmware == value)
        return;
    m_firmware = value;
    emit firmwareChanged();
}

void Dispenser::setSoftware(const QString &value)
{
    if (m_software == value)
        return;
    m_software = value;
    emit softwareChanged();
}

void Dispenser::setActive(bool value)
{
    if (m_active == value)
        return;
    qInfo().noquote().nospace() << "[Dispenser] " << "Active changed : " << boolText(value);
    m_active = value;
    emit activeChanged();
}

void Dispenser::setIsJammed(bool value)
{
    if (m_isJammed == value)
        return;
    qInfo().noquote().nospace() << "[Dispenser] " << "Jammed changed : " << boolText(value);
    m_isJammed = value;
    emit isJammedChanged();
}

void Dispenser::setIsDoorOpen(bool value)
{
    if (m_isDoorOpen == value)
        return;
    qInfo().noquote().nospace() << "[Dispenser] " << "Door state changed : " << (value ? "Open" : "Closed");
    m_isDoorOpen = value;
    emit isDoorOpenChanged();
}

void Dispenser::setCardInMouth(bool value)
{
    if (m_cardInMouth == value)
        return;
    // waitCollect relies on this order: its slot reads m_cardInMouth as soon as the signal fires.
    m_cardInMouth = value;
    emit cardInMouthChanged();
}

void Dispenser::setCardInRfid(bool value)
{
    if (m_cardInRfid == value)
        return;
    m_cardInRfid = value;
    // Raised before onStatus reaches followAntenna, so a directly connected slot still sees
    // insertionAwaited as it was before this status.
    emit cardInRfidChanged();
}

void Dispenser::setCartridge(const QString &value)
{
    if (m_cartridge == value)
        return;
    m_cartridge = value;
    emit cartridgeChanged();
}

void Dispenser::setCartridgePercent(int value)
{
    if (m_cartridgePercent == value)
        return;
    m_cartridgePercent = value;
    emit cartridgePercentChanged();
}

} // namespace manager
