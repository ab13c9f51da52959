#include "Engine.h"

#include "Barrier.h"
#include "CameraManager.h"
#include "Config.h"
#include "EngineHost.h"
#include "LogText.h"
#include "Loop.h"
#include "Zone.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>
#include <QUuid>

namespace {

const char *const LogTag = "[Engine] ";

} // namespace

const QString Engine::LaneStoppedError = QStringLiteral("Lane stopped during the passage");
const QString Engine::StoreRefusedError = QStringLiteral("Local store refuses writes");
const QString Engine::VehicleLeftError = QStringLiteral("Vehicle left the lane before crossing");

Engine::Engine(EngineHost *host, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_session(host->session())
    , m_zone(host->zone())
{
    // Made first, before anyone else follows the session: a change made
    // inside another listener's slot is still queued after the one that
    // caused it. The ticket is taken when the state changes, the entry runs
    // later: an entry queued before a stop finds its run over.
    connect(m_session, &Session::stateChanged, this, [this](Session::State prev, Session::State curr) {
        // A boom open while no passage waits for it is the barrier's fault.
        if (manager::Barrier *barrier = m_host->barrier()) {
            manager::Loop *loop = m_host->loop();
            barrier->followTruck(m_running && followsTruck(curr), !loop || loop->isOccupied());
            barrier->setPassageWaiting(m_running && curr == Session::Exit);
        }
        if (!m_running)
            return;
        keepOpenRecord(curr);
        const Ticket t = ticket();
        QMetaObject::invokeMethod(
                this, [this, t, prev, curr] { deliver(t, prev, curr); }, Qt::QueuedConnection);
    });
}

Engine::~Engine() = default;

int Engine::collectTimeoutSec(const Config &config)
{
    return config.intValue(QStringLiteral("terminal/collectTimeoutSec"), DefaultCollectTimeoutSec);
}

Deferred<Session::Readings> Engine::captureReadings(const QString &uuid)
{
    manager::CameraManager *cameras = m_host->cameraManager();
    if (cameras)
        return cameras->cameraProcess(uuid, QStringList());
    Deferred<Session::Readings> none;
    none.resolve(Session::Readings());
    return none;
}

void Engine::setResetDelays(int successMsec, int failureMsec)
{
    m_successResetMsec = successMsec;
    m_failureResetMsec = failureMsec;
}

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool result)
{
    m_session->setResult(result);
    m_session->setEnd(QDateTime::currentDateTime());
    const QString uuid = m_session->uuid();
    // Bound to the engine: a dropped engine leaves no reset behind.
    QTimer::singleShot(resetDelay(result), this, [this, uuid] { onResetTimeout(uuid); });
    emit sessionFinished(result);
}

void Engine::onResetTimeout(const QString &uuid)
{
    // Only the passage that was closed goes back to Idle: not the next one
    // (a stop and a quick start in between), nor a stopped lane.
    if (!m_session || m_session->uuid() != uuid || !m_session->inProgress())
        return;
    qWarning().noquote().nospace() << LogTag << "----- Resetting state machine -------";
    enterIdle();
}

void Engine::enterIdle()
{
    resetSession();
    m_session->setState(Session::Idle);
}

Engine::Ticket Engine::ticket() const
{
    return Ticket{m_run, m_session ? m_session->uuid() : QString()};
}

bool Engine::current(const Ticket &ticket) const
{
    return m_running && ticket.run == m_run && m_session && m_session->uuid() == ticket.uuid;
}

bool Engine::stillAt(const Ticket &ticket, Session::State state) const
{
    return current(ticket) && m_session->state() == state;
}

void Engine::beginRun()
{
    m_running = true;
    ++m_run;
}

void Engine::deliver(const Ticket &ticket, Session::State prev, Session::State curr)
{
    if (!current(ticket)) {
        // The lane was stopped meanwhile (the stop closed what there was to
        // close, and let go of the card), or the passage was abandoned before
        // its entry came.
        if (curr != Session::Stopped)
            qWarning().noquote().nospace() << LogTag << "WARN: Passage over. Skipping the entry of "
                                           << Session::stateToStr(curr);
        return;
    }
    m_enteredUuid = ticket.uuid;
    m_entered = curr;
    onStateChanged(prev, curr);
}

void Engine::onStateChanged(Session::State, Session::State) {}

void Engine::endRun()
{
    if (!m_running)
        return;
    Session *s = m_session;
    const Session::State state = s->state();
    const QString uuid = s->uuid();
    const bool entered = m_entered == state && m_enteredUuid == uuid;
    // A passage waiting at the boom: its crossing seen, it passed; its
    // truck gone before it could have crossed, it did not.
    manager::Barrier *barrier = m_host->barrier();
    if (state == Session::Exit && barrier && !s->end().isValid()) {
        if (barrier->crossingSeen()) {
            qWarning().noquote().nospace() << LogTag << "WARN: Lane stopped after the passage's crossing. Closing it as passed";
            closePassage(uuid, true);
        } else if (barrier->couldNotHaveCrossed()) {
            qWarning().noquote().nospace() << LogTag << "WARN: Lane stopped, the passage's truck gone before crossing";
            s->setError(VehicleLeftError);
            closePassage(uuid, false);
        }
    }
    Backend::Transaction::Type type;
    QString error;
    if (stopRecord(state, &type, &error)) {
        qWarning().noquote().nospace() << LogTag << "WARN: Lane stopped during the passage. Closing it";
        s->setError(error);
        closePassage(uuid, state == Session::PostExit);
    }
    m_running = false;
    releaseLane(state, entered);
}

bool Engine::closePassage(const QString &uuid, bool result)
{
    if (!m_session || m_session->uuid() != uuid || m_session->end().isValid())
        return false;
    closeSession(result);
    sendTransaction(result ? successType() : Backend::Transaction::ErrorReport);
    return true;
}

void Engine::resetSession()
{
    Session *s = m_session;
    s->setResult(false);
    s->setError(QString());
    s->setStart(QDateTime());
    s->setEnd(QDateTime());
    s->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    s->setType(m_host->type());
    s->setDeviceId(m_host->serialNum());
    s->setCustomsId(m_host->customsId());
    s->setLocationId(m_host->locationId());
    s->setCardId(QString());
    s->setReadings(Session::Readings());
    s->setCard(nullptr);
    s->setCardReturned(false);
    s->setButtonPressed(false);
}

bool Engine::stopRecord(Session::State state, Backend::Transaction::Type *type, QString *error) const
{
    const bool ended = state == Session::PostExit || state == Session::Error;
    if ((!ended && !cardCommitted(state)) || m_session->end().isValid())
        return false;
    *type = state == Session::PostExit ? successType() : Backend::Transaction::ErrorReport;
    // A passage that ended keeps its own outcome; one cut short says why.
    *error = ended ? m_session->error() : LaneStoppedError;
    return true;
}

bool Engine::keepOpenRecord(Session::State state)
{
    Backend::Transaction::Type type;
    QString error;
    if (!stopRecord(state, &type, &error))
        return true;
    // A passage that failed while another process locks the store: one more
    // write would wait the busy bound again in this same turn. The open
    // record kept so far stands; the close's record follows it.
    if (state == Session::Error && m_host->storeLocked())
        return false;
    const QString uuid = m_session->uuid();
    const QString kept = uuid + QLatin1Char('\n') + Backend::Transaction::typeToStr(type) + QLatin1Char('\n') + error;
    if (kept == m_openRecord)
        return true;
    const Backend::Transaction::Ptr record = transaction(type, error);
    if (m_host->keepOpenRecord(record)) {
        m_openRecord = kept;
        qInfo().noquote().nospace() << LogTag << LogText::line(QStringLiteral("Open passage record kept : ") +
                                                            record->toString());
        return true;
    }
    // Once the card has moved the passage goes on; its own record is made at
    // its close as ever.
    if (m_openRecordRefused != uuid)
        qCritical().noquote().nospace() << LogTag << "ERROR: The store refused the open record of passage " << uuid;
    m_openRecordRefused = uuid;
    return false;
}

bool Engine::followsTruck(Session::State state)
{
    return state == Session::Permission || state == Session::CardProcess || state == Session::WaitCollect
           || state == Session::Exit;
}

bool Engine::laneLoopChanged(bool occupied)
{
    manager::Barrier *barrier = m_host->barrier();
    if (!barrier || !m_running || !followsTruck(m_session->state()))
        return false;
    if (occupied)
        barrier->laneLoopOccupied();
    else
        barrier->laneLoopFreed();
    return true;
}

void Engine::onTruckLeftUncrossed()
{
    if (!m_running || m_session->state() != Session::Exit)
        return;
    qCritical().noquote().nospace() << logTag() << "ERROR: " << VehicleLeftError;
    m_session->setError(VehicleLeftError);
    m_session->setState(Session::Error);
}

bool Engine::endedUncrossed() const
{
    return m_session->state() == Session::Error && m_session->error() == VehicleLeftError;
}

bool Engine::commitCard(Session::State state)
{
    // Decided before the state is entered: its entry, which moves the card,
    // is queued by the change itself and would run whatever came after.
    if (keepOpenRecord(state)) {
        m_session->setState(state);
        return true;
    }
    m_session->setError(StoreRefusedError);
    m_session->setState(Session::Error);
    return false;
}

Backend::Transaction::Ptr Engine::transaction(Backend::Transaction::Type type, const QString &error) const
{
    const Backend::Transaction::Ptr transaction = Backend::Transaction::Ptr::create();
    transaction->setType(type);
    transaction->setUuid(m_session->uuid());
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setDeviceSerial(m_session->deviceId());
    transaction->setCardUid(m_session->cardId());
    transaction->setZoradDbId(m_session->uuid());
    transaction->setErrorDetails(error);
    return transaction;
}

QString Engine::logTag() const
{
    return QLatin1Char('[') + QLatin1String(metaObject()->className()) + QStringLiteral("] ");
}

void Engine::openBarrier()
{
    const Ticket passage = ticket();
    QObject::disconnect(m_openLost);
    if (manager::Barrier *barrier = m_host->barrier()) {
        // A controller that restarted forgot the command it took: sent again,
        // under the same rule, once it is back.
        m_openLost = connect(barrier, &manager::Barrier::openCommandLost, this, [this, passage] {
            if (stillAt(passage, Session::Exit))
                openAgainLater(passage, true);
        });
    }
    // The passage's first open command goes as it reaches Exit, for its
    // truck on the lane's loop (held while the loop is free, never once the
    // truck is gone).
    sendOpen(passage, true, false, ++m_openAttempt);
}

void Engine::openAgainLater(const Ticket &passage, bool mayHaveRun)
{
    const quint64 attempt = ++m_openAttempt;
    // Bound to the engine: a destroyed engine retries no more.
    QTimer::singleShot(BarrierRetryMsec, this, [this, passage, mayHaveRun, attempt] {
        sendOpen(passage, false, mayHaveRun, attempt);
    });
}

void Engine::holdOpen(const Ticket &passage, const QString &why)
{
    const QString held = passage.uuid + QLatin1Char('\n') + why;
    if (held != m_openHeld)
        qInfo().noquote().nospace() << logTag() << "Open command for passage " << passage.uuid << " not sent again : " << why;
    m_openHeld = held;
}

void Engine::sendOpen(const Ticket &passage, bool first, bool mayHaveRun, quint64 attempt)
{
    const QString tag = logTag();
    if (!stillAt(passage, Session::Exit)) {
        qInfo().noquote().nospace() << tag << "Passage " << passage.uuid
                                    << " no longer waits at the barrier. Open command not sent";
        return;
    }
    manager::Barrier *barrier = m_host->barrier();
    if (!barrier) {
        writeOpen(passage, mayHaveRun);
        return;
    }
    // Whether it goes again is the barrier's rule; a command that may have
    // run is judged by what the boom does now, read after this decision:
    // never a flag an earlier passage or run left.
    const QPointer<Engine> self(this);
    // Only the last attempt scheduled acts: judged here, right before the
    // write, whether the decision is taken at once or after the read.
    const auto decide = [self, passage, attempt, first, mayHaveRun](int reading) {
        if (!self || !self->stillAt(passage, Session::Exit) || attempt != self->m_openAttempt)
            return;
        manager::Barrier *barrier = self->m_host->barrier();
        manager::Loop *loop = self->m_host->loop();
        if (!barrier)
            return;
        QString why;
        const auto resend = barrier->mayOpenAgain(first, mayHaveRun, reading, !loop || loop->isOccupied(), &why);
        if (resend == manager::BoomRules::Resend::Send) {
            self->writeOpen(passage, mayHaveRun);
            return;
        }
        self->holdOpen(passage, why);
        if (resend == manager::BoomRules::Resend::Hold)
            self->openAgainLater(passage, mayHaveRun);
    };
    if (!mayHaveRun) {
        decide(manager::BoomRules::NoReading);
        return;
    }
    barrier->readBoom().done(decide);
}

void Engine::writeOpen(const Ticket &passage, bool mayHaveRun)
{
    const QString tag = logTag();
    qInfo().noquote().nospace() << tag << "Opening barrier";
    const QPointer<Engine> self(this);
    const auto retry = [self, passage, tag, mayHaveRun](bool mayHaveRunNow) {
        if (!self || !self->stillAt(passage, Session::Exit)) {
            qInfo().noquote().nospace() << tag << "Open command for passage " << passage.uuid
                                        << " failed after it left the barrier. Not retried";
            return;
        }
        qCritical().noquote().nospace() << tag << "ERROR: Failed to send Barrier open command. Retrying in "
                                        << BarrierRetryMsec << " msec";
        self->openAgainLater(passage, mayHaveRun || mayHaveRunNow);
    };
    manager::Barrier *barrier = m_host->barrier();
    if (!barrier) {
        retry(false);
        return;
    }
    barrier->openForPassage().done([tag](bool) { qInfo().noquote().nospace() << tag << "Barrier opened"; }).fail(retry);
}

void Engine::sendTransaction(Backend::Transaction::Type type)
{
    send(m_host, transaction(type, m_session->error()));
}

void Engine::recordCard(EngineHost *host, const QString &cardUid, const QString &error)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Backend::Transaction::Ptr record = Backend::Transaction::Ptr::create();
    record->setType(Backend::Transaction::ErrorReport);
    record->setUuid(uuid);
    record->setTimestamp(QDateTime::currentDateTime());
    record->setDeviceSerial(host->serialNum());
    record->setCardUid(cardUid);
    record->setZoradDbId(uuid);
    record->setErrorDetails(error);
    send(host, record);
}

void Engine::send(EngineHost *host, const Backend::Transaction::Ptr &transaction)
{
    qInfo().noquote().nospace() << LogTag << LogText::line(QStringLiteral("Sending CardBO transaction : ") +
                                                        transaction->toString());
    host->sendTransaction(transaction);
}
