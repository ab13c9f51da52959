/*
 * Drives one lane passage after another through the session's states: a vehicle or a button press
 * starts data collection, then come permission, writing the card, presenting it, opening the
 * barrier and closing the passage. Device handlers and operation results only move the session's
 * state; the work of a state starts in onStateChanged, which runs queued. Camera readings and card
 * preparation run side by side and meet in collectData. Results that arrive late are checked
 * against the passage's ticket before they touch the session. The card preparation belongs to the
 * engine rather than to a passage, so it can outlast both a passage and a stop.
 */
#include "IssueEngine.h"

#include "Barrier.h"
#include "Button.h"
#include "CameraManager.h"
#include "CardIssuer.h"
#include "Config.h"
#include "ESB.h"
#include "EngineHost.h"
#include "LocalServer.h"
#include "LogText.h"
#include "Loop.h"
#include "VEXAv1Card.h"
#include "ZIVCamera.h"
#include "ZIVReading.h"
#include "Zone.h"

#include <QDebug>
#include <QPointer>
#include <QUrl>

using manager::CardIssuer;

namespace {

const char *const LogTag = "[IssueEngine] ";

// Every line carries the class prefix; a line built with received data or
// configuration values passes through the secret filter. A fixed text (a
// literal) cannot hold a secret and is written as it stands: the filter costs
// far more than the line.
void logInfo(const QString &text) { qInfo().noquote().nospace() << LogTag << LogText::line(text); }
void logWarning(const QString &text) { qWarning().noquote().nospace() << LogTag << LogText::line(text); }
void logCritical(const QString &text) { qCritical().noquote().nospace() << LogTag << LogText::line(text); }
// A literal picks this overload and a QString the filtered one, so received or configured text has
// to be passed as a QString or it would miss the filter.
void logInfo(const char *text) { qInfo().noquote().nospace() << LogTag << text; }
void logWarning(const char *text) { qWarning().noquote().nospace() << LogTag << text; }
void logCritical(const char *text) { qCritical().noquote().nospace() << LogTag << text; }

QString uidOr(const Tag::Ptr &tag, const QString &none)
{
    return tag ? tag->uid() : none;
}

} // namespace

IssueEngine::IssueEngine(EngineHost *host, QObject *parent)
    : Engine(host, parent)
    , m_localServer(new Backend::LocalServer(host->config(), host->localServerLane(), this))
{
    // No card operation is under way yet, so the member starts out settled and nothing could wait
    // on it in vain.
    m_cardOperation.resolve();
    // One failed attempt arms one retry; only another failure arms the timer again.
    m_prepareRetry.setSingleShot(true);
    m_prepareRetry.setInterval(PrepareRetryMsec);
    // The member is read when the timer fires, so the retry settles the same preparation that
    // collectData waits for.
    connect(&m_prepareRetry, &QTimer::timeout, this, [this] { prepareCardAttempt(m_preparation); });
}

IssueEngine::~IssueEngine() = default;

// ---- start and stop ----

void IssueEngine::start()
{
    // Starting twice without a stop would connect each device signal a second time, and every
    // event would then be handled twice.
    if (session()->state() != Session::Stopped)
        stop();
    logInfo("Starting engine");
    beginRun();

    EngineHost *h = host();
    // Each device is optional here: a lane without one simply gets no events from it.
    if (manager::Loop *loop = h->loop()) {
        connect(loop, &manager::Loop::vehiclePresent, this, &IssueEngine::onVehiclePresent);
        connect(loop, &manager::Loop::vehicleLeft, this, &IssueEngine::onVehicleLeft);
    }
    if (manager::Button *button = h->button())
        connect(button, &manager::Button::pressed, this, &IssueEngine::onButtonPressed);
    if (CardIssuer *issuer = h->cardIssuer()) {
        connect(issuer, &CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed);
        connect(issuer, &CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected);
    }
    if (manager::Barrier *barrier = h->barrier()) {
        connect(barrier, &manager::Barrier::barrierClosed, this, &IssueEngine::onBarrierClosed);
        connect(barrier, &manager::Barrier::truckLeftUncrossed, this, &IssueEngine::onTruckLeftUncrossed);
    }

    // Comes last, when the run and the device signals are in place: the change to Idle queues the
    // entry action that prepares a card and looks for a vehicle already waiting.
    enterIdle();
}

void IssueEngine::stop()
{
    // A passage whose card is out, or that ended before its close ran, is closed here.
    endRun();
    // The preparation retry waits for the next start.
    if (m_prepareRetry.isActive()) {
        m_prepareRetry.stop();
        // The preparation still counts as in progress. Without this mark the next prepareCard
        // would skip it as running, no attempt would follow, and passages would wait in
        // DataCollect for a card.
        m_prepareAttemptDue = true;
    }
    // Only after endRun, which decides by the state the stop found how the passage is closed.
    session()->setState(Session::Stopped);

    EngineHost *h = host();
    // The null arguments match any signal and any slot, so every connection from the device to
    // this engine goes; start makes them again.
    if (h->loop())
        disconnect(h->loop(), nullptr, this, nullptr);
    if (h->button())
        disconnect(h->button(), nullptr, this, nullptr);
    if (h->cardIssuer())
        disconnect(h->cardIssuer(), nullptr, this, nullptr);
    if (h->barrier())
        disconnect(h->barrier(), nullptr, this, nullptr);
}

// The card counts as issued from WaitCollect on. CardProcess is left out because the writing may
// still fail, so a stop there closes no passage on account of a card.
bool IssueEngine::cardCommitted(Session::State state) const
{
    return state == Session::WaitCollect || state == Session::Exit;
}

void IssueEngine::releaseLane(Session::State state, bool entered)
{
    // A card being written or presented: a card test waits until the machine is done with it.
    CardIssuer *issuer = host()->cardIssuer();
    // Without the entry action no operation was started for this state: after a stop between the
    // change to WaitCollect and its queued entry, m_cardOperation is still the finished writing,
    // and there is nothing to hold the issuer for.
    if (issuer && entered && (state == Session::CardProcess || state == Session::WaitCollect))
        issuer->hold(m_cardOperation);
}

// Makes m_cardOperation settle when the operation ends, whether it succeeded or failed, since a
// hold only needs to know that the card no longer moves. The handlers capture their own handle
// instead of the member, so an earlier operation that ends late cannot settle the one that
// replaced it. The operation itself is returned for the caller's handlers.
Deferred<CardIssuer::Result> IssueEngine::followCardOperation(const Deferred<CardIssuer::Result> &operation)
{
    const Deferred<> settled;
    m_cardOperation = settled;
    operation.done([settled](CardIssuer::Result) { settled.resolve(); })
            .fail([settled](CardIssuer::Result) { settled.resolve(); });
    return operation;
}

// Simulated events go through the handlers of the real devices and so obey the same state checks.
void IssueEngine::simLoopPresent() { onVehiclePresent(); }
void IssueEngine::simLoopFree() { onVehicleLeft(); }
void IssueEngine::simButtonPressed() { onButtonPressed(); }

// ---- events ----

void IssueEngine::ignoreInCurrentState()
{
    QString state;
    // QDebug writes into the string here instead of the log, which gives the state the text of its
    // stream operator.
    QDebug(&state).nospace().noquote() << session()->state();
    logWarning(QStringLiteral("WARN: Ignoring in current state : ") + state);
}

void IssueEngine::onVehiclePresent()
{
    logInfo("Vehicle present");
    // Only Idle starts a passage. In other states the loop change is offered to the barrier's
    // rules, and it is logged as ignored when the passage does not follow its truck yet, as in
    // WaitUser.
    if (session()->state() == Session::Idle)
        session()->setState(Session::DataCollect);
    else if (!laneLoopChanged(true))
        ignoreInCurrentState();
}

void IssueEngine::onVehicleLeft()
{
    logInfo("Vehicle left");
    const Session::State state = session()->state();
    // No card has been written for this passage yet, so it is simply replaced by a new record. The
    // new uuid makes camera results still on their way fail the ticket check.
    if (state == Session::DataCollect || state == Session::WaitUser)
        enterIdle();
    else if (!laneLoopChanged(false))
        ignoreInCurrentState();
}

void IssueEngine::onButtonPressed()
{
    logInfo("Button pressed");
    // Set before the state is looked at, so that an early press is not lost: one during
    // DataCollect is logged as ignored, yet collectData finds the flag and goes straight to
    // Permission. A press in Idle likewise starts the passage and skips WaitUser.
    session()->setButtonPressed(true);
    switch (session()->state()) {
    case Session::Idle:
        session()->setState(Session::DataCollect);
        break;
    case Session::WaitUser:
        session()->setState(Session::Permission);
        break;
    default:
        ignoreInCurrentState();
        break;
    }
}

void IssueEngine::onBarrierClosed()
{
    logInfo("Barrier closed");
    // The closing boom ends a passage only from Exit; in any other state it says nothing about
    // this passage's truck.
    if (session()->state() == Session::Exit)
        session()->setState(Session::PostExit);
    else
        ignoreInCurrentState();
}

// Only logs. The step to Exit comes from the result of presentCard, which is checked against the
// passage.
void IssueEngine::onCardCollected(Tag::Ptr card)
{
    logInfo(QStringLiteral("Card collected : ") + uidOr(card, QStringLiteral("<none>")));
}

void IssueEngine::onCardDisposed(Tag::Ptr card)
{
    logInfo(QStringLiteral("Card disposed : uid=") + uidOr(card, QStringLiteral("<none>")));
}

// ---- entry actions ----

void IssueEngine::onStateChanged(Session::State prev, Session::State curr)
{
    logInfo(QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                    .arg(int(prev))
                    .arg(Session::stateToStr(prev))
                    .arg(int(curr))
                    .arg(Session::stateToStr(curr)));
    // This runs queued, so the session may already have left curr; a case that changes the state
    // has to look at the session again.
    switch (curr) {
    case Session::Stopped:
    case Session::WaitUser:
        break;
    case Session::Idle: {
        // The session was reset when it was set Idle.
        prepareCard();
        manager::Loop *loop = host()->loop();
        // A vehicle already on the loop starts the passage without a new signal. The state is
        // checked again because a button press may have moved the session to DataCollect before
        // this entry ran.
        if (loop && loop->isOccupied() && session()->state() == Session::Idle)
            session()->setState(Session::DataCollect);
        break;
    }
    case Session::DataCollect:
        // The start stamp has to be set first: sendCollectedData puts it into the ESB record.
        openSession();
        collectData();
        break;
    case Session::Permission:
        requestEntry();
        break;
    case Session::CardProcess:
        issueCard();
        break;
    case Session::WaitCollect:
        presentCard();
        break;
    case Session::Exit:
        openBarrier();
        break;
    case Session::PostExit:
    case Session::Error:
        // PostExit closes as a success, Error as a failure. A passage that a stop has already
        // closed is not closed twice.
        closePassage(session()->uuid(), curr == Session::PostExit);
        break;
    }
}

void IssueEngine::fail(const QString &error)
{
    // Set before the state, so that whatever reacts to Error already finds the text.
    session()->setError(error);
    session()->setState(Session::Error);
}

// ---- card preparation ----

void IssueEngine::prepareCard()
{
    logInfo("Preparing card");
    // At most one preparation runs at a time. A passage that begins while an earlier preparation
    // is still being retried waits for that one instead of starting a second card movement.
    if (m_preparationInProgress) {
        if (m_prepareAttemptDue) {
            // A stop interrupted the retries: the preparation goes on now.
            m_prepareAttemptDue = false;
            prepareCardAttempt(m_preparation);
            return;
        }
        logWarning("WARN: Card preparation already in progress. Skipping");
        return;
    }
    m_preparationInProgress = true;
    m_preparation = Deferred<>();
    const quint64 serial = ++m_preparationSerial;
    const QPointer<IssueEngine> self(this);
    // The callback below may run much later, so it holds the handle of the preparation it was made
    // for.
    const Deferred<> preparation = m_preparation;
    // A card operation that a stop left running (this engine's or a dropped
    // one's) ends first: the two would move the same card.
    CardIssuer *issuer = host()->cardIssuer();
    if (issuer && issuer->isHeld()) {
        issuer->whenFree().done([self, preparation] {
            if (self)
                self->prepareCardAttempt(preparation);
        });
    } else {
        prepareCardAttempt(preparation);
    }
    m_preparation.done([self, serial] {
        // Only the latest preparation owns the flag.
        if (self && self->m_preparationSerial == serial)
            self->m_preparationInProgress = false;
    });
}

void IssueEngine::prepareCardAttempt(Deferred<> d)
{
    CardIssuer *issuer = host()->cardIssuer();
    // Resolved, not left open: collectData waits for the preparation, and the passage would
    // otherwise stay in DataCollect. Without an issuer it gets as far as issueCard and ends there
    // in Error.
    if (!issuer) {
        logCritical("ERROR: Card issuer is null");
        d.resolve();
        return;
    }
    if (issuer->state() == CardIssuer::Error) {
        logCritical(QStringLiteral("ERROR: ") + issuer->reason());
        d.resolve();
        return;
    }
    const QPointer<IssueEngine> self(this);
    issuer->prepareCard()
            .done([self, d](CardIssuer::Result result) {
                if (!self)
                    return;
                const QString uid = uidOr(result.tag, QString());
                logInfo(QStringLiteral("Card prepared : ") + uid);
                // The card lies on the RF position for this passage or the next one.
                if (self->isRunning())
                    self->session()->setCardId(uid);
                d.resolve();
            })
            .fail([self, d](CardIssuer::Result result) {
                if (!self)
                    return;
                logCritical(QStringLiteral("ERROR: Failed to prepare card : ") + result.error);
                // The preparation stays unsettled between attempts, and a passage in DataCollect
                // waits until one succeeds.
                self->scheduleNextAttempt(d);
            });
}

void IssueEngine::scheduleNextAttempt(Deferred<>)
{
    // The attempt always concerns the current preparation (a new one starts
    // only once it is done).
    if (!isRunning()) {
        m_prepareAttemptDue = true;
        return;
    }
    m_prepareRetry.start();
}

// ---- data collection ----

void IssueEngine::collectData()
{
    const Ticket passage = ticket();
    const QString uuid = passage.uuid;
    const QPointer<IssueEngine> self(this);
    // Stands for the camera half of the wait below; rejecting it keeps the passage from going on
    // with readings that are not its own.
    Deferred<> readings;

    manager::CameraManager *cameras = host()->cameraManager();
    if (cameras) {
        captureReadings(uuid).done([self, passage, readings](const Session::Readings &map) {
            // The capture of an earlier passage never touches this one.
            if (!self || !self->current(passage)) {
                readings.reject();
                return;
            }
            Session *s = self->session();
            if (s->state() == Session::DataCollect) {
                s->setReadings(map);
                readings.resolve();
            } else {
                s->setReadings(Session::Readings());
                readings.reject();
            }
        });
    } else {
        // Without cameras only the card preparation is waited for.
        readings.resolve();
    }

    // Idle's entry was queued before this one, so prepareCard has already run and the member holds
    // the preparation this passage depends on.
    const Deferred<> preparation = m_preparation;
    Deferred<>::when(readings, preparation).done([self, passage] {
        // The wait may outlast the passage: the vehicle can leave or the engine stop while the
        // card is still being prepared.
        if (!self || !self->stillAt(passage, Session::DataCollect))
            return;
        Session *s = self->session();
        const Session::Readings map = s->readings();
        logInfo("--- DATA COLLECTED -----------------");
        logInfo(QStringLiteral("Card UID : ") + s->cardId());
        logInfo(QStringLiteral("Cameras  : ") + QString::number(map.size()));
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            logInfo(QStringLiteral("  ") + it.key() + QStringLiteral(" : ")
                    + (it.value() ? it.value()->toString() : QStringLiteral("<null>")));
        logInfo("------------------------------------");
        self->sendCollectedData();
        // An early button press is honoured here: with the flag set the passage goes directly to
        // Permission, otherwise it waits in WaitUser for the press.
        s->setState(s->buttonPressed() ? Session::Permission : Session::WaitUser);
    });
}

// ---- permission, issue, presentation, barrier ----

void IssueEngine::requestEntry()
{
    Zone *z = zone();
    // A missing or disabled zone blocks nobody. The check comes before CardProcess, so a refused
    // passage has no card written.
    if (z && z->isEnabled() && z->isOccupied()) {
        logInfo("ERROR: Next zone is occupied");
        fail(QStringLiteral("Next zone is occupied"));
        return;
    }
    session()->setState(Session::CardProcess);
}

QSharedPointer<VEXAv1Card> IssueEngine::createCard() const
{
    auto card = QSharedPointer<VEXAv1Card>::create();
    bool ok = false;
    // The whole text has to be a decimal number: "0012" gives 12, while "12a" or an empty id gives
    // 0.
    const int customsId = host()->customsId().toInt(&ok, 10);
    card->setCustomsId(ok ? customsId : 0);
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), host()->serialNum(), host()->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::issueCard()
{
    logInfo("Issuing card");
    const QSharedPointer<VEXAv1Card> card = createCard();
    CardIssuer *issuer = host()->cardIssuer();
    if (!issuer) {
        logCritical("ERROR: Card issuer is null");
        fail(QStringLiteral("Card issuer is null"));
        return;
    }
    const Ticket passage = ticket();
    const QPointer<IssueEngine> self(this);
    // Tracked, so that a stop in the middle of the writing can hold the issuer until it ends. The
    // handler shares ownership of the card, and the session receives it only on success.
    followCardOperation(issuer->issueCard(card))
            .done([self, passage, card](CardIssuer::Result result) {
                if (!self || !self->stillAt(passage, Session::CardProcess))
                    return;
                Session *s = self->session();
                // Card and uid go in before commitCard, which stores a record built from the
                // session before it changes the state.
                s->setCard(card);
                s->setCardId(uidOr(result.tag, QStringLiteral("<null>")));
                logInfo(QStringLiteral("Card issued successfully : ") + s->cardId());
                // A store that refuses the passage's record keeps the card on
                // the reader, to be written anew for the next passage.
                self->commitCard(Session::WaitCollect);
            })
            .fail([self, passage](CardIssuer::Result result) {
                if (!self || !self->stillAt(passage, Session::CardProcess))
                    return;
                logCritical(QStringLiteral("ERROR: ") + result.error);
                self->fail(result.error);
            });
}

void IssueEngine::presentCard()
{
    const int timeout = collectTimeoutSec(host()->config());
    logInfo(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(timeout));
    CardIssuer *issuer = host()->cardIssuer();
    if (!issuer) {
        logCritical("ERROR: Card issuer is null");
        fail(QStringLiteral("Card issuer is null"));
        return;
    }
    const Ticket passage = ticket();
    const QPointer<IssueEngine> self(this);
    followCardOperation(issuer->presentCard(timeout))
            .done([self, passage](CardIssuer::Result result) {
                if (!self || !self->stillAt(passage, Session::WaitCollect))
                    return;
                logInfo(QStringLiteral("Card collected successfully : ") + uidOr(result.tag, QStringLiteral("<null>")));
                // The barrier's open command belongs to the entry of Exit, so it is sent only once
                // the card has been taken.
                self->session()->setState(Session::Exit);
            })
            .fail([self, passage](CardIssuer::Result result) {
                if (!self || !self->stillAt(passage, Session::WaitCollect))
                    return;
                logCritical(QStringLiteral("ERROR: ") + result.error);
                // A presentation that fails ends the passage in Error without passing through
                // Exit, where the barrier would be opened.
                self->fail(result.error);
            });
}

// ---- passage reports ----

void IssueEngine::sendCollectedData()
{
    // Sent first, because the check below returns early: an inactive ESB must not hold back the
    // local server's report.
    sendDataToLocalServer();

    Backend::ESB *esb = host()->esb();
    if (!esb || esb->state() == Backend::ESB::Stopped) {
        logWarning("WARN: ESB is inactive. Skipping ESB data transmission.");
        return;
    }
    logInfo("Seding collected data to ESB");

    const Session *s = session();
    Backend::ESB::TruckAlprFront record;
    record.timestamp = s->start();
    record.cardReaderId = s->deviceId();
    record.cardId = s->cardId();
    QString alprId;
    if (manager::CameraManager *cameras = host()->cameraManager()) {
        if (ZIVCamera *camera = cameras->find(QStringLiteral("alpr1")))
            alprId = camera->zoradId();
    }
    // There may be no reading; the record is then still sent, with a null reading. The id likewise
    // stays empty when no camera of that name is found.
    const QSharedPointer<ZIVReading> reading = s->alprReading(QStringLiteral("alpr1"));
    record.setReading(reading.data(), alprId);

    // The result is only logged and the passage does not wait for it. The handlers capture
    // nothing, so they may run after the passage or the engine is gone.
    esb->sendAlprFront(record)
            .done([](const QString &eventId) { logInfo(QStringLiteral("Data sent successfully : eventId=") + eventId); })
            .fail([](const QString &error) { logCritical(QStringLiteral("ERROR: Data send failed : ") + error); });
}

void IssueEngine::sendDataToLocalServer()
{
    Config &config = host()->config();
    const QUrl url(config.textValue(QStringLiteral("local/url")), QUrl::TolerantMode);
    const QString scaleId = config.textValue(QStringLiteral("local/scaleId"));
    const int timeout = config.intValue(QStringLiteral("local/responseTimeoutMsec"),
                                        Backend::LocalServer::DefaultResponseTimeout);
    // toDisplayString leaves out a password contained in the url.
    logInfo(QStringLiteral("Seding collected data to local server (scaleId%1, timeout=%2 msec) : %3")
                    .arg(scaleId)
                    .arg(timeout)
                    .arg(url.toDisplayString()));
    if (!url.isValid() || url.isEmpty()) {
        logWarning("WARN: Local server url is invalid. Will not send collected data");
        return;
    }
    if (scaleId.isEmpty()) {
        logWarning("WARN: Local server scaleId is empty. Will not send collected data");
        return;
    }

    const Session *s = session();
    Backend::LocalServer::Request request;
    request.cardId = s->cardId();
    const QSharedPointer<ZIVReading> reading = s->alprReading(QString());
    // Without a reading the request goes out with an empty plate, so the server still learns the
    // card id.
    request.licensePlate = reading ? reading->plate() : QString();

    m_localServer->sendData(request)
            .done([](const Backend::LocalServer::Response &response) {
                logInfo(QStringLiteral("Data sent to local server successfully : id=") + response.id);
            })
            .fail([](const Backend::LocalServer::Response &) {
                logCritical("ERROR: Request to local server failed");
            });
}
