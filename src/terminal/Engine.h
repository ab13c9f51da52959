#pragma once

#include "Deferred.h"
#include "Session.h"
#include "Transaction.h"

#include <QObject>
#include <QPointer>

class Config;
class EngineHost;
class Zone;

// Base of the lane engines: one handle for the terminal to start and stop the
// lane's engine, and the steps every passage shares (open, close, reset, and
// the closing transaction).
class Engine : public QObject
{
    Q_OBJECT

public:
    static constexpr int SuccessResetMsec = 2000;
    static constexpr int FailureResetMsec = 5000;
    static constexpr int DefaultCollectTimeoutSec = 60;

    // How long a presented card waits for its driver, in seconds: never
    // without end, whatever "terminal/collectTimeoutSec" holds.
    static int collectTimeoutSec(const Config &config);

    explicit Engine(EngineHost *host, QObject *parent = nullptr);
    ~Engine() override;

    EngineHost *host() const { return m_host; }
    Session *session() const { return m_session; }
    Zone *zone() const { return m_zone; }

    // Start stamp, then sessionStarted().
    void openSession();
    // Result and end stamp, sessionFinished(result), then the session goes back
    // to Idle after the reset delay, if it is still the passage that was closed.
    void closeSession(bool result);
    // Every field back to its initial value, a new uuid, the terminal's identity; the state is kept.
    void resetSession();
    // Builds the closing transaction of the current session and hands it to the back-office client.
    void sendTransaction(Backend::Transaction::Type type);

    int resetDelay(bool result) const { return result ? m_successResetMsec : m_failureResetMsec; }
    // Tests shorten the delays before Idle.
    void setResetDelays(int successMsec, int failureMsec);

protected:
    // The camera readings of the passage that carries this uuid, from every
    // configured camera. A reading may be null: a camera that delivered nothing.
    virtual Deferred<Session::Readings> captureReadings(const QString &uuid);

public slots:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void simLoopPresent() = 0;
    virtual void simLoopFree() = 0;
    virtual void simButtonPressed() = 0;

signals:
    void sessionStarted();
    void sessionFinished(bool result);

private:
    void onResetTimeout(const QString &uuid);

    EngineHost *m_host;
    QPointer<Session> m_session;
    QPointer<Zone> m_zone;
    int m_successResetMsec = SuccessResetMsec;
    int m_failureResetMsec = FailureResetMsec;
};
