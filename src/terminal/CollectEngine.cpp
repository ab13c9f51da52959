#include "CollectEngine.h"

#include "Barrier.h"
#include "CameraManager.h"
#include "CardIssuer.h"
#include "Config.h"
#include "Dispenser.h"
#include "ESB.h"
#include "EngineHost.h"
#include "LogText.h"
#include "Loop.h"
#include "Utils.h"
#include "VEXAv1Card.h"
#include "ZIVCamera.h"
#include "ZIVReading.h"
#include "Zone.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

#define CE_INFO qInfo().noquote().nospace() << LogTag
#define CE_WARN qWarning().noquote().nospace() << LogTag
#define CE_CRIT qCritical().noquote().nospace() << LogTag

using manager::CardIssuer;
using Backend::ESB;
using Backend::Transaction;

namespace {

const char *const LogTag = "[CollectEngine] ";

// How long a card whose insertion is under way as the lane stops is waited
// for, on top of the machine's own insertion wait.
constexpr int InsertionReadMsec = 10000;

QString uidOrNull(const Tag::Ptr &tag)
{
    return tag ? LogText::line(tag->uid()) : QStringLiteral("<null>");
}

// Drops the card lying on the reader into the storage box, with the three
// lines given: collecting (followed by the uid), collected, failed (followed
// by the card issuer's error). Resolves once the machine has reported the
// card in the box (which the box count follows), or a while after the
// collection when the report does not come; at once after a failure.
Deferred<> boxCard(CardIssuer *issuer, const char *collecting, const char *collected, const char *failed)
{
    Deferred<> done;
    const Deferred<> reported =
        Utils::waitSignal(issuer, &CardIssuer::cardDisposed, CollectEngine::DisposalReportMsec);
    CE_INFO << collecting << uidOrNull(issuer->currCard());
    issuer->collectCard()
        .done([done, collected, reported](CardIssuer::Result) {
            CE_INFO << collected;
            reported.done([done] { done.resolve(); }).fail([done] { done.resolve(); });
        })
        .fail([done, failed](CardIssuer::Result r) {
            CE_CRIT << failed << LogText::line(r.error);
            done.resolve();
        });
    return done;
}

// Drops a card its driver did not take into the storage box.
Deferred<> boxLeftCard(CardIssuer *issuer)
{
    return boxCard(issuer, "Collecting card left by user : ", "Card left by user collected",
                   "ERROR: Failed to collect card left by user : ");
}

// Presents the card in the machine to the driver; a card left in the mouth
// comes back onto the reader, and is then dropped into the storage box so that
// the card path is empty for the next truck. A card that no passage's record
// accounts for is recorded first (record). Acts on the card machine only, so
// it may run on after the engine that started it is gone. Always resolves.
Deferred<> handBack(const QPointer<CardIssuer> &issuer, int timeoutSec,
                    const std::function<void(const Tag::Ptr &)> &record = {})
{
    Deferred<> done;
    if (!issuer) {
        done.resolve();
        return done;
    }
    CE_WARN << "WARN: Returning card";
    issuer->presentCard(timeoutSec)
        .done([done](CardIssuer::Result) {
            CE_INFO << "Card collected by user";
            done.resolve();
        })
        .fail([issuer, done, record](CardIssuer::Result) {
            CE_CRIT << "ERROR: Card not collected by user.";
            if (!issuer || !issuer->dispenser()->cardInRfid()) {
                done.resolve();
                return;
            }
            if (record)
                record(issuer->currCard());
            boxLeftCard(issuer).done([done] { done.resolve(); });
        });
    return done;
}

bool hasUid(const Tag::Ptr &tag)
{
    return tag && !tag->uid().isEmpty();
}

// Reads the uid of the card on the reader for a card that is about to move;
// a failed read is tried again, a bounded number of times. `then` gets the
// card, or null when no read succeeded (or the card left the reader). Acts
// on the card machine only.
void readUid(const QPointer<CardIssuer> &machine, int attempt, const std::function<void(const Tag::Ptr &)> &then)
{
    if (!machine || !machine->dispenser()->cardInRfid()) {
        then(Tag::Ptr());
        return;
    }
    const auto again = [machine, attempt, then](const QString &error) {
        if (!machine || attempt >= CollectEngine::UidReadAttempts) {
            CE_CRIT << "ERROR: Card uid could not be read : " << LogText::line(error);
            then(Tag::Ptr());
            return;
        }
        CE_WARN << "WARN: Card uid not read (attempt " << attempt << " of " << CollectEngine::UidReadAttempts
                << ") : " << LogText::line(error) << " ; reading again";
        QTimer::singleShot(CollectEngine::UidReadRetryMsec, machine.data(),
                           [machine, attempt, then] { readUid(machine, attempt + 1, then); });
    };
    machine->readCardUid()
        .done([again, then](CardIssuer::Result r) {
            if (hasUid(r.tag))
                then(r.tag);
            else
                again(QStringLiteral("no uid"));
        })
        .fail([again](CardIssuer::Result r) { again(r.error); });
}

Deferred<> resolved()
{
    Deferred<> d;
    d.resolve();
    return d;
}

QString zoradIdOf(const ZIVCamera *camera)
{
    return camera->zoradId();
}

} // namespace

const QString CollectEngine::LeftCardError = QStringLiteral("Card not collected by user");
const QString CollectEngine::UnreadLeftCardError =
    QStringLiteral("Card not collected by user; its uid could not be read");

CollectEngine::CollectEngine(EngineHost *host, QObject *parent)
    : Engine(host, parent)
{
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, &CollectEngine::requestAccept);
}

CollectEngine::~CollectEngine() = default;

// ------------------------------------------------------------ start and stop

void CollectEngine::start()
{
    Session *s = session();
    if (s->state() != Session::Stopped)
        stop();

    CE_INFO << "Starting engine";
    beginRun();
    connect(host()->loop(), &manager::Loop::vehiclePresent, this, &CollectEngine::onVehiclePresent);
    connect(host()->loop(), &manager::Loop::vehicleLeft, this, &CollectEngine::onVehicleLeft);
    connect(host()->cardIssuer(), &CardIssuer::cardInserted, this, &CollectEngine::onCardInserted);
    connect(host()->barrier(), &manager::Barrier::barrierClosed, this, &CollectEngine::onBarrierClosed);
    connect(host()->barrier(), &manager::Barrier::truckLeftUncrossed, this, &CollectEngine::onTruckLeftUncrossed);
    enterIdle();
}

void CollectEngine::stop()
{
    endRun();
    m_acceptRetry.stop();
    // Here rather than at the Stopped entry, which a dropped engine never sees.
    disableAccept();
    session()->setState(Session::Stopped);
    disconnect(host()->loop(), nullptr, this, nullptr);
    disconnect(host()->cardIssuer(), nullptr, this, nullptr);
    disconnect(host()->barrier(), nullptr, this, nullptr);
}

bool CollectEngine::cardCommitted(Session::State state) const
{
    return state == Session::CardProcess || state == Session::WaitCollect || state == Session::Exit;
}

void CollectEngine::releaseLane(Session::State state, bool entered)
{
    switch (state) {
    case Session::Idle:
        releaseInserted();
        break;
    case Session::DataCollect:
    case Session::WaitUser:
    case Session::Permission:
        // Taken in, not yet processed: it goes back to its driver.
        if (session()->buttonPressed())
            handBackCard();
        else
            releaseInserted();
        break;
    case Session::CardProcess:
        // Being written or kept: once that is done, a card still inside goes back.
        releaseCard(entered ? m_cardOperation : resolved(), false);
        break;
    case Session::WaitCollect:
        // Being presented: a card the driver leaves goes into the box. Written
        // but not yet presented: it is presented now.
        releaseCard(entered ? m_cardOperation : resolved(), entered);
        break;
    case Session::Error:
        // The Error entry hands the card back; without it, the stop does.
        // (A passage whose truck left at Exit has no card in the machine.)
        if (!entered && !endedUncrossed())
            returnCard();
        break;
    default:
        break;
    }
}

void CollectEngine::simLoopPresent()
{
    onVehiclePresent();
}

void CollectEngine::simLoopFree()
{
    onVehicleLeft();
}

void CollectEngine::simButtonPressed()
{
}

// --------------------------------------------------------------- events

void CollectEngine::ignore() const
{
    qWarning().noquote().nospace() << LogTag << "WARN: Ignoring in current state : " << session()->state();
}

int CollectEngine::collectTimeout() const
{
    return collectTimeoutSec(host()->config());
}

void CollectEngine::onVehiclePresent()
{
    CE_INFO << "Vehicle present";
    if (session()->state() == Session::Idle)
        session()->setState(Session::DataCollect);
    else if (!laneLoopChanged(true))
        ignore();
}

void CollectEngine::onVehicleLeft()
{
    CE_INFO << "Vehicle left";
    Session *s = session();
    if (s->state() != Session::DataCollect && s->state() != Session::WaitUser) {
        // From Permission on, the barrier follows the passage's truck.
        if (!laneLoopChanged(false))
            ignore();
        return;
    }
    // The passage is abandoned; a card its driver inserted goes back to him.
    const bool cardInMachine = s->buttonPressed();
    enterIdle();
    if (cardInMachine)
        handBackCard();
}

void CollectEngine::onCardInserted(Tag::Ptr tag)
{
    CE_INFO << "Card inserted";
    Session *s = session();
    const Session::State state = s->state();
    if (state >= Session::CardProcess) {
        // The passage's own card is being processed or has been: another card
        // changes nothing and goes back to the driver.
        ignore();
        handBackCard();
        return;
    }

    const QSharedPointer<VEXAv1Card> card = tag.dynamicCast<VEXAv1Card>();
    if (!card) {
        s->setError(QStringLiteral("Invalid card"));
        s->setState(Session::Error);
        return;
    }
    s->setButtonPressed(true);
    s->setCard(card);
    s->setCardId(card->uid());
    if (state == Session::Idle)
        s->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        s->setState(Session::Permission);
    else
        ignore();
}

void CollectEngine::onBarrierClosed()
{
    CE_INFO << "Barrier closed";
    if (session()->state() == Session::Exit)
        session()->setState(Session::PostExit);
    else
        ignore();
}

void CollectEngine::onStateChanged(Session::State prev, Session::State curr)
{
    CE_INFO << QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                   .arg(int(prev))
                   .arg(Session::stateToStr(prev))
                   .arg(int(curr))
                   .arg(Session::stateToStr(curr));

    Session *s = session();
    switch (curr) {
    case Session::Stopped:
        // Acceptance went off with the stop itself.
    case Session::WaitUser:
        break;
    case Session::Idle:
        // The session was reset when it was set Idle: a card inserted before
        // this entry belongs to the new passage and is not taken for one left over.
        enableAccept();
        if (s->state() != Session::Idle)
            break;
        if (host()->loop()->isOccupied())
            s->setState(Session::DataCollect);
        collectCardFound();
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::Permission:
    case Session::CardProcess:
    case Session::WaitCollect:
    case Session::Exit:
        // A passage that failed meanwhile (an unreadable card) does no more work.
        if (s->state() != curr)
            CE_WARN << "WARN: Passage moved on. Skipping " << Session::stateToStr(curr);
        else if (curr == Session::Permission)
            requestPermission();
        else if (curr == Session::CardProcess)
            processCard();
        else if (curr == Session::WaitCollect)
            presentCard();
        else
            openBarrier();
        break;
    case Session::PostExit:
        closePassage(s->uuid(), true);
        break;
    case Session::Error: {
        const QString uuid = s->uuid();
        // Its card was written and handed back, or kept, before Exit.
        if (endedUncrossed()) {
            closePassage(uuid, false);
            break;
        }
        QPointer<CollectEngine> guard(this);
        // Closed once the card is back (or left in the box); a stop meanwhile closes it at once.
        returnCard().done([guard, uuid] {
            if (guard)
                guard->closePassage(uuid, false);
        });
        break;
    }
    }
}

// ------------------------------------------------------------ card acceptance

void CollectEngine::enableAccept()
{
    // One chain of attempts at a time, starting again at the shortest delay.
    m_acceptRetry.stop();
    m_acceptRetryMsec = AcceptRetryMsec;
    m_acceptPassage = ticket();
    requestAccept();
}

void CollectEngine::requestAccept()
{
    const Ticket passage = m_acceptPassage;
    if (!acceptWanted(passage))
        return;
    QPointer<CollectEngine> guard(this);
    host()->cardIssuer()->enableAccept()
        .done([](CardIssuer::Result) { CE_INFO << "Enabled card auto-accept"; })
        .fail([guard, passage](CardIssuer::Result) {
            CE_CRIT << "Failed to enable card auto-accept";
            // A stop, a card taken in or a newer passage ends this chain.
            if (!guard || !guard->acceptWanted(passage))
                return;
            const int delay = guard->m_acceptRetryMsec;
            guard->m_acceptRetryMsec = qMin(delay * 2, AcceptRetryMaxMsec);
            CE_WARN << "WARN: Enabling card auto-accept again in " << delay << " msec";
            guard->m_acceptRetry.start(delay);
        });
}

bool CollectEngine::acceptWanted(const Ticket &passage) const
{
    if (!current(passage))
        return false;
    const Session::State state = session()->state();
    return state == Session::Idle || state == Session::DataCollect || state == Session::WaitUser;
}

void CollectEngine::disableAccept()
{
    host()->cardIssuer()->disableAccept()
        .done([](CardIssuer::Result) { CE_INFO << "Disabled card auto-accept"; })
        .fail([](CardIssuer::Result) { CE_CRIT << "Failed to disable card auto-accept"; });
}

// ------------------------------------------------------------ data collection

void CollectEngine::collectData()
{
    const Ticket passage = ticket();
    QPointer<CollectEngine> guard(this);
    captureReadings(passage.uuid)
        .done([guard, passage](manager::CameraManager::ReadingsMap readings) {
            if (!guard)
                return;
            // A capture of an earlier passage counts as little as a late one,
            // even when the next passage is collecting its own readings.
            if (!guard->current(passage)) {
                CE_WARN << "WARN: Ignoring camera readings of an earlier passage";
                return;
            }
            if (guard->session()->state() != Session::DataCollect)
                return;
            Session *s = guard->session();
            s->setReadings(readings);

            CE_INFO << "--- DATA COLLECTED -----------------";
            CE_INFO << "Card UID : " << LogText::line(s->cardId());
            CE_INFO << "Cameras  : " << readings.size();
            for (auto it = readings.cbegin(); it != readings.cend(); ++it) {
                const QString text = it.value() ? LogText::line(it.value()->toString()) : QStringLiteral("<null>");
                CE_INFO << "  " << it.key() << " : " << text;
            }
            CE_INFO << "------------------------------------";

            s->setState(s->buttonPressed() ? Session::Permission : Session::WaitUser);
        });
}

// ------------------------------------------------------------ permission

void CollectEngine::requestPermission()
{
    Session *s = session();
    if (zone()->isEnabled() && zone()->isOccupied()) {
        CE_INFO << "ERROR: Next zone is occupied";
        s->setError(QStringLiteral("Next zone is occupied"));
        s->setState(Session::Error);
        return;
    }
    if (host()->esb()->state() == ESB::Stopped) {
        CE_WARN << "WARN: ESB is inactive. Skipping ESB permission request.";
        commitCard(Session::CardProcess);
        return;
    }
    requestEsbPermission();
}

Deferred<> CollectEngine::sendCollectedData()
{
    Deferred<> sent;
    ESB *esb = host()->esb();
    if (esb->state() == ESB::Stopped) {
        CE_WARN << "WARN: ESB is inactive. Skipping ESB data transmission.";
        sent.resolve();
        return sent;
    }
    if (host()->cameraManager()->list().isEmpty()) {
        CE_WARN << "WARN: No cameras configured. Skipping ESB data transmission.";
        sent.resolve();
        return sent;
    }
    CE_INFO << "Seding collected data to ESB";

    const Session *s = session();
    ESB::TruckAlprBack record;
    record.timestamp = s->start();
    record.cardReaderId = s->deviceId();
    record.cardId = s->cardId();
    record.setReadings(s->alprReading(QStringLiteral("alpr2")).data(), s->ccrReadings(), zoradIdOf);

    esb->sendAlprBack(record)
        .done([sent](QString eventId) {
            CE_INFO << "Data sent successfully : eventId=" << LogText::line(eventId);
            sent.resolve();
        })
        .fail([sent](QString error) {
            CE_CRIT << "ERROR: Data send failed : " << LogText::line(error);
            sent.resolve();
        });
    return sent;
}

void CollectEngine::requestEsbPermission()
{
    const Ticket passage = ticket();
    QPointer<CollectEngine> guard(this);
    sendCollectedData().done([guard, passage] {
        if (!guard || !guard->stillAt(passage, Session::Permission))
            return;
        CE_INFO << "Requesting ESB permission for opening barrier";
        const Session *s = guard->session();
        ESB::PermissionReq request;
        request.timestamp = s->start();
        request.cardReaderId = s->deviceId();
        request.cardId = s->cardId();

        const auto answerText = [](const ESB::PermissionResp &resp) {
            return LogText::line(QStringLiteral("code=%1 desc=%2 cardReturn=%3")
                                     .arg(resp.code, resp.descr,
                                          resp.cardReturn ? QStringLiteral("yes") : QStringLiteral("no")));
        };
        // An answer for a passage that has moved on is only logged.
        const auto apply = [guard, passage, answerText](bool granted, const ESB::PermissionResp &resp) {
            if (!guard || !guard->stillAt(passage, Session::Permission)) {
                CE_WARN << "WARN: Ignoring ESB permission of an earlier passage : " << answerText(resp);
                return;
            }
            Session *session = guard->session();
            if (granted) {
                CE_INFO << "ESB permission granted : " << answerText(resp);
                session->setCardReturned(resp.cardReturn);
                guard->commitCard(Session::CardProcess);
            } else {
                CE_INFO << "ERROR: ESB Permission rejected : " << answerText(resp);
                session->setError(resp.descr);
                session->setState(Session::Error);
            }
        };
        guard->host()->esb()->permissionRequest(request)
            .done([apply](ESB::PermissionResp resp) { apply(true, resp); })
            .fail([apply](ESB::PermissionResp resp) { apply(false, resp); });
    });
}

// ------------------------------------------------------------ card processing

bool CollectEngine::shouldReturnCard()
{
    const QString mode = host()->config().textValue(QStringLiteral("terminal/cardReturnMode"));
    const bool esbAnswer = session()->cardReturned();
    CE_INFO << LogText::line(QStringLiteral("Checking if card should be returned : conf=%1 esb=%2")
                                 .arg(mode, esbAnswer ? QStringLiteral("true") : QStringLiteral("false")));
    if (mode.isEmpty() || mode == QLatin1String("auto") || mode == QLatin1String("esb"))
        return esbAnswer;
    if (mode == QLatin1String("true"))
        return true;
    if (mode == QLatin1String("false"))
        return false;
    CE_WARN << "WARN: Invalid configuration cardReturnMode : " << LogText::line(mode);
    return esbAnswer;
}

void CollectEngine::processCard()
{
    Session *s = session();
    const QSharedPointer<VEXAv1Card> card = s->card();
    if (!card) {
        s->setError(QStringLiteral("Invalid card"));
        s->setState(Session::Error);
        return;
    }
    const QString uid = LogText::line(card->uid());
    CE_INFO << "Processing card : " << uid;
    const bool giveBack = shouldReturnCard();

    VEXAv1Card::_Usage usage;
    usage.type = giveBack ? QStringLiteral("entry") : QStringLiteral("exit");
    usage.deviceId = s->deviceId();
    usage.locationId = s->locationId();
    usage.timestamp = s->start();
    usage.usageCounter = card->usageCounter();
    card->incrUsageCounter(1);
    card->addUsageLog(usage);

    CardIssuer *issuer = host()->cardIssuer();
    if (giveBack) {
        CE_INFO << "Writing card : " << uid;
        followCardOperation(issuer->returnCard(card), Session::CardProcess, "Card written successfully : ",
                            Session::WaitCollect);
    } else {
        CE_INFO << "Collecting card : " << uid;
        followCardOperation(issuer->collectCard(), Session::CardProcess, "Card collected successfully : ",
                            Session::Exit);
    }
}

void CollectEngine::followCardOperation(Deferred<CardIssuer::Result> operation, Session::State in,
                                        const char *successLine, Session::State next)
{
    const Ticket passage = ticket();
    QPointer<CollectEngine> guard(this);
    const auto current = [guard, passage, in](const QString &what) {
        if (guard && guard->stillAt(passage, in))
            return true;
        CE_WARN << "WARN: Ignoring card result of an earlier passage : " << what;
        return false;
    };
    // A stop meanwhile lets the card go once the machine is done with it.
    const Deferred<> settled;
    m_cardOperation = settled;
    operation.done([settled](CardIssuer::Result) { settled.resolve(); })
        .fail([settled](CardIssuer::Result) { settled.resolve(); });
    operation
        .done([guard, current, successLine, next](CardIssuer::Result r) {
            if (!current(uidOrNull(r.tag)))
                return;
            CE_INFO << successLine << uidOrNull(r.tag);
            guard->session()->setState(next);
        })
        .fail([guard, current](CardIssuer::Result r) {
            if (current(LogText::line(r.error)))
                guard->failPassage(r.error);
        });
}

void CollectEngine::failPassage(const QString &error)
{
    CE_CRIT << "ERROR: " << LogText::line(error);
    session()->setError(error);
    session()->setState(Session::Error);
}

void CollectEngine::presentCard()
{
    const int timeout = collectTimeout();
    CE_INFO << "Ejecting card for collection (collectTimeout=" << timeout << " sec)";
    followCardOperation(host()->cardIssuer()->presentCard(timeout), Session::WaitCollect,
                        "Card collected successfully : ", Session::Exit);
}

Deferred<> CollectEngine::returnCard()
{
    Deferred<> returned;
    CardIssuer *issuer = host()->cardIssuer();
    const QPointer<CardIssuer> machine(issuer);
    const Config *config = &host()->config();
    // The card is in hand from now on, not only once the delay is over.
    issuer->hold(returned);
    // Tied to the card machine, not to the engine: the card goes back to its
    // driver even when the lane was stopped in the meantime.
    QTimer::singleShot(ReturnCardDelayMsec, issuer, [machine, config, returned] {
        handBack(machine, collectTimeoutSec(*config)).done([returned] { returned.resolve(); });
    });
    return returned;
}

Deferred<> CollectEngine::handBackCard()
{
    CardIssuer *issuer = host()->cardIssuer();
    const Deferred<> done = handBack(issuer, collectTimeout(), leftCardRecord());
    issuer->hold(done);
    return done;
}

Deferred<> CollectEngine::releaseCard(const Deferred<> &after, bool shown)
{
    CardIssuer *issuer = host()->cardIssuer();
    const QPointer<CardIssuer> machine(issuer);
    const int timeoutSec = collectTimeout();
    Deferred<> done;
    issuer->hold(done);
    const auto release = [machine, timeoutSec, shown, done] {
        if (!machine || !machine->dispenser()->cardInRfid()) {
            done.resolve();
            return;
        }
        const Deferred<> handled = shown ? boxLeftCard(machine) : handBack(machine, timeoutSec);
        handled.done([done] { done.resolve(); });
    };
    after.done(release);
    return done;
}

void CollectEngine::collectCardFound()
{
    CardIssuer *issuer = host()->cardIssuer();
    const manager::Dispenser *dispenser = issuer->dispenser();
    // A card on its way in belongs to the insertion, one being handed back to
    // the hand-back; any other was left over by a passage that is closed, or
    // put in while the terminal did not listen.
    if (dispenser->insertionAwaited() || issuer->readingInserted() || issuer->isHeld())
        return;
    if (dispenser->cardInRfid())
        handBackUnowned(resolved(), "WARN: Card found on the reader while idle : ");
    else if (dispenser->cardInMouth())
        handBackFromMouth();
}

Deferred<> CollectEngine::handBackFromMouth()
{
    CardIssuer *issuer = host()->cardIssuer();
    const QPointer<CardIssuer> machine(issuer);
    const int timeoutSec = collectTimeout();
    const CardRecord record = leftCardRecord();
    Deferred<> done;
    issuer->hold(done);
    CE_WARN << "WARN: Card found in the mouth while idle : waiting for it to be collected (collectTimeout="
            << timeoutSec << " sec)";
    issuer->waitRemoved(timeoutSec)
        .done([done](CardIssuer::Result) {
            CE_INFO << "Card collected by user";
            done.resolve();
        })
        .fail([machine, record, done](CardIssuer::Result) {
            CE_CRIT << "ERROR: Card not collected by user.";
            readUid(machine, 1, [machine, record, done](const Tag::Ptr &tag) {
                if (!machine || !machine->dispenser()->cardInRfid()) {
                    done.resolve();
                    return;
                }
                CE_WARN << "WARN: Card left in the mouth : " << uidOrNull(tag);
                record(tag);
                boxLeftCard(machine).done([done] { done.resolve(); });
            });
        });
    return done;
}

void CollectEngine::releaseInserted()
{
    CardIssuer *issuer = host()->cardIssuer();
    const manager::Dispenser *dispenser = issuer->dispenser();
    // A hand-back under way has the card already.
    if (issuer->isHeld())
        return;
    const bool inserting = dispenser->insertionAwaited() || issuer->readingInserted();
    if (!inserting && !dispenser->cardInRfid())
        return;
    // Held from now on: the exit waits for this card as for any hand-back.
    const Deferred<> read =
        inserting ? Utils::waitSignal(issuer, &CardIssuer::cardInserted, dispenser->insertionWait() + InsertionReadMsec)
                  : resolved();
    handBackUnowned(read, "WARN: Card inserted as the lane stopped : ");
}

Deferred<> CollectEngine::handBackUnowned(const Deferred<> &after, const char *line)
{
    CardIssuer *issuer = host()->cardIssuer();
    const QPointer<CardIssuer> machine(issuer);
    const int timeoutSec = collectTimeout();
    const CardRecord record = leftCardRecord();
    Deferred<> done;
    issuer->hold(done);
    const auto release = [machine, timeoutSec, record, line, done] {
        if (!machine || !machine->dispenser()->cardInRfid()) {
            done.resolve();
            return;
        }
        readUid(machine, 1, [machine, timeoutSec, record, line, done](const Tag::Ptr &tag) {
            CE_WARN << line << uidOrNull(tag);
            // Recorded, when left, as the card read here: the issuer's current
            // card may be another one's.
            handBack(machine, timeoutSec, [record, tag](const Tag::Ptr &) { record(tag); })
                .done([done] { done.resolve(); });
        });
    };
    after.done(release).fail(release);
    return done;
}

CollectEngine::CardRecord CollectEngine::leftCardRecord() const
{
    // The host is the terminal, which owns the card machine this runs on.
    EngineHost *h = host();
    return [h](const Tag::Ptr &tag) {
        recordCard(h, hasUid(tag) ? tag->uid() : QString(), hasUid(tag) ? LeftCardError : UnreadLeftCardError);
    };
}
