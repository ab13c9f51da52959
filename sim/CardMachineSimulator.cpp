/*
 * Plays a card reader and a card dispenser as two services on MQTT, sharing one card and one card
 * position. A request topic passes through onReceived and handle to rfidCall or dispenserCall,
 * which check the state, act, and answer on the matching response topic. Physical actions such as
 * a driver taking the card change the same state without a request. After a move, dispenser status
 * goes out first and readerSeesCard then tells the reader's side. Tests can prepare refusals,
 * silence, late answers and lost publications, each used up in the order or number given.
 */
#include "CardMachineSimulator.h"

#include "MqttClient.h"

#include <QJsonDocument>
#include <QTimer>

const QString CardMachineSimulator::ModelIssue = QStringLiteral("ELR19093");
const QString CardMachineSimulator::ModelCollect = QStringLiteral("ELG0909");

namespace {

// A request on "<root><method>/request/<id>" is answered on "<root><method>/response/<id>"; the id
// ties the two together.
const QString RequestMark = QStringLiteral("/request/");
const QString ResponseMark = QStringLiteral("/response/");
// The one template /card/create accepts.
const QString Template = QStringLiteral("VEXAv1");

} // namespace

// The wildcard subscriptions cover everything below each root, so the simulator's own publications
// can come back to it, and onReceived has to sort them out. Info and status are published on every
// connect; a client that is already connected will not signal that again, hence the direct call at
// the end.
CardMachineSimulator::CardMachineSimulator(manager::MqttClient &mqtt, const QString &rfidRoot,
                                           const QString &dispenserRoot, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_rfidRoot(rfidRoot)
    , m_dispenserRoot(dispenserRoot)
{
    qRegisterMetaType<CardMachineSimulator::Request>();
    connect(&m_mqtt, &manager::MqttClient::received, this, &CardMachineSimulator::onReceived);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &CardMachineSimulator::publishAll);
    m_mqtt.subscribe(m_rfidRoot + QStringLiteral("/#"), 1);
    m_mqtt.subscribe(m_dispenserRoot + QStringLiteral("/#"), 1);
    if (m_mqtt.isConnected())
        publishAll();
}

// ---- controls ----

void CardMachineSimulator::setModel(const QString &model)
{
    m_model = model;
    publishDispenserInfo();
}

// Capacity is settled first because it limits the count, and it is at least 1 because the
// percentage divides by it. A call with 120 of 100 is kept as 100 of 100.
void CardMachineSimulator::setCartridge(int count, int capacity)
{
    m_cartridgeCapacity = qMax(1, capacity);
    m_cartridgeCount = qBound(0, count, m_cartridgeCapacity);
    publishDispenserStatus();
}

void CardMachineSimulator::setJammed(bool jammed)
{
    m_jammed = jammed;
    publishDispenserStatus();
}

void CardMachineSimulator::setDoorOpen(bool open)
{
    m_doorOpen = open;
    publishDispenserStatus();
}

void CardMachineSimulator::setMouthSensorBroken(bool broken)
{
    m_mouthSensorBroken = broken;
    publishDispenserStatus();
}

// The flag changes before anything is published, because publish drops messages of a service that
// is down. Coming up sends info and then status; going down sends only the status, which the
// status methods handle specially. Card position, cartridge and prepared refusals survive the
// outage.
void CardMachineSimulator::setServiceUp(Service service, bool up)
{
    if (service == Service::Rfid) {
        m_rfidUp = up;
        if (up)
            publishRfidInfo();
        publishRfidStatus(readerState());
    } else {
        m_dispenserUp = up;
        if (up)
            publishDispenserInfo();
        publishDispenserStatus();
    }
}

// Any state of 0 or more counts as a fault; -1 means none. While it lasts, rfidCall refuses every
// call and card movements are not announced, though the card itself can still move.
void CardMachineSimulator::setReaderFault(int state, const QString &error)
{
    m_faultState = state;
    m_faultError = error;
    publishRfidStatus(readerState());
}

// Publishes the state that results from the RF switch and card position, but no found or removed
// event for a movement that happened during the fault.
void CardMachineSimulator::clearReaderFault()
{
    m_faultState = -1;
    m_faultError.clear();
    publishRfidStatus(readerState());
}

// Adds to a first-in, first-out list for this service and method, so several calls prepare several
// requests in turn. With performAnyway the action takes place although the reply says it failed,
// as when a device works but reports an error. The code is used for the dispenser only; reader
// errors carry just the text.
void CardMachineSimulator::refuseNext(Service service, const QString &method, int code, const QString &text,
                                      bool performAnyway)
{
    Refusal refusal;
    refusal.code = code;
    refusal.text = text;
    refusal.performAnyway = performAnyway;
    m_refusals[key(service, method)].append(refusal);
}

// The request is recorded but neither carried out nor answered.
void CardMachineSimulator::leaveNextUnanswered(Service service, const QString &method)
{
    Refusal refusal;
    refusal.unanswered = true;
    m_refusals[key(service, method)].append(refusal);
}

// At least 1 ms, because handle recognises a late answer by a value above 0.
void CardMachineSimulator::answerNextLate(Service service, const QString &method, int msec)
{
    Refusal late;
    late.lateMsec = qMax(1, msec);
    m_refusals[key(service, method)].append(late);
}

// A card in the mouth can be taken at any time; one in the RF position only while m_withinReach
// holds, which a short retract by /accept sets. Returns false and changes nothing otherwise.
bool CardMachineSimulator::driverTakesCard()
{
    const bool wasOnRf = m_place == Place::RfPosition;
    if (m_place != Place::Mouth && !(wasOnRf && m_withinReach))
        return false;
    m_place = Place::Taken;
    m_withinReach = false;
    publishDispenserStatus();
    publish(Service::Dispenser, QStringLiteral("/card/removed"), QJsonObject());
    // Needs the position from before the move: the reader reports a removal only if the card was
    // on its antenna, not when it was taken from the mouth.
    readerSeesCard(wasOnRf);
    return true;
}

// Moves the card by hand, so only the status shows it; no /card/disposed is published, unlike for
// /dispose and /collect.
bool CardMachineSimulator::technicianBoxesCard()
{
    if (m_place != Place::RfPosition && m_place != Place::Mouth)
        return false;
    const bool wasOnRf = m_place == Place::RfPosition;
    m_place = Place::Box;
    m_withinReach = false;
    m_box.append(m_card);
    publishDispenserStatus();
    readerSeesCard(wasOnRf);
    return true;
}

// Needs a running dispenser with accepting enabled, no jam, and nothing in the mouth or RF
// position. The inserted card goes straight to the RF position and replaces m_card.
bool CardMachineSimulator::driverInsertsCard(const QJsonObject &document)
{
    const bool transportFree = m_place != Place::RfPosition && m_place != Place::Mouth;
    if (!m_dispenserUp || !m_acceptEnabled || m_jammed || !transportFree)
        return false;
    m_card = SimCard::fromDocument(document);
    m_place = Place::RfPosition;
    publishDispenserStatus();
    publish(Service::Dispenser, QStringLiteral("/card/inserted"), QJsonObject());
    // The transport was free, so the card cannot have been on the antenna before.
    readerSeesCard(false);
    return true;
}

// Each call drops one more publication with this suffix. The suffix starts with a slash, as in
// "/card/removed"; that of a reply includes the response part and the id.
void CardMachineSimulator::loseNext(Service service, const QString &suffix)
{
    ++m_losses[key(service, suffix)];
}

// Puts a card in the RF position without the conditions of driverInsertsCard and without an
// inserted event; the transport must still be free.
bool CardMachineSimulator::leaveCardOnAntenna(const QJsonObject &document)
{
    if (m_place == Place::RfPosition || m_place == Place::Mouth)
        return false;
    m_card = SimCard::fromDocument(document);
    m_place = Place::RfPosition;
    publishDispenserStatus();
    readerSeesCard(false);
    return true;
}

// ---- observation ----

int CardMachineSimulator::readerState() const
{
    if (m_faultState >= 0)
        return m_faultState;
    if (!m_rfOn)
        return ReaderIdle;
    return m_place == Place::RfPosition ? ReaderCardFound : ReaderSearching;
}

bool CardMachineSimulator::serviceUp(Service service) const
{
    return service == Service::Rfid ? m_rfidUp : m_dispenserUp;
}

QList<CardMachineSimulator::Request> CardMachineSimulator::requests(Service service, const QString &method) const
{
    QList<Request> out;
    for (const Request &r : m_requests) {
        if (r.service == service && r.method == method)
            out.append(r);
    }
    return out;
}

// ---- requests ----

QString CardMachineSimulator::key(Service service, const QString &method)
{
    return (service == Service::Rfid ? QStringLiteral("rfid") : QStringLiteral("dispenser")) + method;
}

// Sorts a topic to its service and records it before acting on it, so a listener to
// requestReceived sees the state from before the request. Requests to a service that is down are
// recorded too. A payload that is not a JSON object leaves params empty.
void CardMachineSimulator::onReceived(const QByteArray &payload, const QByteArray &from)
{
    const QString topic = QString::fromUtf8(from);
    for (Service service : {Service::Rfid, Service::Dispenser}) {
        // The slash keeps root "lane/rfid" from matching a topic under "lane/rfid2".
        const QString base = root(service) + QLatin1Char('/');
        if (!topic.startsWith(base))
            continue;
        Request request;
        request.service = service;
        request.payload = payload;
        request.params = QJsonDocument::fromJson(payload).object();
        const int mark = topic.lastIndexOf(RequestMark);
        if (mark >= 0) {
            // With root "lane/rfid", the topic "lane/rfid/card/read/request/17" has its mark at
            // 19; the 10 characters from 9 give "/card/read", slash included, and what follows the
            // mark gives "17".
            request.method = topic.mid(root(service).size(), mark - root(service).size());
            request.id = topic.mid(mark + RequestMark.size());
        } else {
            // One-way messages of the proxies (beeps, LEDs); the services' own
            // publications and replies are not requests.
            request.method = topic.mid(root(service).size());
            const bool oneWay = service == Service::Rfid
                                    ? request.method.startsWith(QStringLiteral("/beep/"))
                                    : request.method == QStringLiteral("/led/set");
            if (!oneWay)
                return;
        }
        m_requests.append(request);
        emit requestReceived(request);
        // One-way messages have no id, and neither does a topic ending in "/request/"; these are
        // recorded but get no reply.
        if (!request.id.isEmpty())
            handle(request);
        return;
    }
}

// Applies a prepared refusal, if there is one, before the normal handling. A service that is down
// returns before the list is touched, so the refusal stays for a later request.
void CardMachineSimulator::handle(const Request &request)
{
    if (!serviceUp(request.service))
        return;

    QJsonObject override;
    bool overridden = false;
    auto it = m_refusals.find(key(request.service, request.method));
    if (it != m_refusals.end() && !it->isEmpty()) {
        // Copied and removed at once, so each entry affects one request, even if that one is
        // answered late.
        const Refusal refusal = it->takeFirst();
        if (refusal.unanswered)
            return;
        if (refusal.lateMsec > 0) {
            // The action itself is postponed, not only the reply, and it sees the state at that
            // later moment. It goes directly to the call, past the refusal list, so entries queued
            // behind it remain for other requests. If the service is down by then, the card may
            // still move but publish drops the reply.
            QTimer::singleShot(refusal.lateMsec, this, [this, request]() {
                if (request.service == Service::Rfid)
                    rfidCall(request, nullptr);
                else
                    dispenserCall(request, nullptr);
            });
            return;
        }
        override = request.service == Service::Rfid ? rfidError(refusal.text)
                                                    : dispenserError(refusal.code, refusal.text);
        overridden = true;
        if (!refusal.performAnyway) {
            respond(request, override, nullptr);
            return;
        }
    }

    // The pointer refers to a local variable, which works because both calls reply before they
    // return.
    if (request.service == Service::Rfid)
        rfidCall(request, overridden ? &override : nullptr);
    else
        dispenserCall(request, overridden ? &override : nullptr);
}

// An override replaces the natural reply even when the action failed for its own reason, so the
// client always sees the prepared error.
void CardMachineSimulator::respond(const Request &request, const QJsonObject &natural,
                                   const QJsonObject *replyOverride)
{
    const QJsonObject &reply = replyOverride ? *replyOverride : natural;
    publish(request.service, request.method + ResponseMark + request.id, reply);
}

// The "data" member is left out entirely when there is nothing to report.
QJsonObject CardMachineSimulator::rfidOk(const QJsonObject &data)
{
    QJsonObject reply{{QStringLiteral("completed"), true}};
    if (!data.isEmpty())
        reply.insert(QStringLiteral("data"), data);
    return reply;
}

QJsonObject CardMachineSimulator::rfidError(const QString &what)
{
    return QJsonObject{{QStringLiteral("completed"), false},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("what"), what}}}};
}

QJsonObject CardMachineSimulator::dispenserOk()
{
    return QJsonObject{{QStringLiteral("completed"), true}};
}

// Dispenser errors carry a code and a description, while reader errors have a single "what" text;
// clients must read the two differently.
QJsonObject CardMachineSimulator::dispenserError(int code, const QString &description)
{
    return QJsonObject{{QStringLiteral("completed"), false},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                                             {QStringLiteral("description"), description}}}};
}

// The checks run from general to specific, and the first that fails decides the error: fault,
// unknown method, RF off, no card, then those of the single method. A failed check leaves the card
// untouched.
void CardMachineSimulator::rfidCall(const Request &request, const QJsonObject *replyOverride)
{
    const QString &method = request.method;
    const QJsonObject &params = request.params;

    if (m_faultState >= 0) {
        respond(request, rfidError(m_faultError.isEmpty() ? QStringLiteral("Reader not ready") : m_faultError),
                replyOverride);
        return;
    }

    if (method == QStringLiteral("/enable")) {
        m_rfOn = true;
        m_autoread = params.value(QStringLiteral("autoread")).toBool();
        // The field restarts its search: a card already there is found anew,
        // after the reply.
        publishRfidStatus(ReaderSearching);
        respond(request, rfidOk(), replyOverride);
        if (m_place == Place::RfPosition)
            announceCardFound();
        return;
    }
    if (method == QStringLiteral("/disable")) {
        // Cleared first so that readerState yields idle. No removed event is sent for a card still
        // lying there.
        m_rfOn = false;
        publishRfidStatus(readerState());
        respond(request, rfidOk(), replyOverride);
        return;
    }

    const bool cardCall = method == QStringLiteral("/card/create") || method == QStringLiteral("/card/read")
                          || method == QStringLiteral("/card/write");
    if (!cardCall) {
        respond(request, rfidError(QStringLiteral("Unknown request")), replyOverride);
        return;
    }
    if (!m_rfOn) {
        respond(request, rfidError(QStringLiteral("RF is disabled")), replyOverride);
        return;
    }
    if (m_place != Place::RfPosition) {
        respond(request, rfidError(QStringLiteral("No card")), replyOverride);
        return;
    }

    const QString templ = params.value(QStringLiteral("template")).toString();
    if (method == QStringLiteral("/card/create")) {
        if (templ != Template) {
            respond(request, rfidError(QStringLiteral("Unknown template")), replyOverride);
            return;
        }
        m_card.create(templ);
        respond(request, rfidOk(m_card.document()), replyOverride);
    } else if (method == QStringLiteral("/card/read")) {
        // "auto" reads a card with any template; any other name must equal the card's own.
        if (templ != QStringLiteral("auto") && templ != m_card.templateName()) {
            respond(request, rfidError(QStringLiteral("Template mismatch")), replyOverride);
            return;
        }
        // A missing or negative number of logs counts as 0.
        const int logs = qMax(0, params.value(QStringLiteral("usageLogs")).toInt());
        respond(request, rfidOk(m_card.document(logs)), replyOverride);
    } else {
        const QString uid = params.value(QStringLiteral("uid")).toString();
        // Writing needs a card that has been formatted, and unlike reading it gives "auto" no
        // special meaning.
        if (!m_card.isFormatted()) {
            respond(request, rfidError(QStringLiteral("Card is not formatted")), replyOverride);
            return;
        }
        if (templ != m_card.templateName()) {
            respond(request, rfidError(QStringLiteral("Template mismatch")), replyOverride);
            return;
        }
        // The uid is optional; when given, it guards against writing to a card that was swapped
        // since the client read it.
        if (!uid.isEmpty() && uid != m_card.uid()) {
            respond(request, rfidError(QStringLiteral("Wrong card")), replyOverride);
            return;
        }
        if (!params.value(QStringLiteral("data")).isObject()) {
            respond(request, rfidError(QStringLiteral("Invalid data")), replyOverride);
            return;
        }
        m_card.write(params.value(QStringLiteral("data")).toObject());
        // The reply holds the card's document after the write, so the client can compare it with
        // what it sent.
        respond(request, rfidOk(m_card.document()), replyOverride);
    }
}

// Checks the command against the shared position, moves the card, then reports in a fixed order:
// reply, status, disposed event, reader events. Every refusal returns before the state changes.
void CardMachineSimulator::dispenserCall(const Request &request, const QJsonObject *replyOverride)
{
    const QString &method = request.method;
    // Kept from before the move, since readerSeesCard compares old and new positions at the end.
    const bool wasOnRf = m_place == Place::RfPosition;

    // Handled ahead of the jam check, so accepting can be switched during a jam. The switch only
    // governs driverInsertsCard; the /accept command works without it.
    if (method == QStringLiteral("/accept/enable") || method == QStringLiteral("/accept/disable")) {
        m_acceptEnabled = method == QStringLiteral("/accept/enable");
        respond(request, dispenserOk(), replyOverride);
        return;
    }

    const bool transport = method == QStringLiteral("/issue") || method == QStringLiteral("/eject")
                           || method == QStringLiteral("/accept") || method == QStringLiteral("/dispose")
                           || method == QStringLiteral("/collect");
    if (!transport) {
        respond(request, dispenserError(ErrBadCommand, QStringLiteral("Unknown command")), replyOverride);
        return;
    }
    if (m_jammed) {
        respond(request, dispenserError(ErrJammed, QStringLiteral("Card jammed")), replyOverride);
        return;
    }

    bool disposed = false;
    bool withinReach = false;
    if (method == QStringLiteral("/issue")) {
        // Only issuing depends on the cartridge door. With several obstacles at once the order
        // here picks the error: an open door is reported before a card in the way, and that before
        // an empty cartridge.
        if (m_doorOpen) {
            respond(request, dispenserError(ErrDoorOpen, QStringLiteral("Cartridge door open")), replyOverride);
            return;
        }
        if (m_place == Place::RfPosition) {
            respond(request, dispenserError(ErrCardAlreadyInRf, QStringLiteral("Card already in RF position")),
                    replyOverride);
            return;
        }
        if (m_place == Place::Mouth) {
            respond(request, dispenserError(ErrCardInMouth, QStringLiteral("Card in mouth")), replyOverride);
            return;
        }
        if (m_cartridgeCount <= 0) {
            respond(request, dispenserError(ErrCartridgeEmpty, QStringLiteral("Cartridge empty")), replyOverride);
            return;
        }
        // The count is above 0 at this point, so it cannot go negative. Each issued card is a new
        // blank one with its own uid.
        --m_cartridgeCount;
        m_card = SimCard(nextUid(), BlankCardType);
        m_place = Place::RfPosition;
    } else if (method == QStringLiteral("/eject") || method == QStringLiteral("/dispose")) {
        // Both commands start from the RF position: eject hands the card to the driver at the
        // mouth, dispose drops it into the box.
        if (m_place != Place::RfPosition) {
            respond(request, dispenserError(ErrNoCard, QStringLiteral("No card in RF position")), replyOverride);
            return;
        }
        if (method == QStringLiteral("/eject")) {
            m_place = Place::Mouth;
        } else {
            m_place = Place::Box;
            m_box.append(m_card);
            disposed = true;
        }
    } else {
        // accept: mouth to RF position; collect: mouth to the box.
        if (m_place != Place::Mouth) {
            respond(request, dispenserError(ErrNoCard, QStringLiteral("No card in mouth")), replyOverride);
            return;
        }
        if (method == QStringLiteral("/accept")) {
            m_place = Place::RfPosition;
            // A prepared short retract applies to one successful /accept and is then cleared; the
            // card reads as being in the RF position, yet driverTakesCard can still pull it out.
            withinReach = m_retractShort;
            m_retractShort = false;
        } else {
            m_place = Place::Box;
            m_box.append(m_card);
            disposed = true;
        }
    }

    // Every successful move sets this anew, so the reach gained from a short retract ends with the
    // next command that moves the card.
    m_withinReach = withinReach;
    respond(request, dispenserOk(), replyOverride);
    publishDispenserStatus();
    if (disposed)
        publish(Service::Dispenser, QStringLiteral("/card/disposed"), QJsonObject());
    readerSeesCard(wasOnRf);
}

// ---- reader's view ----

void CardMachineSimulator::readerSeesCard(bool wasOnRf)
{
    const bool onRf = m_place == Place::RfPosition;
    if (onRf == wasOnRf || !m_rfOn || m_faultState >= 0)
        return;
    if (onRf) {
        announceCardFound();
    } else {
        publish(Service::Rfid, QStringLiteral("/card/removed"), QJsonObject());
        publishRfidStatus(readerState());
    }
}

// Sends found first, then the card's contents if autoread was requested by /enable, then the
// status. A blank card gives an error in the autoread message instead of a document.
void CardMachineSimulator::announceCardFound()
{
    publish(Service::Rfid, QStringLiteral("/card/found"),
            QJsonObject{{QStringLiteral("uid"), m_card.uid()}, {QStringLiteral("type"), m_card.type()}});
    if (m_autoread) {
        if (m_card.isFormatted())
            publish(Service::Rfid, QStringLiteral("/card/autoread"), m_card.document(1));
        else
            publish(Service::Rfid, QStringLiteral("/card/autoread"),
                    QJsonObject{{QStringLiteral("error"),
                                 QJsonObject{{QStringLiteral("what"), QStringLiteral("Card is not formatted")}}}});
    }
    publishRfidStatus(readerState());
}

// ---- publications ----

void CardMachineSimulator::publish(Service service, const QString &suffix, const QJsonObject &payload, bool retain)
{
    if (!serviceUp(service))
        return;
    auto loss = m_losses.find(key(service, suffix));
    if (loss != m_losses.end() && *loss > 0) {
        --*loss;
        return;
    }
    m_mqtt.publish(QJsonDocument(payload).toJson(QJsonDocument::Compact), root(service) + suffix, 0, retain);
}

// Also right for a service that is down: its info is dropped by publish, and its status goes out
// as not running.
void CardMachineSimulator::publishAll()
{
    publishRfidInfo();
    publishRfidStatus(readerState());
    publishDispenserInfo();
    publishDispenserStatus();
}

void CardMachineSimulator::publishRfidInfo()
{
    publish(Service::Rfid, QStringLiteral("/info"),
            QJsonObject{{QStringLiteral("device"), QJsonObject{{QStringLiteral("uid"), QStringLiteral("SIM-RDR-0001")},
                                                               {QStringLiteral("firmware"), QStringLiteral("2.4.1")},
                                                               {QStringLiteral("manufacturer"), QStringLiteral("Lane Simulator")},
                                                               {QStringLiteral("model"), QStringLiteral("SIM-RF1")}}},
                        {QStringLiteral("service"), QJsonObject{{QStringLiteral("version"), QStringLiteral("1.0.0")}}}},
            true);
}

// Takes the state as an argument because /enable must report searching while a card is already
// present.
void CardMachineSimulator::publishRfidStatus(int state)
{
    // Goes to the client directly, since publish would drop it while the service is down. Being
    // retained, it replaces the last running status for clients that subscribe later.
    if (!m_rfidUp) {
        m_mqtt.publish(QJsonDocument(QJsonObject{{QStringLiteral("service"), false}}).toJson(QJsonDocument::Compact),
                       m_rfidRoot + QStringLiteral("/status"), 0, true);
        return;
    }
    // The error is null rather than an empty text when there is no fault or the fault has no
    // message.
    const QJsonValue error = m_faultState >= 0 && !m_faultError.isEmpty() ? QJsonValue(m_faultError)
                                                                          : QJsonValue(QJsonValue::Null);
    publish(Service::Rfid, QStringLiteral("/status"),
            QJsonObject{{QStringLiteral("service"), true},
                        {QStringLiteral("device"), QJsonObject{{QStringLiteral("state"), state},
                                                               {QStringLiteral("error"), error}}}},
            true);
}

void CardMachineSimulator::publishDispenserInfo()
{
    publish(Service::Dispenser, QStringLiteral("/info"),
            QJsonObject{{QStringLiteral("device"), QJsonObject{{QStringLiteral("firmware"), QStringLiteral("3.1")},
                                                               {QStringLiteral("manufacturer"), QStringLiteral("Lane Simulator")},
                                                               {QStringLiteral("model"), m_model}}},
                        {QStringLiteral("service"), QJsonObject{{QStringLiteral("version"), QStringLiteral("1.0.0")}}}},
            true);
}

// Describes the dispenser from the current state, so callers must change that state first.
void CardMachineSimulator::publishDispenserStatus()
{
    if (!m_dispenserUp) {
        m_mqtt.publish(QJsonDocument(QJsonObject{{QStringLiteral("service"), false}}).toJson(QJsonDocument::Compact),
                       m_dispenserRoot + QStringLiteral("/status"), 0, true);
        return;
    }
    const QJsonObject device{
        {QStringLiteral("active"), true},
        {QStringLiteral("isJammed"), m_jammed},
        {QStringLiteral("isCartridgeDoorOpen"), m_doorOpen},
        {QStringLiteral("cardInMouth"), m_place == Place::Mouth && !m_mouthSensorBroken},
        {QStringLiteral("cardInRfid"), m_place == Place::RfPosition},
        {QStringLiteral("cartridge"), cartridgeText()},
        {QStringLiteral("cartridgePercent"), m_cartridgeCount * 100 / m_cartridgeCapacity},
    };
    publish(Service::Dispenser, QStringLiteral("/status"),
            QJsonObject{{QStringLiteral("service"), true}, {QStringLiteral("device"), device}}, true);
}

// Uses the same rounded percentage as the status. With a capacity of 150, 14 cards give 9 and
// "low", while 15 give 10 and "ok".
QString CardMachineSimulator::cartridgeText() const
{
    if (m_cartridgeCount <= 0)
        return QStringLiteral("empty");
    if (m_cartridgeCount * 100 / m_cartridgeCapacity < 10)
        return QStringLiteral("low");
    return QStringLiteral("ok");
}

// Counts up from a fixed base, so each simulator yields the same sequence: the first uid is
// "045A0000000001", the tenth "045A000000000A". The padding to 12 hex digits after the "04" keeps
// the length at 14.
QString CardMachineSimulator::nextUid()
{
    return QStringLiteral("04%1").arg(0x5A0000000000ULL + ++m_uidCounter, 12, 16, QLatin1Char('0')).toUpper();
}
