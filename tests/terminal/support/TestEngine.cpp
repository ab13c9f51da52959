/*
 * Walks a passage through the session's states without touching a device. The simulation hooks
 * only fill in the session and set a state; onStateChanged(), connected as queued, then resets,
 * opens or closes the session and hands over the transaction. Tests therefore have to let the
 * event loop run before they look at the result. After stop() the states have no effect until
 * start() connects again.
 */
#include "TestEngine.h"

#include <QPointer>

RecordingHost::RecordingHost()
    : m_config(m_folder.filePath(QStringLiteral("gui.conf")), {{QStringLiteral("zone/terminal"), QString()}})
    , m_session(new Session)
    , m_zone(new Zone(m_config, nullptr))
{
}

RecordingHost::~RecordingHost()
{
    // Deleted in the body while m_config, which the zone was built on, still exists; members are
    // destroyed only afterwards.
    delete m_zone;
    delete m_session;
}

TestEngine::TestEngine(EngineHost *host, QObject *parent)
    : Engine(host, parent)
{
}

void TestEngine::armLateWork(Deferred<> work)
{
    // The work may settle after the engine is gone; the guarded pointer is null by then.
    QPointer<TestEngine> self(this);
    work.done([self] {
        if (!self)
            return;
        ++self->lateWorkDone;
        if (self->session()->inProgress()) {
            self->session()->setError(QStringLiteral("Late work"));
            self->session()->setState(Session::Error);
        }
    });
}

void TestEngine::start()
{
    ++starts;
    connect(session(), &Session::stateChanged, this, &TestEngine::onStateChanged,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    if (session()->state() == Session::Idle)
        resetSession();
    else
        session()->setState(Session::Idle);
}

void TestEngine::stop()
{
    ++stops;
    // Disconnected first, so the change to Stopped does not reach onStateChanged().
    disconnect(session(), nullptr, this, nullptr);
    session()->setState(Session::Stopped);
}

void TestEngine::simLoopPresent()
{
    if (session()->state() == Session::Idle)
        session()->setState(Session::DataCollect);
}

void TestEngine::simLoopFree()
{
    if (session()->state() != Session::DataCollect)
        return;
    session()->setError(QStringLiteral("Vehicle left"));
    session()->setState(Session::Error);
}

void TestEngine::simButtonPressed()
{
    if (session()->state() == Session::DataCollect) {
        session()->setCardId(QStringLiteral("04A1B2C3"));
        session()->setState(Session::PostExit);
    }
}

void TestEngine::onStateChanged(Session::State, Session::State curr)
{
    switch (curr) {
    case Session::Idle:
        resetSession();
        break;
    case Session::DataCollect:
        openSession();
        break;
    case Session::PostExit:
        closeSession(true);
        sendTransaction(Backend::Transaction::Issuance);
        break;
    case Session::Error:
        closeSession(false);
        sendTransaction(Backend::Transaction::ErrorReport);
        break;
    default:
        break;
    }
}
