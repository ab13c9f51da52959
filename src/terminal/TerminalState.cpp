// The terminal's readiness: its state and reason, the checks that decide them,
// the wiring that runs them, and how the state starts and stops the engine.

#include "Terminal.h"

#include "CardBO.h"
#include "Config.h"
#include "Database.h"
#include "ESB.h"
#include "Engine.h"
#include "LogText.h"
#include "Zone.h"

#include <QDebug>
#include <QMetaEnum>

namespace {

const char *const LogTag = "[Terminal] ";

// One readiness check: it fails when `fails` holds, with that reason. The
// rows run in order and the first failure wins.
struct Check
{
    // A check may act as well as look: the engine row creates an engine while it is being tested.
    // Both members are plain function pointers, so a row's lambdas can capture nothing and get all
    // they need from the terminal passed in.
    bool (*fails)(Terminal &terminal);
    QString (*reason)(Terminal &terminal);
};

template<size_t N>
QString fixed(const char (&text)[N])
{
    // N counts the terminating null of the literal, which must not enter the string: "Barrier
    // inactive" is a char[17] and gives 16 characters.
    return QString::fromLatin1(text, int(N - 1));
}

// The null check must stay first, because the rows after it dereference cardBO(). The type check
// must come before the engine row, so that createEngine is not asked for an empty type. With the
// barrier inactive and the customs id missing, the reason shown is "Barrier inactive"; the missing
// id shows up only once the barrier is active. A new row needs a reason that is not empty, since
// an empty one reads as a pass.
const Check Checks[] = {
    // back-end
    {[](Terminal &t) { return t.cardBO() == nullptr; }, [](Terminal &) { return fixed("No backend instance"); }},
    {[](Terminal &t) { return t.cardBO()->state() == Backend::CardBO::NotRegistered; },
     [](Terminal &) { return fixed("Terminal not registered"); }},
    {[](Terminal &t) { return t.cardBO()->state() == Backend::CardBO::Disabled; },
     [](Terminal &) { return fixed("Terminal disabled"); }},
    // the local store: no card moves while a record of it may not be kept
    {[](Terminal &t) { return !t.database()->takesWrites() || t.cardBO()->holdsTransactions(); },
     [](Terminal &) { return fixed("Local store refuses writes"); }},
    // hardware
    {[](Terminal &t) { return t.cardIssuer()->state() == manager::CardIssuer::Error; },
     [](Terminal &t) { return t.cardIssuer()->reason(); }},
    {[](Terminal &t) { return !t.barrier()->active(); }, [](Terminal &) { return fixed("Barrier inactive"); }},
    {[](Terminal &t) { return t.barrier()->isPriority(); }, [](Terminal &) { return fixed("Barrier priority open"); }},
    // data
    {[](Terminal &t) { return t.serialNum().isEmpty(); }, [](Terminal &) { return fixed("Missing Device id"); }},
    {[](Terminal &t) { return t.customsId().isEmpty(); }, [](Terminal &) { return fixed("Missing Customs id"); }},
    {[](Terminal &t) { return t.locationId().isEmpty(); }, [](Terminal &) { return fixed("Missing Location id"); }},
    {[](Terminal &t) { return t.type().isEmpty(); }, [](Terminal &) { return fixed("Missing Terminal type"); }},
    // engine: made for the type when there is none yet
    {[](Terminal &t) { return !t.engine() && !t.createEngine(t.type()); },
     [](Terminal &) { return fixed("Unsupported dispenser model"); }},
};

template<class E>
QString enumKey(E value)
{
    // valueToKey gives null for a value without a key, and fromLatin1 turns that into an empty
    // string.
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

QString occupied(bool value)
{
    return value ? QStringLiteral("occupied") : QStringLiteral("free");
}

QString activity(bool value)
{
    return value ? QStringLiteral("active") : QStringLiteral("inactive");
}

} // namespace

bool Terminal::isOccupied() const
{
    // Every session state but Idle counts as occupied, Stopped included.
    return m_session->state() != Session::Idle;
}

void Terminal::setState(State state, const QString &reason)
{
    // The reason is compared too: a lane that stays in Error but fails another check is logged and
    // announced again.
    if (state == m_state && reason == m_reason)
        return;
    const QString why = reason.isEmpty() ? QString() : QStringLiteral("(reason=%1)").arg(reason);
    // The state name and the reason go in through one two-argument arg call, which replaces both
    // in a single pass, so a percent sequence inside the reason is left as it is.
    qInfo().noquote().nospace() << LogTag
                                << LogText::line(QStringLiteral("State changed : (%1) %2 %3")
                                                     .arg(int(state))
                                                     .arg(stateToStr(state), why));
    // Both fields are set before the signal, as slots connected directly read state() and reason()
    // during the emit.
    m_state = state;
    m_reason = reason;
    emit stateChanged();
    if (state == Ready || state == Error)
        printState();
}

QString Terminal::failingCheck()
{
    // The reason is fetched right after its check fails, because the card issuer's reason is read
    // live and not kept in the table.
    for (const Check &check : Checks) {
        if (check.fails(*this))
            return check.reason(*this);
    }
    return QString();
}

void Terminal::updateState()
{
    // A stopped terminal stays stopped until it is started again.
    if (!m_running)
        return;
    evaluateState();
}

// A change that comes during a passage is not acted on here; the queued Session::stateChanged
// connection calls updateState again as the session moves on, and all checks are then run afresh.
void Terminal::evaluateState()
{
    // Readiness is only judged between passages.
    if (m_session->inProgress())
        return;
    const QString reason = failingCheck();
    // The engine check may have started an engine, and with it a stop may
    // have come in between.
    if (!m_running)
        return;
    if (reason.isEmpty())
        setState(Ready, QString());
    else
        setState(Error, reason);
}

// Runs from the event loop after stateChanged, so it goes by the state at that moment and not the
// one that was announced. If the lane went to Error and back to Ready before this ran, only Ready
// is seen.
void Terminal::updateEngine()
{
    // Posted before a stop, it finds the terminal stopped and leaves the engine be.
    if (!m_running || !m_engine)
        return;
    const Session::State session = m_session->state();
    if (m_state == Error) {
        // The session state tells whether the engine still needs stopping, so a further change of
        // reason within Error does not stop it twice.
        if (session != Session::Stopped) {
            qWarning().noquote().nospace() << LogTag << "WARN: Terminal in error state : stopping engine";
            m_engine->stop();
        }
    } else if (session == Session::Stopped && !m_paused && !m_closing) {
        qWarning().noquote().nospace() << LogTag << "WARN: Terminal recovered from error: starting engine";
        m_engine->start();
    }
}

void Terminal::start()
{
    if (m_state != Init && m_state != Stopped)
        return;
    qInfo().noquote().nospace() << LogTag << "Starting Terminal engine";
    // Set before anything below, since updateState and evaluateState both return early without it.
    m_running = true;
    // The watcher was not followed while stopped (nor before the first start).
    reloadIdentity();
    // A dispenser model that came while the wiring was down; an engine made
    // for another type than the present one goes.
    setType(modelToType(m_dispenser.model()));
    // The typeChanged connection is not up yet, so onTypeChanged does not drop the old engine and
    // it is done here. With an engine made for CARD_VENDING_MACHINE and a model now ELG0909, the
    // type becomes CARD_COLLECTION_MACHINE, the engine goes, and the last readiness check makes a
    // new one.
    if (m_engine && m_engineType != m_type)
        dropEngine();
    // Connected only after the ids and the type are loaded, so that those changes do not each run
    // the readiness update.
    connectSignals();
    // The engine first: the back-office client's start runs the readiness
    // update, which starts an engine it makes itself.
    startEngine();
    m_cardBO->start();
    // Needed even when the client's start changes no state and so triggers no update: without it
    // the lane could remain in Init or Stopped.
    evaluateState();
}

void Terminal::stop()
{
    if (m_state == Stopped)
        return;
    qInfo().noquote().nospace() << LogTag << "Stopping Terminal engine";
    // Cleared first: the connections are still up while the client and the engine stop, and a
    // state change from either would otherwise be judged and could set Ready or Error again.
    m_running = false;
    m_cardBO->stop();
    if (m_engine)
        m_engine->stop();
    // Dropped before the state is set, so that the change to Stopped posts no updateEngine. The
    // engine itself is kept, and start uses it again if the type is still the same.
    disconnectSignals();
    setState(Stopped, QStringLiteral("User request"));
}

void Terminal::connectSignals()
{
    // A second call would otherwise double each connection and run its slot twice per signal.
    disconnectSignals();
    auto keep = [this](const QMetaObject::Connection &connection) { m_connections << connection; };
    keep(connect(&m_config, &Config::configChanged, this, &Terminal::onConfigChanged));
    keep(connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Terminal::onFileChanged));
    keep(connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Terminal::onDirChanged));
    keep(connect(&m_update, &manager::Update::progressPercentChanged, this, &Terminal::onUpdateProgress));
    keep(connect(&m_update, &manager::Update::statusChanged, this, &Terminal::onUpdateProgress));
    keep(connect(&m_dispenser, &manager::Dispenser::modelChanged, this, &Terminal::onModelChanged));
    keep(connect(&m_dispenser, &manager::Dispenser::cartridgePercentChanged, this, &Terminal::cardLevelPercentChanged));
    keep(connect(&m_dispenser, &manager::Dispenser::cartridgeChanged, this, &Terminal::cardLevelChanged));
    keep(connect(&m_storageBox, &StorageBox::levelPercentChanged, this, &Terminal::cardLevelPercentChanged));
    keep(connect(&m_storageBox, &StorageBox::levelChanged, this, &Terminal::cardLevelChanged));
    keep(connect(m_database, &Backend::Database::takesWritesChanged, this, &Terminal::updateState));
    keep(connect(&m_cardIssuer, &manager::CardIssuer::stateChanged, this, &Terminal::updateState));
    keep(connect(&m_cardIssuer, &manager::CardIssuer::cardDisposed, this, &Terminal::onCardDisposed));
    keep(connect(&m_barrier, &manager::Barrier::stateChanged, this, &Terminal::updateState));
    keep(connect(&m_barrier, &manager::Barrier::isPriorityChanged, this, &Terminal::updateState));
    // Queued, so the readiness checks, which can create and start an engine, run after the
    // session's own state change has been fully handled.
    keep(connect(m_session, &Session::stateChanged, this, &Terminal::updateState, Qt::QueuedConnection));
    keep(connect(m_session, &Session::stateChanged, this, &Terminal::isOccupiedChanged));
    // Direct, so the old engine is dropped before setType returns, and the update that follows
    // makes one for the new type.
    keep(connect(this, &Terminal::typeChanged, this, &Terminal::onTypeChanged));
    keep(connect(this, &Terminal::serialNumChanged, this, &Terminal::updateState));
    keep(connect(this, &Terminal::customsIdChanged, this, &Terminal::updateState));
    keep(connect(this, &Terminal::locationIdChanged, this, &Terminal::updateState));
    // Queued, because starting or stopping the engine inside the emit would act in the middle of
    // setState and of the check that led to it.
    keep(connect(this, &Terminal::stateChanged, this, &Terminal::updateEngine, Qt::QueuedConnection));
    // These two outlive a stop: the exit lane's button still resets the box
    // count, and the back-office state is followed once started again.
    if (!m_buttonConnection)
        m_buttonConnection = connect(&m_button, &manager::Button::pressed, this, &Terminal::onButtonPressed);
    // While stopped this still fires, but updateState returns at once; start judges the client's
    // state anew.
    if (!m_cardBOConnection)
        m_cardBOConnection = connect(m_cardBO, &Backend::CardBO::stateChanged, this, &Terminal::updateState);
}

void Terminal::disconnectSignals()
{
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        disconnect(connection);
    // Emptied so that handles of dropped connections do not pile up over restarts.
    m_connections.clear();
}

void Terminal::printState() const
{
    for (const QString &line : stateLines())
        qInfo().noquote().nospace() << LogTag << LogText::line(line);
}

QStringList Terminal::stateLines() const
{
    const QString separator(49, QLatin1Char('-'));
    QStringList lines;
    // The names come from database lookups by the numeric id, and an empty id is looked up as 0.
    // In the level lines the last percent sign has no digit after it, so arg leaves it in place: a
    // level of 40 prints as (40%).
    lines << separator << QStringLiteral(" TERMINAL STATE") << separator
          << QStringLiteral(" Serial Num : %1").arg(m_serialNum) << QStringLiteral(" Type       : %1").arg(m_type)
          << QStringLiteral(" State      : %1").arg(stateToStr(m_state))
          << QStringLiteral(" Reason     : %1").arg(m_reason)
          << QStringLiteral(" Customs    : (%1) %2").arg(m_customsId, customsName())
          << QStringLiteral(" Location   : (%1) %2").arg(m_locationId, locationName())
          << QStringLiteral(" Uptime     : %1").arg(uptime())
          << QStringLiteral("--- CARDS ---------------------------------------")
          << QStringLiteral(" RFID       : %1").arg(activity(m_rfid.active()))
          << QStringLiteral(" Dispenser  : %1").arg(activity(m_dispenser.active()))
          << QStringLiteral(" Card Level : %1 (%2%)").arg(cardLevel()).arg(cardLevelPercent())
          << QStringLiteral("--- STORAGE BOX ---------------------------------")
          << QStringLiteral(" Card count : %1 of %2").arg(m_storageBox.count()).arg(m_storageBox.capacity())
          << QStringLiteral(" Fill Level : %1 (%2%)").arg(m_storageBox.level()).arg(m_storageBox.levelPercent())
          << QStringLiteral("--- CAMERAS -------------------------------------")
          << QStringLiteral(" Pres. Loop : %1").arg(occupied(m_loop.isOccupied()));
    // With no cameras the section holds just the loop line.
    for (const ZIVCamera *camera : m_cameras.list())
        lines << QStringLiteral(" %1 : %2").arg(camera->type(), camera->status());
    lines << QStringLiteral("--- BARRIER -------------------------------------")
          << QStringLiteral(" Active     : %1").arg(m_barrier.active() ? QStringLiteral("yes") : QStringLiteral("no"))
          << QStringLiteral(" Reason     : %1").arg(m_barrier.reason())
          << QStringLiteral(" State      : %1").arg(m_barrier.isOpen() ? QStringLiteral("open") : QStringLiteral("closed"))
          << QStringLiteral(" Loop A     : %1").arg(occupied(m_barrier.loopA()))
          << QStringLiteral(" Loop B     : %1").arg(occupied(m_barrier.loopB()))
          << QStringLiteral("--- CARD BO -------------------------------------")
          << QStringLiteral(" State      : %1").arg(enumKey(m_cardBO->state()))
          << QStringLiteral(" Reason     : %1").arg(m_cardBO->reason())
          << QStringLiteral("--- ESB -----------------------------------------")
          << QStringLiteral(" State      : %1").arg(enumKey(m_esb->state()))
          << QStringLiteral(" Reason     : %1").arg(m_esb->reason())
          << QStringLiteral(" Last comms : %1").arg(m_esb->lastComms().toString(Qt::TextDate)) << separator;
    return lines;
}
