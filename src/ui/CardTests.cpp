/*
 * Runs a card machine test one card at a time while the host is paused. performTest() starts a
 * timer, onCycleTimer() runs a cycle, the cycle's operation reports through step(), and
 * scheduleNext() starts the timer again or ends the test through pass() or fail(). Both lead to
 * end(), which publishes the result and resumes the host after a delay. Timers and operations
 * carry the number of their test and are dropped once m_number has moved on or m_ended is set.
 */
#include "CardTests.h"

#include "DiagnosticsHost.h"
#include "LogText.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#define CT_INFO qInfo().noquote().nospace() << "[Diagnostics] "
#define CT_WARN qWarning().noquote().nospace() << "[Diagnostics] "
#define CT_CRIT qCritical().noquote().nospace() << "[Diagnostics] "

using manager::CardIssuer;

namespace {
const char *const LateReport = "WARN: Test defer has already been resolved";
constexpr int FirstCycleDelayMs = 500;
} // namespace

CardTests::CardTests(DiagnosticsHost &host, QObject *parent) : QObject(parent), m_host(host)
{
    qRegisterMetaType<Test>("Test");
}

CardTests::Cycle CardTests::cycleOf(const QString &name)
{
    if (name == QLatin1String("dispense"))
        return Cycle::Dispense;
    if (name == QLatin1String("acceptEject"))
        return Cycle::AcceptEject;
    if (name == QLatin1String("acceptDispose") || name == QLatin1String("acceptDiscard"))
        return Cycle::AcceptDispose;
    return Cycle::None;
}

// The first reason found is the one reported: 0 cards requested during a session yields the
// session message. An empty text means the test may start.
QString CardTests::refusal(const QString &name, int numberOfCards) const
{
    const Session::State state = m_host.sessionState();
    if (state != Session::Stopped && state != Session::Idle)
        return QStringLiteral("A session is in progress");
    if (m_closed)
        return QStringLiteral("The application is exiting");
    if (!m_ended)
        return QStringLiteral("Another test is already in progress");
    if (cycleOf(name) == Cycle::None)
        return QStringLiteral("Unknown test mode");
    if (numberOfCards < 1)
        return QStringLiteral("Invalid number of cards");
    return QString();
}

Deferred<Test> CardTests::performTest(const QString &name, int numberOfCards, const QString &id)
{
    CT_INFO << LogText::line(QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                                 .arg(name)
                                 .arg(numberOfCards)
                                 .arg(id));
    CT_WARN << "Session state is : " << Session::stateToStr(m_host.sessionState());

    const QString refused = refusal(name, numberOfCards);
    if (!refused.isEmpty())
        return refuse(name, numberOfCards, id, refused);

    // Outdates whatever an earlier test left behind: a timer holding 4 does nothing once m_number
    // is 5.
    const quint64 test = ++m_number;
    m_current = Test::create(name, numberOfCards, id);
    m_ended = false;
    m_operationRunning = false;
    m_waitingCycle = Cycle::None;
    // The previous test's link may still be there: end() drops it only after the resume delay, and
    // not at all once a newer test has begun.
    QObject::disconnect(m_disposedLink);
    const Deferred<Test> deferred = m_current.deferred;

    m_host.pause();
    CT_INFO << LogText::line(QStringLiteral("Test started : mode=%1 cards=%2 id=%3").arg(name).arg(numberOfCards).arg(id));
    const Cycle cycle = cycleOf(name);
    QTimer::singleShot(FirstCycleDelayMs, this, [this, test, cycle] { onCycleTimer(test, cycle); });
    emit testStarted(m_current);
    return deferred;
}

Deferred<Test> CardTests::refuse(const QString &name, int numberOfCards, const QString &id, const QString &text)
{
    // A refused request gets its own Test, so m_current and m_number of a running test stay
    // untouched. It is finished and settled before the caller receives it, without testStarted or
    // a pause of the host.
    Test refused = Test::create(name, numberOfCards, id);
    refused.setFail(text);
    logEnd(refused);
    emit testFinished(refused);
    refused.settle();
    return refused.deferred;
}

bool CardTests::cancelTest()
{
    CT_INFO << "Received cancel test request";
    if (m_ended || !m_current.inProgress()) {
        CT_CRIT << "ERROR: Cancel test failed: No test in proress";
        return false;
    }
    // Does not end the test here. The operation under way is left to finish, and the next
    // scheduleNext() or onCycleTimer() fails the test as "Cancelled"; a test that is also finished
    // passes, since that is checked first.
    m_current.cancel();
    return true;
}

void CardTests::close()
{
    m_closed = true;
    if (!m_ended && m_current.inProgress())
        m_current.cancel();
}

// ------------------------------------------------------------------ cycles

void CardTests::runCycle(quint64 test, Cycle cycle)
{
    CardIssuer *issuer = m_host.cardIssuer();
    if (!issuer) {
        fail(QStringLiteral("No cardIssuer instance"));
        return;
    }
    switch (cycle) {
    case Cycle::Dispense:
        dispenseCycle(test, issuer);
        break;
    case Cycle::AcceptEject:
        acceptEjectCycle(test, issuer);
        break;
    case Cycle::AcceptDispose:
        acceptDisposeCycle(test, issuer);
        break;
    case Cycle::None:
        break;
    }
}

void CardTests::dispenseCycle(quint64 test, CardIssuer *issuer)
{
    // The next cycle follows the machine's report that the card reached the bin.
    QObject::disconnect(m_disposedLink);
    // Connected before the dispense is requested, so a report during the call is not missed. The
    // disconnect above matters from the second card on: otherwise one report would schedule
    // several next cycles.
    m_disposedLink = connect(issuer, &CardIssuer::cardDisposed, this, [this, test](Tag::Ptr) { onCardDisposed(test); });

    // Success and disposal may come in either order, and both are needed. With 2 of 3 cards
    // counted and the disposal first, its timer finds the operation still running and parks the
    // cycle; the success then counts 3 and the parked decision passes the test.
    step(test, issuer->testDispense(), [this](const Result &result) {
        cycleSucceeded(result);
        // A disposal report that came first left the next decision waiting for this one.
        if (m_waitingCycle != Cycle::None) {
            const Cycle cycle = m_waitingCycle;
            m_waitingCycle = Cycle::None;
            onCycleTimer(m_number, cycle);
        }
    });
}

void CardTests::acceptEjectCycle(quint64 test, CardIssuer *issuer)
{
    // Looks the issuer up again: when a card is accepted first, this runs later, and the pointer
    // given to the cycle may be out of date by then.
    auto ejectStep = [this, test](int delayMs) {
        CardIssuer *issuer = m_host.cardIssuer();
        if (!issuer) {
            fail(QStringLiteral("No cardIssuer instance"));
            return;
        }
        step(test, issuer->testAcceptEject(), [this, test, delayMs](const Result &result) {
            cycleSucceeded(result);
            scheduleNext(test, Cycle::AcceptEject, delayMs);
        });
    };

    // Accepting is a step of its own but not a counted card: the index advances on the eject
    // alone.
    if (issuer->state() == CardIssuer::Ready)
        step(test, issuer->acceptCard(m_acceptTimeoutSec), [ejectStep](const Result &) { ejectStep(500); });
    else
        ejectStep(1000);
}

void CardTests::acceptDisposeCycle(quint64 test, CardIssuer *issuer)
{
    step(test, issuer->testAcceptDispose(), [this, test](const Result &result) {
        cycleSucceeded(result);
        scheduleNext(test, Cycle::AcceptDispose, 1000);
    });
}

void CardTests::step(quint64 test, Deferred<Result> operation, std::function<void(const Result &)> onSuccess)
{
    m_operationRunning = true;
    // The operation can outlive this object, so its handlers hold a guarded pointer and test it
    // before anything else.
    const QPointer<CardTests> self(this);
    operation
        .done([self, test, onSuccess](Result result) {
            if (!self || !self->isLive(test))
                return;
            // Cleared before onSuccess() because that may start another step, as
            // acceptEjectCycle() does; clearing afterwards would wipe out the new step's flag.
            self->m_operationRunning = false;
            onSuccess(result);
        })
        .fail([self, test](Result result) {
            if (!self || !self->isLive(test))
                return;
            self->m_operationRunning = false;
            self->fail(result.error, result.tag);
        });
}

// Logs a warning for each late report; onCycleTimer() makes the same test itself, so outdated
// timers end silently.
bool CardTests::isLive(quint64 test) const
{
    if (test == m_number && !m_ended)
        return true;
    CT_WARN << LateReport;
    return false;
}

void CardTests::cycleSucceeded(const Result &result)
{
    m_current.tag = result.tag;
    m_current.incrCardIndex();
    progress();
}

void CardTests::onCardDisposed(quint64 test)
{
    if (!isLive(test))
        return;
    scheduleNext(test, m_current.name == QLatin1String("dispense") ? Cycle::Dispense : Cycle::AcceptDispose,
                 500);
}

void CardTests::scheduleNext(quint64 test, Cycle cycle, int msec)
{
    if (m_current.isFinished()) {
        pass();
    } else if (m_current.isCancelled()) {
        fail(QStringLiteral("Cancelled"));
    } else {
        QTimer::singleShot(msec, this, [this, test, cycle] { onCycleTimer(test, cycle); });
    }
}

void CardTests::onCycleTimer(quint64 test, Cycle cycle)
{
    if (test != m_number || m_ended)
        return; // a timer of a test that is over
    if (m_operationRunning) {
        // The cycle under way decides when it ends.
        m_waitingCycle = cycle;
        return;
    }
    // The count may have been reached, or a cancel asked, since the timer started.
    if (m_current.isFinished())
        pass();
    else if (m_current.isCancelled())
        fail(QStringLiteral("Cancelled"));
    else
        runCycle(test, cycle);
}

// ------------------------------------------------------------------ reports

void CardTests::progress()
{
    CT_INFO << LogText::line(QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                                 .arg(m_current.name)
                                 .arg(m_current.currCardIndex)
                                 .arg(m_current.numberOfCards)
                                 .arg(m_current.cardId()));
    if (!m_current.isPending()) {
        CT_WARN << LateReport;
        return;
    }
    // A copy, because a slot of testProgress may end this test or start another and so change
    // m_current before notify().
    const Test copy = m_current;
    emit testProgress(copy);
    copy.notify();
}

void CardTests::pass()
{
    m_current.setPass();
    end();
}

void CardTests::fail(const QString &text, const Tag::Ptr &card)
{
    m_current.setFail(text, card);
    end();
}

void CardTests::logEnd(const Test &test)
{
    const QString summary = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                                .arg(test.name)
                                .arg(test.currCardIndex)
                                .arg(test.numberOfCards)
                                .arg(test.id);
    if (test.result)
        CT_INFO << LogText::line(QStringLiteral("Test success : ") + summary);
    else
        CT_CRIT << LogText::line(QStringLiteral("Test failed : ") + summary + QStringLiteral(" error=") + test.error);
}

void CardTests::end()
{
    // Once per test: whatever comes later of it only finds it ended.
    const quint64 test = m_number;
    m_ended = true;
    m_operationRunning = false;
    m_waitingCycle = Cycle::None;
    // Slots of testFinished may start a new test, which replaces m_current; the signal and
    // settle() therefore use this copy.
    const Test ended = m_current;
    logEnd(ended);

    // Scheduled before the signal, and also when no signal follows, so the host is resumed in
    // either case. A test started by a slot raises m_number first, and this timer then leaves the
    // host paused.
    QTimer::singleShot(m_resumeDelayMs, this, [this, test] {
        if (test != m_number)
            return; // a newer test paused the lane and resumes it at its own end
        QObject::disconnect(m_disposedLink);
        m_host.resume();
    });

    if (!ended.isPending()) {
        CT_WARN << LateReport;
        return;
    }
    emit testFinished(ended);
    ended.settle();
}
