#include "LambdaThreadWorker.h"
#include "MessageLog.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <memory>

namespace {

const QString kInvalidLoop = QStringLiteral("LambdaThreadWorker::stopLoopInThread : Invalid loop Id.");

// Outcome of a Deferred<> as seen on the registering (main) thread.
struct Outcome
{
    int done = 0;
    int failed = 0;
    int total() const { return done + failed; }
};

std::shared_ptr<Outcome> watch(const Deferred<> &d)
{
    auto o = std::make_shared<Outcome>();
    d.done([o] { ++o->done; }).fail([o] { ++o->failed; });
    return o;
}

// Holds the worker thread inside a callback until released.
struct Gate
{
    QSemaphore entered;
    QSemaphore release;
    void block(LambdaThreadWorker &w)
    {
        QVERIFY(w.execInThread([this] {
            entered.release();
            release.acquire();
        }));
        QVERIFY(entered.tryAcquire(1, 10000));
    }
    void open() { release.release(); }
};

} // namespace

class TestLambdaThreadWorker : public QObject
{
    Q_OBJECT

private slots:
    void identity()
    {
        LambdaThreadWorker a;
        LambdaThreadWorker b;
        const QRegularExpression form(QStringLiteral("^QThread\\(0x[1-9a-f][0-9a-f]*\\)$"));
        QVERIFY(form.match(a.getThreadId()).hasMatch());
        QCOMPARE(a.getThreadId(), QStringLiteral("QThread(0x%1)").arg(quintptr(a.getThread()), 0, 16));
        QVERIFY(a.getThreadId() != b.getThreadId());
        QVERIFY(a.getThread() != QThread::currentThread());

        LambdaThreadWorker copy = a;
        QCOMPARE(copy.getThread(), a.getThread());
        copy = b;
        QCOMPARE(copy.getThread(), b.getThread());

        std::atomic<QThread *> ranOn { nullptr };
        QVERIFY(a.execInThread([&] { ranOn = QThread::currentThread(); }));
        QTRY_COMPARE_WITH_TIMEOUT(ranOn.load(), a.getThread(), 10000);

        QObject o;
        QVERIFY(a.moveQObjectToThread(&o));
        QCOMPARE(o.thread(), a.getThread());
        // Bring it back before it is destroyed here.
        QSemaphore back;
        a.execInThread([&] {
            o.moveToThread(QCoreApplication::instance()->thread());
            back.release();
        });
        QVERIFY(back.tryAcquire(1, 10000));
        watch(a.quitThread());
        watch(b.quitThread());
    }

    // Loops tick on the worker thread until stopped; ids count up and are not reused;
    // stopping a loop twice warns and rejects.
    void loops()
    {
        MessageLog log;
        LambdaThreadWorker w;
        std::atomic<int> first { 0 };
        std::atomic<int> second { 0 };
        std::atomic<bool> wrongThread { false };
        QThread *thread = w.getThread();
        const int id1 = w.startLoopInThread([&] {
            wrongThread = wrongThread || QThread::currentThread() != thread;
            ++first;
        }, 5);
        const int id2 = w.startLoopInThread([&] { ++second; }, 5);
        QCOMPARE(id1, 1);
        QCOMPARE(id2, 2);
        QTRY_VERIFY_WITH_TIMEOUT(first >= 3 && second >= 3, 10000);

        auto stop1 = watch(w.stopLoopInThread(id1));
        QTRY_COMPARE_WITH_TIMEOUT(stop1->done, 1, 10000);
        const int firstAtStop = first;
        const int secondAtStop = second;
        QTRY_VERIFY_WITH_TIMEOUT(second >= secondAtStop + 3, 10000);
        QCOMPARE(first.load(), firstAtStop);

        auto again = watch(w.stopLoopInThread(id1));
        QTRY_COMPARE_WITH_TIMEOUT(again->failed, 1, 10000);
        QCOMPARE(again->done, 0);
        QCOMPARE(log.count(kInvalidLoop), 1);
        auto never = watch(w.stopLoopInThread(99));
        QTRY_COMPARE_WITH_TIMEOUT(never->failed, 1, 10000);
        QCOMPARE(log.count(kInvalidLoop), 2);

        auto all = watch(w.stopAllLoopsInThread());
        QTRY_COMPARE_WITH_TIMEOUT(all->done, 1, 10000);
        const int secondAtStopAll = second;
        auto byAll = watch(w.stopLoopInThread(id2));
        QTRY_COMPARE_WITH_TIMEOUT(byAll->failed, 1, 10000);

        std::atomic<int> third { 0 };
        QCOMPARE(w.startLoopInThread([&] { ++third; }, 5), 3);
        QTRY_VERIFY_WITH_TIMEOUT(third >= 3, 10000);
        QCOMPARE(second.load(), secondAtStopAll);
        QVERIFY(!wrongThread);

        auto none = watch(LambdaThreadWorker().stopAllLoopsInThread());
        QTRY_COMPARE_WITH_TIMEOUT(none->done, 1, 10000);

        auto quit = watch(w.quitThread());
        QTRY_COMPARE_WITH_TIMEOUT(quit->done, 1, 10000);
    }

    void loopStoppedBeforeItsFirstTick()
    {
        LambdaThreadWorker w;
        Gate gate;
        gate.block(w);
        std::atomic<int> ticks { 0 };
        const int id = w.startLoopInThread([&] { ++ticks; }, 1);
        auto stopped = watch(w.stopLoopInThread(id));
        gate.open();
        QTRY_COMPARE_WITH_TIMEOUT(stopped->done, 1, 10000);
        std::atomic<int> clock { 0 };
        w.startLoopInThread([&] { ++clock; }, 1);
        QTRY_VERIFY_WITH_TIMEOUT(clock >= 5, 10000);
        QCOMPARE(ticks.load(), 0);
        watch(w.quitThread());
    }

    // Work posted before the quit runs first; loops stop; then the thread ends
    // and nothing is taken any more.
    void quitAfterPendingWork()
    {
        QPointer<QThread> thread;
        std::atomic<int> ran { 0 };
        std::atomic<int> ticks { 0 };
        int ranWhenQuit = -1;
        {
            LambdaThreadWorker w;
            thread = w.getThread();
            w.startLoopInThread([&] { ++ticks; }, 1);
            QTRY_VERIFY_WITH_TIMEOUT(ticks > 0, 10000);
            Gate gate;
            gate.block(w);
            for (int i = 0; i < 200; ++i)
                QVERIFY(w.execInThread([&] { ++ran; }));
            Deferred<> quit = w.quitThread();
            quit.done([&] { ranWhenQuit = ran; });

            QVERIFY(!w.execInThread([&] { ran += 1000; }));
            QCOMPARE(w.startLoopInThread([] {}, 1), -1);
            QObject o;
            QVERIFY(!w.moveQObjectToThread(&o));
            QCOMPARE(o.thread(), QThread::currentThread());
            // Already settled when returned.
            const auto stop = watch(w.stopLoopInThread(1));
            const auto stopAll = watch(w.stopAllLoopsInThread());
            const auto quitAgain = watch(w.quitThread());
            QCOMPARE(stop->failed, 1);
            QCOMPARE(stopAll->failed, 1);
            QCOMPARE(quitAgain->done, 1);
            QCOMPARE(stop->total() + stopAll->total() + quitAgain->total(), 3);

            gate.open();
            QTRY_COMPARE_WITH_TIMEOUT(ranWhenQuit, 200, 10000);
            const int ticksAtEnd = ticks;
            QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);
            QCOMPARE(ticks.load(), ticksAtEnd);
        }
        QCOMPARE(ran.load(), 200);
    }

    // Many workers told to quit with nothing pending: each thread ends, whether
    // its worker ran the stop-all before or after the quit was fully set up. The
    // quits come from a lowest-priority thread on the workers' processor, so a
    // woken worker runs first: the stop-all is mostly over before the quit has
    // attached what follows it.
    void everyQuitEnds()
    {
        const int n = 100;
        cpu_set_t saved;
        QCOMPARE(sched_getaffinity(0, sizeof saved, &saved), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        QList<LambdaThreadWorker> workers;
        QList<QPointer<QThread>> threads;
        for (int i = 0; i < n; ++i) {
            workers << LambdaThreadWorker();
            threads << workers.last().getThread();
            if (i % 2)
                workers.last().startLoopInThread([] {}, 1);
        }
        QCOMPARE(sched_setaffinity(0, sizeof saved, &saved), 0);

        std::atomic<int> resolved { 0 };
        std::atomic<bool> idle { false };
        QSemaphore callerMayEnd;
        QThread *caller = QThread::create([&] {
            sched_setaffinity(0, sizeof one, &one);
            // The lowest share of the processor, without being starved by the rest of the machine.
            idle = setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19) == 0;
            for (LambdaThreadWorker &w : workers)
                w.quitThread().done([&] { ++resolved; }, Qt::DirectConnection);
            // Callbacks registered by a thread go with it: stay until they have run.
            callerMayEnd.acquire();
        });
        caller->start();
        QTRY_COMPARE_WITH_TIMEOUT(resolved.load(), n, 10000);
        callerMayEnd.release();
        QVERIFY(caller->wait(10000));
        delete caller;
        if (!idle)
            qWarning("no lower priority here: the quits raced their workers less");

        workers.clear();
        auto allGone = [&] {
            for (const auto &t : threads)
                if (!t.isNull())
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allGone(), 10000);
    }

    // The last handle goes while loop and stop requests are still queued: they run
    // on a shared state that is still alive, and the thread then ends.
    void lastHandleGoesFirst()
    {
        QPointer<QThread> thread;
        std::shared_ptr<Outcome> stopped, stoppedAll;
        std::atomic<int> ticks { 0 };
        Gate gate;
        {
            LambdaThreadWorker w;
            thread = w.getThread();
            gate.block(w);
            const int id = w.startLoopInThread([&] { ++ticks; }, 1);
            w.startLoopInThread([&] { ++ticks; }, 1);
            stopped = watch(w.stopLoopInThread(id));
            stoppedAll = watch(w.stopAllLoopsInThread());
        }
        gate.open();
        QTRY_COMPARE_WITH_TIMEOUT(stopped->done, 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(stoppedAll->done, 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);
    }

    void releasingLastHandleQuits()
    {
        QPointer<QThread> thread;
        {
            LambdaThreadWorker w;
            LambdaThreadWorker copy = w;
            thread = w.getThread();
            w.startLoopInThread([] {}, 1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestLambdaThreadWorker)
#include "tst_lambdathreadworker.moc"
