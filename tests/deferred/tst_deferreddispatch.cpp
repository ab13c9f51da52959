// Running callbacks on one thread: order, nesting inside callbacks, copies of
// the values, and lifetime of the shared state.
#include "DeferredAccess.h"
#include "MessageLog.h"

#include <QtTest>

#include <memory>

class TestDeferredDispatch : public QObject
{
    Q_OBJECT

private slots:
    // Value-taking callbacks before zero-argument ones, each list in
    // registration order; rejectZero reaches only the zero-argument ones.
    void orderWithinThread_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("resolve") << "resolve" << QStringList{"done1", "done2", "doneZero1", "doneZero2"};
        QTest::newRow("reject") << "reject" << QStringList{"fail1", "fail2", "failZero1", "failZero2"};
        QTest::newRow("rejectZero") << "rejectZero" << QStringList{"failZero1", "failZero2"};
    }

    void orderWithinThread()
    {
        QFETCH(QString, op);
        QFETCH(QStringList, order);
        Deferred<> d; // done and doneZero take no arguments here, yet stay apart
        QStringList got;
        auto add = [&](QString s) { return [&got, s]() { got << s; }; };
        DeferredAccess::doneZero(d, add("doneZero1"));
        DeferredAccess::failZero(d, add("failZero1"));
        d.done(add("done1")).fail(add("fail1"));
        DeferredAccess::doneZero(d, add("doneZero2"));
        DeferredAccess::failZero(d, add("failZero2"));
        d.done(add("done2")).fail(add("fail2"));
        if (op == "resolve")
            d.resolve();
        else if (op == "reject")
            d.reject();
        else
            d.rejectZero();
        QCOMPARE(got, order);
    }

    // A callback that changes its argument changes nothing for the others.
    void eachCallbackGetsItsOwnValues()
    {
        Deferred<QStringList> d;
        QList<QStringList> seen;
        auto change = [&](QStringList v) {
            seen << v;
            v << "changed";
        };
        d.done(change).done(change);
        d.progress(change).progress(change);
        d.notify({"step"});
        d.resolve({"value"});
        d.done(change);
        QCOMPARE(seen, (QList<QStringList>{{"step"}, {"step"}, {"value"}, {"value"}, {"value"}}));
    }

    // A resolve nested in a callback only warns; the walk goes on, and a
    // callback registered from inside runs at once, in place.
    void resolveInsideCallback()
    {
        MessageLog log;
        Deferred<int> d;
        QStringList order;
        d.done([&](int v) { order << QString("first:%1").arg(v); });
        d.done([&](int) {
            order << "second";
            d.resolve(99);
            d.reject(99);
            d.done([&](int v) { order << QString("nested:%1").arg(v); });
        });
        d.done([&](int v) { order << QString("third:%1").arg(v); });
        d.resolve(1);
        QCOMPARE(order, (QStringList{"first:1", "second", "nested:1", "third:1"}));
        QCOMPARE(log.warnings(), (QStringList{kCannotResolve, kCannotReject}));
    }

    // A callback may settle other deferreds, whose callbacks run nested.
    void settleOtherDeferredInsideCallback()
    {
        Deferred<int> a, b;
        QStringList order;
        a.done([&](int v) {
            order << "a1";
            b.resolve(v + 1);
            order << "a1 end";
        });
        a.done([&](int) { order << "a2"; });
        b.done([&](int v) {
            order << QString("b:%1").arg(v);
            a.done([&](int) { order << "a late"; });
        });
        a.resolve(1);
        QCOMPARE(order, (QStringList{"a1", "b:2", "a late", "a1 end", "a2"}));
    }

    // A callback that drops the last handle its owner held: the state lives
    // on until the settling call returns, and the other callbacks still run.
    void callbackReleasesLastHandle()
    {
        for (const char *op : {"resolve", "reject", "notify"}) {
            auto *d = new Deferred<int>;
            auto sentinel = std::make_shared<int>(0);
            QStringList order;
            auto release = [&](int) {
                order << "release";
                delete d;
                d = nullptr;
            };
            auto after = [&order](std::shared_ptr<int> held) {
                return [&order, held](int v) { order << QString("after:%1").arg(v); };
            };
            d->done(release).done(after(sentinel)).fail(release).fail(after(sentinel));
            d->progress(release).progress(after(sentinel));
            Deferred<int> keep = *d; // the caller's handle, dropped below
            const QByteArray which(op);
            Deferred<int> settling = keep;
            keep = Deferred<int>();
            if (which == "resolve")
                settling.resolve(5);
            else if (which == "reject")
                settling.reject(5);
            else
                settling.notify(5);
            QCOMPARE(order, (QStringList{"release", "after:5"}));
            QVERIFY(sentinel.use_count() > 1);
            settling = Deferred<int>();
            QCOMPARE(sentinel.use_count(), 1L);
        }
    }

    // Releasing every handle of a pending deferred destroys its callbacks
    // unrun, and releases the handles they captured.
    void droppedPendingDeferredRunsNothing()
    {
        MessageLog log;
        auto sentinel = std::make_shared<int>(0);
        int runs = 0;
        Deferred<int> other;
        {
            Deferred<int> d;
            auto count = [&runs, sentinel](int) { ++runs; };
            d.done(count).fail(count).progress(count);
            other.done([d](int) {}); // other keeps d alive
        }
        QVERIFY(sentinel.use_count() > 1);
        other = Deferred<int>(); // the last holder of d goes with other's callbacks
        QCOMPARE(sentinel.use_count(), 1L);
        QCOMPARE(runs, 0);
        QVERIFY(log.warnings().isEmpty());
    }

    void settlingEmptiesLists()
    {
        auto sentinel = std::make_shared<int>(0);
        auto hold = [sentinel](int) {};
        const long base = sentinel.use_count();
        Deferred<int> d;
        d.done(hold).fail(hold);
        DeferredAccess::doneZero(d, [sentinel]() {});
        DeferredAccess::failZero(d, [sentinel]() {});
        QCOMPARE(sentinel.use_count(), base + 4);
        d.resolve(1);
        QCOMPARE(sentinel.use_count(), base);

        // rejectZero leaves done and fail callbacks where they are.
        Deferred<int> z;
        z.done(hold).fail(hold);
        DeferredAccess::doneZero(z, [sentinel]() {});
        z.rejectZero();
        QCOMPARE(sentinel.use_count(), base + 2);
    }

    void progressNotifications()
    {
        Deferred<int> d;
        QStringList got;
        d.notify(0); // nobody listens yet, and it is not replayed
        d.progress([&](int v) { got << QString("a:%1").arg(v); });
        d.progress([&](int v) { got << QString("b:%1").arg(v); }, Qt::DirectConnection);
        d.notify(1);
        d.notify(2);
        QCOMPARE(got, (QStringList{"a:1", "b:1", "a:2", "b:2"}));
        got.clear();
        d.progress([&](int v) { got << QString("late:%1").arg(v); }, Qt::DirectConnection);
        QCOMPARE(got, QStringList{});
    }

    // A progress callback that settles the deferred does not cut the running
    // notification short; later ones are refused.
    void progressCallbackSettles()
    {
        MessageLog log;
        Deferred<int> d;
        QStringList got;
        d.progress([&](int v) {
            got << QString("settle:%1").arg(v);
            d.resolve(v);
        });
        d.progress([&](int v) { got << QString("next:%1").arg(v); });
        d.done([&](int v) { got << QString("done:%1").arg(v); });
        d.notify(3);
        d.notify(4);
        QCOMPARE(got, (QStringList{"settle:3", "done:3", "next:3"}));
        QCOMPARE(log.warnings(), QStringList{kCannotNotify});
    }

    // A progress callback that registers another one: the new one gets the
    // same notification; a nested notify runs through the lists at once.
    void progressRegisteredDuringNotify()
    {
        Deferred<int> d;
        QStringList got;
        bool added = false;
        d.progress([&](int v) {
            got << QString("first:%1").arg(v);
            if (!added) {
                added = true;
                d.progress([&](int w) { got << QString("added:%1").arg(w); });
                d.notify(v + 10);
            }
        });
        d.notify(1);
        QCOMPARE(got, (QStringList{"first:1", "first:11", "added:11", "added:1"}));
    }

    // Queued progress deliveries carry the values of their own notification.
    void queuedProgressKeepsItsValues()
    {
        Deferred<int> d;
        QList<int> got;
        d.progress([&](int v) { got << v; }, Qt::QueuedConnection);
        d.done([&](int v) { got << -v; }, Qt::QueuedConnection);
        d.notify(1);
        d.notify(2);
        d.resolve(3);
        QVERIFY(got.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(got, (QList<int>{1, 2, -3}), 10000);
    }
};

QTEST_GUILESS_MAIN(TestDeferredDispatch)
#include "tst_deferreddispatch.moc"
