// Chaining a step after a deferred with thenAlias.
#include "DeferredAccess.h"
#include "MessageLog.h"

#include <QtTest>

namespace {

// Says how and when the source settles: names ending in Before mean before thenAlias() is called,
// the others after callbacks are registered on the chained deferred.
enum class Source { Resolve, Reject, RejectZero, NotifyResolve, ResolvedBefore, RejectedBefore, RejectedZeroBefore };
// The same for the deferred that the step returns: Before means inside the step, the others once
// the source has been dealt with. Pending is never settled.
enum class Inner { Resolve, Reject, RejectZero, NotifyNotifyResolve, ResolvedBefore, RejectedBefore, RejectedZeroBefore, Pending };

// Registers every kind of callback on a chained deferred and logs what runs.
template<class... T>
void watch(const Deferred<T...> &d, QStringList *log)
{
    auto text = [](const auto &...v) {
        QStringList parts;
        (parts << ... << QVariant::fromValue(v).toString());
        return parts.join(',');
    };
    // On a deferred already settled these run as they are registered, so registering the
    // value-taking ones first gives the log the same order as on a pending one: "done:7", then
    // "doneZero".
    d.done([log, text](T... v) { *log << "done:" + text(v...); });
    d.fail([log, text](T... v) { *log << "fail:" + text(v...); });
    d.progress([log, text](T... v) { *log << "progress:" + text(v...); });
    DeferredAccess::failZero(d, [log]() { *log << "failZero"; });
    DeferredAccess::doneZero(d, [log]() { *log << "doneZero"; });
}

} // namespace

Q_DECLARE_METATYPE(Source)
Q_DECLARE_METATYPE(Inner)

class TestDeferredChain : public QObject
{
    Q_OBJECT

private slots:
    // source outcome x inner outcome -> what the chained deferred does.
    void chaining_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<Inner>("inner");
        QTest::addColumn<bool>("stepRuns");
        // State right after thenAlias() returns. It is non-zero only if nothing is left to wait
        // for: the source failed before, or it resolved before and the step returned a settled
        // deferred.
        QTest::addColumn<int>("stateAtReturn");
        QTest::addColumn<QStringList>("log");

        const QStringList done{"done:7", "doneZero"};
        const QStringList failed{"fail:9", "failZero"};
        const QStringList failedZero{"failZero"};

        QTest::newRow("resolve/resolve") << Source::Resolve << Inner::Resolve << true << 0 << done;
        QTest::newRow("resolve/reject") << Source::Resolve << Inner::Reject << true << 0 << failed;
        QTest::newRow("resolve/rejectZero") << Source::Resolve << Inner::RejectZero << true << 0 << failedZero;
        QTest::newRow("resolve/notify") << Source::Resolve << Inner::NotifyNotifyResolve << true << 0
                                        << QStringList{"progress:1", "progress:2", "done:7", "doneZero"};
        QTest::newRow("resolve/pending") << Source::Resolve << Inner::Pending << true << 0 << QStringList{};
        QTest::newRow("resolve/innerResolvedBefore") << Source::Resolve << Inner::ResolvedBefore << true << 0 << done;
        QTest::newRow("resolve/innerRejectedBefore") << Source::Resolve << Inner::RejectedBefore << true << 0 << failed;
        QTest::newRow("resolve/innerRejectedZeroBefore")
            << Source::Resolve << Inner::RejectedZeroBefore << true << 0 << failedZero;
        // The source's progress "1" is not passed on, so the log has only the result.
        QTest::newRow("sourceNotifies") << Source::NotifyResolve << Inner::Resolve << true << 0 << done;
        // A failed source skips the step and rejects the chained deferred without values: the
        // reason "no" stays with the source, and only failZero fires.
        QTest::newRow("reject") << Source::Reject << Inner::Resolve << false << 0 << failedZero;
        QTest::newRow("rejectZero") << Source::RejectZero << Inner::Resolve << false << 0 << failedZero;
        QTest::newRow("resolvedBefore/resolve") << Source::ResolvedBefore << Inner::Resolve << true << 0 << done;
        QTest::newRow("resolvedBefore/innerResolvedBefore")
            << Source::ResolvedBefore << Inner::ResolvedBefore << true << 1 << done;
        QTest::newRow("resolvedBefore/innerRejectedBefore")
            << Source::ResolvedBefore << Inner::RejectedBefore << true << 2 << failed;
        QTest::newRow("resolvedBefore/innerRejectedZeroBefore")
            << Source::ResolvedBefore << Inner::RejectedZeroBefore << true << 2 << failedZero;
        QTest::newRow("rejectedBefore") << Source::RejectedBefore << Inner::Resolve << false << 2 << failedZero;
        QTest::newRow("rejectedZeroBefore") << Source::RejectedZeroBefore << Inner::Resolve << false << 2 << failedZero;
    }

    void chaining()
    {
        QFETCH(Source, source);
        QFETCH(Inner, inner);
        QFETCH(bool, stepRuns);
        QFETCH(int, stateAtReturn);
        QFETCH(QStringList, log);

        MessageLog warnings;
        Deferred<QString> a;
        switch (source) {
        case Source::ResolvedBefore: a.resolve("go"); break;
        case Source::RejectedBefore: a.reject("no"); break;
        case Source::RejectedZeroBefore: a.rejectZero(); break;
        default: break;
        }

        QStringList steps;
        // Deferred handles share their state, so the copy that the step returns can be settled
        // later through this one.
        Deferred<int> innerHandle;
        Deferred<int> chained = a.thenAlias([&](QString v) {
            steps << v;
            switch (inner) {
            case Inner::ResolvedBefore: innerHandle.resolve(7); break;
            case Inner::RejectedBefore: innerHandle.reject(9); break;
            case Inner::RejectedZeroBefore: innerHandle.rejectZero(); break;
            default: break;
            }
            return innerHandle;
        });
        QCOMPARE(DeferredAccess::state(chained), stateAtReturn);
        QStringList got;
        watch(chained, &got);

        switch (source) {
        case Source::Resolve: a.resolve("go"); break;
        case Source::NotifyResolve: a.notify("1"); a.resolve("go"); break;
        case Source::Reject: a.reject("no"); break;
        case Source::RejectZero: a.rejectZero(); break;
        default: break;
        }
        QCOMPARE(steps, stepRuns ? QStringList{"go"} : QStringList{});
        // In the rows with a failed source this still resolves innerHandle with 7. As the step
        // never returned it, nothing of that reaches the log.
        switch (inner) {
        case Inner::Resolve: innerHandle.resolve(7); break;
        case Inner::Reject: innerHandle.reject(9); break;
        case Inner::RejectZero: innerHandle.rejectZero(); break;
        case Inner::NotifyNotifyResolve: innerHandle.notify(1); innerHandle.notify(2); innerHandle.resolve(7); break;
        default: break;
        }
        QCOMPARE(got, log);
        QVERIFY(warnings.warnings().isEmpty());
        // A failure without values never reaches a later value-taking fail.
        QStringList late;
        // A fail registered this late gets the stored 9 at once, but after a rejection without
        // values there is nothing to hand it.
        chained.fail([&](int v) { late << QString::number(v); });
        QCOMPARE(late, log.contains("fail:9") ? QStringList{"9"} : QStringList{});
    }

    // a.fail(f1), n = a.thenAlias(g), n.fail(f3): each failure is handled
    // once, by the callback registered right after its step.
    void failureHandledByItsOwnStep()
    {
        // With a failed source f1 gets the text and n hears only a failure without values, so f3
        // stays empty. With a failed step it is the other way round: f3 gets "card jammed" and f1
        // nothing. The failZero on n fires in both cases.
        for (bool sourceFails : {true, false}) {
            Deferred<QString> a;
            QStringList f1, f3, f3zero;
            a.fail([&](QString v) { f1 << v; });
            Deferred<QString> g;
            Deferred<QString> n = a.thenAlias([&](QString) { return g; });
            n.fail([&](QString v) { f3 << v; });
            DeferredAccess::failZero(n, [&]() { f3zero << "()"; });
            if (sourceFails) {
                a.reject("reader offline");
            } else {
                a.resolve("ok");
                g.reject("card jammed");
            }
            QCOMPARE(f1, sourceFails ? QStringList{"reader offline"} : QStringList{});
            QCOMPARE(f3, sourceFails ? QStringList{} : QStringList{"card jammed"});
            QCOMPARE(f3zero, QStringList{"()"});
        }
    }

    // The step runs among the source's callbacks of its thread: after the
    // value-taking ones registered before it, before the zero-argument ones.
    void stepRunsInRegistrationOrder()
    {
        Deferred<> a;
        QStringList order;
        // Registered first but expected last, behind both done callbacks and the step.
        DeferredAccess::doneZero(a, [&]() { order << "zero"; });
        a.done([&]() { order << "before"; });
        a.thenAlias([&]() {
            order << "step";
            Deferred<> inner;
            inner.resolve();
            return inner;
        });
        a.done([&]() { order << "after"; });
        a.resolve();
        QCOMPARE(order, (QStringList{"before", "step", "after", "zero"}));
    }

    void threeStepChain()
    {
        Deferred<int> start;
        // Three separate constructions are needed, since copies of one handle would share one
        // state.
        QList<Deferred<int>> inners{Deferred<int>(), Deferred<int>(), Deferred<int>()};
        auto step = [&](int k) {
            return [&, k](int v) {
                // This goes out before the inner deferred is returned and linked to the chain, so
                // nobody hears it: the last step's 3 * 10 = 30 is missing from the log, while the
                // later notify(4) arrives.
                inners[k].notify(v * 10);
                return inners[k];
            };
        };
        QStringList log;
        Deferred<int> end = start.thenAlias(step(0)).thenAlias(step(1)).thenAlias(step(2));
        watch(end, &log);
        // Each resolve starts just the next step: 1 goes to step 0, 2 to step 1, 3 to step 2, and
        // end stays pending until inners[2] settles.
        start.resolve(1);
        inners[0].resolve(2);
        inners[1].resolve(3);
        QCOMPARE(log, QStringList{});
        inners[2].notify(4); // only the last step's progress reaches the end
        inners[2].resolve(5);
        QCOMPARE(log, (QStringList{"progress:4", "done:5", "doneZero"}));
    }

    // The connection type given applies to the two registrations on the source.
    void queuedStepRunsFromEventLoop()
    {
        Deferred<int> a;
        bool stepRan = false;
        Deferred<int> n = a.thenAlias(
            [&](int v) {
                stepRan = true;
                Deferred<int> inner;
                inner.resolve(v + 1);
                return inner;
            },
            Qt::QueuedConnection);
        QList<int> got;
        n.done([&](int v) { got << v; });
        a.resolve(1);
        // resolve() has only queued the step. It runs once the check below lets the event loop
        // work, and the 1 comes out as 1 + 1 = 2.
        QVERIFY(!stepRan);
        QTRY_COMPARE_WITH_TIMEOUT(got, QList<int>{2}, 10000);
    }

    // The holder of a chained deferred can settle it before the chain does. The step still runs
    // after that, but the inner result 2 is refused with a warning and the 1 stands.
    void chainedSettledByItsHolder()
    {
        Deferred<int> a, inner;
        Deferred<int> n = a.thenAlias([&](int) { return inner; });
        QList<int> got;
        n.done([&](int v) { got << v; });
        n.resolve(1);
        a.resolve(0);
        // Collecting starts only here, so the one expected warning comes from inner.resolve() and
        // not from the calls above.
        MessageLog log;
        inner.resolve(2);
        QCOMPARE(log.warnings(), QStringList{kCannotResolve});
        QCOMPARE(got, QList<int>{1});
    }

    // Callbacks of a pending chain hold the chained deferred; dropping the
    // source releases everything without running anything.
    void droppedChainReleasesCallbacks()
    {
        // Both lambdas hold a copy of this pointer. A use count back at 1 after the block shows
        // that both were destroyed along with the deferreds.
        auto sentinel = std::make_shared<int>(0);
        int runs = 0;
        {
            Deferred<int> a;
            Deferred<int> n = a.thenAlias([sentinel](int v) {
                Deferred<int> inner;
                inner.resolve(v);
                return inner;
            });
            n.done([&runs, sentinel](int) { ++runs; });
        }
        QCOMPARE(sentinel.use_count(), 1L);
        QCOMPARE(runs, 0);
    }
};

// The main() made here creates a QCoreApplication and no GUI; the queued test needs the
// application object for its events to be delivered.
QTEST_GUILESS_MAIN(TestDeferredChain)
#include "tst_deferredchain.moc"
