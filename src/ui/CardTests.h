#pragma once

#include "CardIssuer.h"
#include "Deferred.h"
#include "Test.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

class DiagnosticsHost;

// Runs the card tests of the diagnostics: one test at a time, none during a
// vehicle passage, the lane paused while it runs. Each accepted test has a
// number of its own; every timer, card operation and disposal report carries
// the number of the test that started it and acts only while that test is the
// current one and has not ended.
class CardTests : public QObject
{
    Q_OBJECT

public:
    explicit CardTests(DiagnosticsHost &host, QObject *parent = nullptr);

    const Test &current() const { return m_current; }

    // Why a test of that mode and number of cards would be refused now, or an
    // empty text when it would start. Changes nothing: a remote request asks
    // this before it pauses the lane or changes the screen.
    QString refusal(const QString &name, int numberOfCards) const;

    Deferred<Test> performTest(const QString &name, int numberOfCards, const QString &id = QString());
    bool cancelTest();
    // The program is ending: a test under way is cancelled (it starts no
    // further card) and no other is accepted.
    void close();

    // How long after a test's end the lane is resumed (1000 ms).
    void setResumeDelay(int msec) { m_resumeDelayMs = msec; }
    // How long acceptance waits for an inserted card (60 s).
    void setAcceptTimeout(int sec) { m_acceptTimeoutSec = sec; }

signals:
    void testStarted(Test test);
    void testProgress(Test test);
    void testFinished(Test test);

private:
    enum class Cycle { None, Dispense, AcceptEject, AcceptDispose };
    using Result = manager::CardIssuer::Result;

    static Cycle cycleOf(const QString &name);

    Deferred<Test> refuse(const QString &name, int numberOfCards, const QString &id, const QString &text);
    void runCycle(quint64 test, Cycle cycle);
    void dispenseCycle(quint64 test, manager::CardIssuer *issuer);
    void acceptEjectCycle(quint64 test, manager::CardIssuer *issuer);
    void acceptDisposeCycle(quint64 test, manager::CardIssuer *issuer);
    // Runs one card operation of the test; a failure fails the test.
    void step(quint64 test, Deferred<Result> operation, std::function<void(const Result &)> onSuccess);
    // True when the test is still the current, unended one; else logs the late report.
    bool isLive(quint64 test) const;
    void cycleSucceeded(const Result &result);
    void onCardDisposed(quint64 test);
    // Ends the test when it is finished or cancelled, else runs the cycle after the delay.
    void scheduleNext(quint64 test, Cycle cycle, int msec);
    void onCycleTimer(quint64 test, Cycle cycle);
    void progress();
    void pass();
    void fail(const QString &text, const Tag::Ptr &card = Tag::Ptr());
    void end();
    void logEnd(const Test &test);

    DiagnosticsHost &m_host;
    Test m_current;
    quint64 m_number = 0;
    bool m_ended = true;
    bool m_closed = false;
    bool m_operationRunning = false;
    Cycle m_waitingCycle = Cycle::None;
    QMetaObject::Connection m_disposedLink;
    int m_resumeDelayMs = 1000;
    int m_acceptTimeoutSec = 60;
};
