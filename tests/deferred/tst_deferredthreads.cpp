// Delivery of callbacks to the thread that registered them, by connection
// type, and what happens when a registering thread goes away.
#include "DeferredAccess.h"
#include "Worker.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Callbacks are registered on worker threads or on the test thread, the deferred is settled, and
// the tests check where, when and how often the callbacks ran. Deliveries to another thread pass
// through a proxy object living in that thread, found in a map guarded by
// DeferredDataBase::s_mutex, while each deferred keeps its own record per registering thread.
// Later tests end, restart or block threads to check the lifetime of proxies, records and
// callbacks, and then race registrations against settlements. Semaphores fix the order wherever a
// test depends on it.
enum class Op { Resolve, Reject, Notify };

struct Run
{
    QThread *thread;
    // Copied from the settling flag at the time of the run. It proves something only for runs on
    // the settling thread, as a worker may run a posted callback while the flag is still set.
    bool insideSettle;
    QString value;
};

// Callback runs, recorded from any thread.
class Runs
{
public:
    // The mutex protects the list, since callbacks may arrive on a worker while the test thread is
    // polling the size.
    void add(const QString &value)
    {
        QMutexLocker lock(&m_mutex);
        m_runs.append(Run{QThread::currentThread(), settling.load(), value});
    }
    // Returns a copy, so the caller can read it without holding the lock.
    QList<Run> all() const
    {
        QMutexLocker lock(&m_mutex);
        return m_runs;
    }
    int size() const { return all().size(); }

    // Atomic because the test thread writes it while a worker may read it in add().
    std::atomic<bool> settling{false};

private:
    mutable QMutex m_mutex;
    QList<Run> m_runs;
};

// Takes the map's own lock, because other threads add and remove entries. contains() never
// inserts, so the check cannot bring about the proxy it asks for.
bool hasProxy(QThread *thread)
{
    QMutexLocker lock(&DeferredDataBase::s_mutex);
    return DeferredDataBase::s_threadMap.contains(thread);
}

} // namespace

Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Qt::ConnectionType)

class TestDeferredThreads : public QObject
{
    Q_OBJECT

private slots:
    // connection type x registering thread (the settling one or another
    // with its own event loop) -> where the callback runs, and whether inside
    // the settling call.
    void deliveryByConnectionType_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<Qt::ConnectionType>("type");
        QTest::addColumn<bool>("fromWorker");
        QTest::addColumn<bool>("runsOnWorker");
        QTest::addColumn<bool>("insideSettle");

        const struct { const char *name; Op op; } ops[] = {
            {"resolve", Op::Resolve}, {"reject", Op::Reject}, {"notify", Op::Notify}};
        // Auto runs inside the call on the same thread and is posted to another one, direct stays
        // on the settling thread, and queued is posted in both cases. In "reject/direct/other" the
        // worker registers, but the callback runs on the test thread inside reject().
        for (const auto &o : ops) {
            const QByteArray n(o.name);
            QTest::newRow(n + "/auto/same") << o.op << Qt::AutoConnection << false << false << true;
            QTest::newRow(n + "/auto/other") << o.op << Qt::AutoConnection << true << true << false;
            QTest::newRow(n + "/direct/same") << o.op << Qt::DirectConnection << false << false << true;
            QTest::newRow(n + "/direct/other") << o.op << Qt::DirectConnection << true << false << true;
            QTest::newRow(n + "/queued/same") << o.op << Qt::QueuedConnection << false << false << false;
            QTest::newRow(n + "/queued/other") << o.op << Qt::QueuedConnection << true << true << false;
        }
    }

    void deliveryByConnectionType()
    {
        QFETCH(Op, op);
        QFETCH(Qt::ConnectionType, type);
        QFETCH(bool, fromWorker);
        QFETCH(bool, runsOnWorker);
        QFETCH(bool, insideSettle);

        Worker worker;
        Runs runs;
        Deferred<QString> d;
        auto registerIt = [&]() {
            auto record = [&runs](QString v) { runs.add(v); };
            switch (op) {
            case Op::Resolve: d.done(record, type); break;
            case Op::Reject: d.fail(record, type); break;
            case Op::Notify: d.progress(record, type); break;
            }
        };
        // The thread that executes the registration is the one the deferred remembers, so the same
        // lambda is run either here or on the worker.
        if (fromWorker)
            worker.run(registerIt);
        else
            registerIt();

        runs.settling = true;
        switch (op) {
        case Op::Resolve: d.resolve("value"); break;
        case Op::Reject: d.reject("value"); break;
        case Op::Notify: d.notify("value"); break;
        }
        runs.settling = false;
        // No events have been processed since the settling call, so a run seen here must have
        // happened inside it.
        if (insideSettle)
            QCOMPARE(runs.size(), 1);

        // Polls while processing this thread's events, which is what lets the "queued/same" rows
        // deliver.
        QTRY_COMPARE_WITH_TIMEOUT(runs.size(), 1, 10000);
        const Run run = runs.all().first();
        QCOMPARE(run.thread, runsOnWorker ? &worker.thread : QThread::currentThread());
        QCOMPARE(run.value, QString("value"));
        // Not compared for runs on the worker, where the flag depends on timing.
        if (!runsOnWorker)
            QCOMPARE(run.insideSettle, insideSettle);

        // Delivered once only.
        worker.run([]() { QCoreApplication::sendPostedEvents(); });
        QCoreApplication::sendPostedEvents();
        QCOMPARE(runs.size(), 1);
    }

    void queuedRunsAfterAutomaticOnSameThread()
    {
        Deferred<int> d;
        QStringList order;
        // Registered first but run last: resolve() calls the automatic callback directly, while
        // this one waits for the event loop.
        d.done([&](int) { order << "queued"; }, Qt::QueuedConnection);
        d.done([&](int) { order << "auto"; }, Qt::AutoConnection);
        d.resolve(1);
        QCOMPARE(order, QStringList{"auto"});
        QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"auto", "queued"}), 10000);
    }

    void otherConnectionTypesNeverRun()
    {
        // 42 is no enumerator of Qt::ConnectionType and stands for an arbitrary bad value.
        for (auto type : {Qt::BlockingQueuedConnection, Qt::UniqueConnection, Qt::ConnectionType(42)}) {
            // Two deferreds are needed, since one cannot be both resolved and rejected. e is
            // notified before its rejection, as afterwards the notification would be refused
            // anyway.
            Deferred<int> d, e;
            int runs = 0;
            d.done([&](int) { ++runs; }, type);
            e.fail([&](int) { ++runs; }, type);
            e.progress([&](int) { ++runs; }, type);
            e.notify(1);
            d.resolve(1);
            e.reject(1);
            QCoreApplication::sendPostedEvents();
            QCOMPARE(runs, 0);
        }
    }

    // Callbacks of two threads: one thread's lists (value-taking, then
    // zero-argument) are through before the next thread's start.
    void threadsAreServedOneAfterAnother()
    {
        Worker a, b;
        Deferred<> d;
        QStringList order;
        QMutex mutex;
        auto add = [&](QString what) {
            QMutexLocker lock(&mutex);
            order << what;
        };
        for (Worker *w : {&a, &b}) {
            // The name is local to the loop body while the callbacks run after the loop, so they
            // capture it by value.
            const QString name = w == &a ? "a" : "b";
            w->run([&, name]() {
                // Registered ahead of the done callbacks but expected after them: the
                // zero-argument list follows the value-taking list regardless of registration
                // order. Direct connections make all six callbacks run inside resolve(), so the
                // whole order can be compared.
                DeferredAccess::doneZero(d, [&, name]() { add(name + ":zero"); }, Qt::DirectConnection);
                d.done([&, name]() { add(name + ":done1"); }, Qt::DirectConnection);
                d.done([&, name]() { add(name + ":done2"); }, Qt::DirectConnection);
            });
        }
        d.resolve();
        QStringList first{"a:done1", "a:done2", "a:zero"};
        QStringList second{"b:done1", "b:done2", "b:zero"};
        // Threads are served in the order of their addresses, not of their registration. If b's
        // thread lies lower in memory, its three entries come first.
        if (&b.thread < &a.thread)
            std::swap(first, second);
        QCOMPARE(order, first + second);
    }

    void proxyObjectPerThread()
    {
        Worker worker;
        QThread *t = &worker.thread;
        // Starting a thread makes no proxy; the first callback that has to be kept does.
        QVERIFY(!hasProxy(t));

        // Running at once needs no proxy object.
        Deferred<int> settled;
        settled.resolve(1);
        worker.run([&]() { settled.done([](int) {}); });
        QVERIFY(!hasProxy(t));
        QVERIFY(!DeferredAccess::hasRecordFor(settled, t));

        // Registrations on two deferreds from one thread must share a single proxy, while each
        // deferred holds its own record for the thread.
        Deferred<int> d1, d2;
        DeferredProxyObject *first = nullptr, *second = nullptr;
        worker.run([&]() {
            d1.done([](int) {});
            // Called on the worker because a proxy is handed out only to the thread it belongs to.
            first = DeferredDataBase::getObjectForThread(QThread::currentThread());
            d1.fail([](int) {});
            d2.done([](int) {});
            second = DeferredDataBase::getObjectForThread(QThread::currentThread());
        });
        QVERIFY(first);
        QCOMPARE(second, first);
        // Qt delivers a posted event in the thread its receiver lives in, so this affinity is what
        // brings callbacks to the worker.
        QCOMPARE(first->thread(), t);
        QVERIFY(DeferredAccess::hasRecordFor(d1, t));
        QVERIFY(DeferredAccess::hasRecordFor(d2, t));
        // Another thread cannot make a proxy object for this one.
        Worker other;
        QVERIFY(!DeferredDataBase::getObjectForThread(&other.thread));
    }

    void proxyObjectRunsItsEvents()
    {
        DeferredProxyObject *proxy = DeferredDataBase::getObjectForThread(QThread::currentThread());
        QVERIFY(proxy);
        bool ran = false;
        DeferredProxyEvent event;
        QCOMPARE(int(event.type()), 1123);
        // sendEvent() handles the event before it returns and leaves ownership with the caller, so
        // a stack event and a captured local are enough.
        event.delivery = [&]() { ran = true; };
        QVERIFY(QCoreApplication::sendEvent(proxy, &event));
        QVERIFY(ran);
        // An event of another type must be left unhandled, which sendEvent() reports as false.
        QEvent other(QEvent::None);
        QVERIFY(!QCoreApplication::sendEvent(proxy, &other));
    }

    // A finished thread's proxy object goes; each deferred drops the thread's
    // record, whose callbacks go with the thread object.
    void finishedThreadIsForgotten()
    {
        // Each callback holds a copy, so the use count tells whether any callback still exists.
        auto sentinel = std::make_shared<int>(0);
        Deferred<int> d;
        int runs = 0;
        auto worker = std::make_unique<Worker>();
        QThread *t = &worker->thread;
        worker->run([&, sentinel]() {
            d.done([&runs, sentinel](int) { ++runs; });
            // A direct callback needs no event loop of the worker and could still run on the
            // settling thread, but it has to go with its thread just the same.
            d.progress([&runs, sentinel](int) { ++runs; }, Qt::DirectConnection);
        });
        QVERIFY(hasProxy(t));
        QVERIFY(DeferredAccess::hasRecordFor(d, t));

        worker->stop();
        QVERIFY(!hasProxy(t));
        QVERIFY(!DeferredAccess::hasRecordFor(d, t));
        QVERIFY(sentinel.use_count() > 1); // held until the thread object goes

        // Neither kind may run now: the record was dropped when the thread finished, although the
        // callbacks themselves still exist.
        d.notify(1);
        d.resolve(2);
        QCOMPARE(runs, 0);

        worker.reset();
        // Only the test's own copy is left, so destroying the thread object released both
        // callbacks.
        QCOMPARE(sentinel.use_count(), 1L);
    }

    // A thread started again after it finished gets a new proxy object.
    void restartedThread()
    {
        Worker worker;
        std::atomic<int> runs{0};
        // The QThread object, and with it the map key, is the same in both rounds. A stale entry
        // from round 0 would make the second round post to a proxy that is gone.
        for (int round = 0; round < 2; ++round) {
            if (round == 1)
                worker.thread.start();
            Deferred<int> d;
            worker.run([&]() { d.done([&runs](int) { ++runs; }); });
            QVERIFY(hasProxy(&worker.thread));
            d.resolve(1);
            // The counter runs on across rounds: 1 after the first, 2 after the second.
            QTRY_COMPARE_WITH_TIMEOUT(runs.load(), round + 1, 10000);
            worker.stop();
            QVERIFY(!hasProxy(&worker.thread));
        }
    }

    // Settlements on one thread while registering threads end: nothing is
    // delivered twice, and a thread's callbacks (direct ones too) go with it
    // when it ends first.
    void settlementRacesThreadEnd()
    {
        // The outcome depends on timing, so the race is repeated to meet different interleavings.
        for (int round = 0; round < 50; ++round) {
            std::atomic<int> direct{0}, posted{0};
            Deferred<int> d;
            auto worker = std::make_unique<Worker>();
            worker->run([&]() {
                d.done([&posted](int) { ++posted; });
                d.done([&direct](int) { ++direct; }, Qt::DirectConnection);
                d.progress([&posted](int) { ++posted; });
            });
            // The thread captures its own copy of d, a second handle to the same state.
            std::unique_ptr<QThread> settler(QThread::create([d]() {
                d.notify(0);
                d.resolve(1);
            }));
            settler->start();
            // Runs alongside the settler: deliveries may come before, during or after the removal
            // of the worker's record.
            worker->stop();
            QVERIFY(settler->wait(10000));
            worker.reset();
            // Zero is valid when the worker ended first. The upper limits are one direct run, and
            // two posted ones: one for done and one for progress.
            QVERIFY(direct.load() <= 1);
            QVERIFY(posted.load() <= 2);
        }
    }

    // A deferred whose last holder is a delivery posted to a busy thread.
    void postedDeliveryKeepsStateAlive()
    {
        Worker worker;
        QSemaphore entered, release;
        // If a check fails and returns early, this frees the worker, which would otherwise stay
        // blocked in acquire() and could not finish. Declared after worker, it acts before the
        // worker is destroyed.
        auto unblock = qScopeGuard([&]() { release.release(); });
        auto sentinel = std::make_shared<int>(0);
        std::atomic<int> runs{0};
        {
            // The block drops the test's only handle while the delivery is still waiting behind
            // the blocked job.
            Deferred<QString> d;
            worker.run([&, sentinel]() {
                d.done([&runs, sentinel](QString v) { runs += v == "late"; });
            });
            worker.post([&]() {
                entered.release();
                release.acquire();
            });
            entered.acquire(); // the worker is busy now
            d.resolve("late");
        }
        QVERIFY(sentinel.use_count() > 1);
        QCOMPARE(runs.load(), 0);
        // Only now can the worker return to its event loop and take up the posted callback.
        release.release();
        // The release has been done by hand, so the guard must not do it again.
        unblock.dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(runs.load(), 1, 10000);
        // Polled as well, because the worker lets go of the callback a moment after raising the
        // counter.
        QTRY_COMPARE_WITH_TIMEOUT(sentinel.use_count(), 1L, 10000);
    }

    // A registration from another thread while a resolve runs its
    // callbacks waits until the resolve has returned, then runs at once.
    void registrationWaitsForResolve()
    {
        Worker worker;
        Deferred<int> d;
        // "registering" is released just before the worker calls done(), "registered" just after
        // it returns. Between the two, the worker is inside the registration.
        QSemaphore registering, registered;
        std::atomic<int> seen{0};
        // Registered and resolved on the same thread, so this runs inside resolve() and keeps it
        // from returning while the worker tries to register.
        d.done([&](int) {
            worker.post([&]() {
                registering.release();
                d.done([&](int v) { seen = v; });
                registered.release();
            });
            QVERIFY(registering.tryAcquire(1, 10000));
            // The worker is on its way into the registration: it must not get through.
            QVERIFY(!registered.tryAcquire(1, 100));
        });
        d.resolve(5);
        // done() runs the callback at once on the settled deferred, so seen has been written
        // before this semaphore is released.
        QVERIFY(registered.tryAcquire(1, 10000));
        QCOMPARE(seen.load(), 5);
    }

    // Registrations racing with settlement from several threads: every
    // callback runs exactly once, on its own thread.
    void registrationRacesSettlement()
    {
        constexpr int threads = 4;
        constexpr int deferreds = 2000;
        std::vector<Deferred<int>> items(deferreds);
        std::vector<std::unique_ptr<Worker>> workers;
        std::atomic<int> runs{0}, wrongThread{0};
        QSemaphore started;
        for (int w = 0; w < threads; ++w) {
            workers.push_back(std::make_unique<Worker>());
            QThread *self = &workers.back()->thread;
            // post() rather than run(), so that the workers register in parallel instead of one
            // after another.
            workers.back()->post([&, self]() {
                started.release();
                for (int i = 0; i < deferreds; ++i) {
                    items[i].done([&runs, &wrongThread, self, i](int v) {
                        // Counts a run only if it brings the value of its own deferred: item 7
                        // must deliver 7.
                        runs += v == i;
                        wrongThread += QThread::currentThread() != self;
                    });
                    // No item is rejected, so any run of this callback is an error and spoils the
                    // zero expected at the end.
                    DeferredAccess::failZero(items[i], [&wrongThread]() { ++wrongThread; });
                }
            });
        }
        // Waits until every worker has begun, so that the resolves overlap with the registrations.
        // Some callbacks are then kept and posted, others run at once inside done().
        started.acquire(threads);
        for (int i = 0; i < deferreds; ++i)
            items[i].resolve(i);
        // 4 threads times 2000 deferreds make 8000 runs.
        QTRY_COMPARE_WITH_TIMEOUT(runs.load(), threads * deferreds, 10000);
        // Flushes each worker's queue, so that a callback delivered twice would push the count
        // past 8000 before the exact comparison.
        for (auto &w : workers)
            w->run([]() { QCoreApplication::sendPostedEvents(); });
        QCOMPARE(runs.load(), threads * deferreds);
        QCOMPARE(wrongThread.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDeferredThreads)
#include "tst_deferredthreads.moc"
