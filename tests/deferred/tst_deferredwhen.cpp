// Joining deferreds with when.
#include "DeferredAccess.h"
#include "MessageLog.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Applies steps such as "r0" (resolve input 0), "j1" (reject input 1 with a
// value), "z2" (reject input 2 without values).
void play(const QList<Deferred<QString>> &inputs, const QString &step)
{
    // The digits after the letter are the index: "j1" takes input 1. Handles share their state
    // with their copies, so a step played on this list also settles the copies a join was given.
    const Deferred<QString> &d = inputs.at(step.mid(1).toInt());
    switch (step.at(0).toLatin1()) {
    case 'r': d.resolve("ok"); break;
    case 'j': d.reject("error"); break;
    case 'z': d.rejectZero(); break;
    }
}

} // namespace

// The tests settle the inputs themselves and record when the joined deferred's callbacks run.
// Except in the thread test no event loop runs, so those callbacks must come during the settling
// call, or at registration if the join is already settled.
class TestDeferredWhen : public QObject
{
    Q_OBJECT

private slots:
    // Each log entry names the step after which the joined deferred's
    // callback ran; "-" means at once, when it was registered.
    void join_data()
    {
        QTest::addColumn<int>("inputs");
        QTest::addColumn<QList<int>>("indices"); // inputs of the join, by index
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("log");

        const QList<int> three{0, 1, 2};
        // Only the last missing resolve completes the join, whatever the order of the inputs:
        // after r2 and r0 nothing is logged, and r1 brings both entries.
        QTest::newRow("all resolve") << 3 << three << QStringList{} << QStringList{"r2", "r0", "r1"}
                                     << QStringList{"r1:done", "r1:doneZero"};
        QTest::newRow("one rejects") << 3 << three << QStringList{} << QStringList{"r0", "j1", "r2"}
                                     << QStringList{"j1:fail", "j1:failZero"};
        QTest::newRow("one rejects without values")
            << 3 << three << QStringList{} << QStringList{"r0", "z1", "r2"} << QStringList{"z1:fail", "z1:failZero"};
        // The first rejection decides: j0 settles the join, and the later z2 and r1 must add no
        // entry.
        QTest::newRow("two reject") << 3 << three << QStringList{} << QStringList{"j0", "z2", "r1"}
                                    << QStringList{"j0:fail", "j0:failZero"};
        QTest::newRow("empty") << 0 << QList<int>{} << QStringList{} << QStringList{}
                               << QStringList{"-:done", "-:doneZero"};
        // Both entries of the join are input 0, so the one step r0 has to satisfy both; a join
        // left waiting for a second resolve would log nothing.
        QTest::newRow("same deferred twice") << 1 << QList<int>{0, 0} << QStringList{} << QStringList{"r0"}
                                             << QStringList{"r0:done", "r0:doneZero"};
        QTest::newRow("same deferred twice, rejected")
            << 1 << QList<int>{0, 0} << QStringList{} << QStringList{"j0"} << QStringList{"j0:fail", "j0:failZero"};
        QTest::newRow("all resolved before") << 2 << QList<int>{0, 1} << QStringList{"r0", "r1"} << QStringList{}
                                             << QStringList{"-:done", "-:doneZero"};
        QTest::newRow("first rejected before") << 3 << three << QStringList{"j0"} << QStringList{"r1", "r2"}
                                               << QStringList{"-:fail", "-:failZero"};
        QTest::newRow("one never settles") << 2 << QList<int>{0, 1} << QStringList{} << QStringList{"r0"}
                                           << QStringList{};
    }

    void join()
    {
        QFETCH(int, inputs);
        QFETCH(QList<int>, indices);
        QFETCH(QStringList, before);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, log);

        MessageLog warnings;
        QList<Deferred<QString>> deferreds;
        for (int i = 0; i < inputs; ++i)
            deferreds << Deferred<QString>();
        for (const QString &s : before)
            play(deferreds, s);

        QList<Deferred<QString>> joinedInputs;
        for (int i : indices)
            joinedInputs << deferreds.at(i);
        Deferred<> joined = Deferred<>::when(joinedInputs);

        // The callbacks capture step by reference and read it when they run, so an entry made
        // during registration gets "-". The loop below must set step before it plays it, or
        // entries would carry the previous step's name.
        QString step = "-";
        QStringList got;
        joined.done([&]() { got << step + ":done"; });
        joined.fail([&]() { got << step + ":fail"; });
        DeferredAccess::doneZero(joined, [&]() { got << step + ":doneZero"; });
        DeferredAccess::failZero(joined, [&]() { got << step + ":failZero"; });
        for (const QString &s : steps) {
            step = s;
            play(deferreds, s);
        }
        QCOMPARE(got, log);
        // An input that settles after the join is decided, such as z2 after j0, must not cause a
        // warning either.
        QVERIFY(warnings.warnings().isEmpty());
    }

    void twoArguments()
    {
        // Runs both settling orders, with inputs of different value lists: the first resolve must
        // leave done at 0, the second must bring it to 1.
        for (bool firstFirst : {true, false}) {
            Deferred<> a;
            Deferred<int> b;
            int done = 0;
            Deferred<>::when(a, b).done([&]() { ++done; });
            if (firstFirst)
                a.resolve();
            else
                b.resolve(1);
            QCOMPARE(done, 0);
            if (firstFirst)
                b.resolve(1);
            else
                a.resolve();
            QCOMPARE(done, 1);
        }
        Deferred<> a, b;
        int failed = 0;
        Deferred<>::when(a, b).fail([&]() { ++failed; });
        // This rejection already fails the join; the one of a that follows must not run the
        // callback again.
        b.rejectZero();
        a.reject();
        QCOMPARE(failed, 1);
    }

    void otherContainers()
    {
        std::vector<Deferred<int>> v(2);
        QVector<Deferred<>> q(2);
        int done = 0;
        // The joined handles are temporaries that are gone after these statements, yet their
        // callbacks must still run. Each join adds 1, hence the 2 at the end.
        Deferred<>::when(v).done([&]() { ++done; });
        Deferred<>::when(q).done([&]() { ++done; });
        v[0].resolve(1);
        v[1].resolve(2);
        q[1].resolve();
        q[0].resolve();
        QCOMPARE(done, 2);
    }

    // The joined result lives on while an input can still settle it, even
    // without a handle of its own, and ends with the last input that can.
    void joinedLifetime_data()
    {
        QTest::addColumn<QStringList>("before"); // steps before the join
        QTest::addColumn<QStringList>("after");  // steps once the joined handle is gone
        QTest::addColumn<int>("runs");           // of the joined result's callbacks

        QTest::newRow("resolved before") << QStringList{"r0", "r1"} << QStringList{} << 1;
        QTest::newRow("resolved after") << QStringList{} << QStringList{"r1", "r0"} << 1;
        QTest::newRow("half before") << QStringList{"r0"} << QStringList{"r1"} << 1;
        QTest::newRow("rejected after") << QStringList{} << QStringList{"j1", "r0"} << 1;
        QTest::newRow("rejected without values") << QStringList{"r1"} << QStringList{"z0"} << 1;
        QTest::newRow("never settled") << QStringList{} << QStringList{} << 0;
        QTest::newRow("one never settled") << QStringList{} << QStringList{"r0"} << 0;
    }

    void joinedLifetime()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, runs);

        // The two callbacks below each hold a copy, so the use count tells whether they still
        // exist: up to 3 while both do, 1 once both are destroyed.
        auto sentinel = std::make_shared<int>(0);
        int ran = 0;
        {
            QList<Deferred<QString>> inputs{Deferred<QString>(), Deferred<QString>()};
            for (const QString &step : before)
                play(inputs, step);
            {
                // This inner scope drops the only named handle of the join before the remaining
                // steps are played, so from then on just the inputs can keep it alive.
                Deferred<> joined = Deferred<>::when(inputs);
                joined.done([&ran, sentinel]() { ++ran; });
                joined.fail([&ran, sentinel]() { ++ran; });
            }
            for (const QString &step : after)
                play(inputs, step);
            QCOMPARE(ran, runs);
        }
        // Checked after the inputs are gone as well. In the rows where an input never settles no
        // callback ran, yet the callbacks must have been released with the inputs; a reference
        // cycle would keep the count above 1.
        QCOMPARE(sentinel.use_count(), 1L);
    }

    // A join whose inputs are settled on another thread still counts on the
    // thread that joined them.
    void inputsSettledElsewhere()
    {
        QList<Deferred<QString>> inputs{Deferred<QString>(), Deferred<QString>()};
        Deferred<> joined = Deferred<>::when(inputs);
        QThread *ranOn = nullptr;
        joined.done([&]() { ranOn = QThread::currentThread(); });
        // The lambda takes its own copy of the list, whose handles still refer to the joined
        // inputs.
        QThread *settler = QThread::create([inputs]() {
            for (const auto &d : inputs)
                d.resolve("ok");
        });
        settler->start();
        // Both inputs are settled once the thread has finished, and only a finished thread may be
        // deleted. No events are handled here during the wait; the check below processes them,
        // which lets the callback arrive on this thread.
        QVERIFY(settler->wait(10000));
        delete settler;
        QTRY_COMPARE_WITH_TIMEOUT(ranOn, QThread::currentThread(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestDeferredWhen)
#include "tst_deferredwhen.moc"
