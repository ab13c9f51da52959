// What a registration does in each state of a deferred, and what a second
// settlement does to the first.
#include "DeferredAccess.h"
#include "MessageLog.h"

#include <QtTest>

namespace {

// The tables here drive one Deferred<QString> through operations (Op) and registrations (Kind),
// and compare what the callbacks append to a string list. apply() and registerCallback() turn
// table entries into calls, with fixed values such as "resolved", so that a row can name its
// expected output. The list is read once after the registration and again after a later operation,
// which tells a callback run at once from one that was kept. Further tests cover a repeated
// settlement, handles dropped during a call, and empty callbacks.
enum class Op { None, Resolve, Reject, RejectZero, Notify };
enum class Kind { Done, Fail, Progress, DoneZero, FailZero };

// The strings are the ones the tables expect. RejectZero passes no value, so a value-taking fail
// callback has nothing to receive and only the zero-argument kind reacts to it.
void apply(const Deferred<QString> &d, Op op)
{
    switch (op) {
    case Op::None: break;
    case Op::Resolve: d.resolve("resolved"); break;
    case Op::Reject: d.reject("rejected"); break;
    case Op::RejectZero: d.rejectZero(); break;
    case Op::Notify: d.notify("progress"); break;
    }
}

// The callbacks hold the bare pointer, so the list must live for as long as the deferred can still
// run them. A zero-argument run is recorded as "()", which keeps it distinct from a run that
// received a value.
void registerCallback(const Deferred<QString> &d, Kind kind, QStringList *calls,
                      Qt::ConnectionType type = Qt::AutoConnection)
{
    auto valued = [calls](QString v) { calls->append(v); };
    auto zero = [calls]() { calls->append("()"); };
    switch (kind) {
    case Kind::Done: d.done(valued, type); break;
    case Kind::Fail: d.fail(valued, type); break;
    case Kind::Progress: d.progress(valued, type); break;
    case Kind::DoneZero: DeferredAccess::doneZero(d, zero, type); break;
    case Kind::FailZero: DeferredAccess::failZero(d, zero, type); break;
    }
}

} // namespace

// The enums travel through QVariant in addColumn() and QFETCH, which needs them declared as
// metatypes. The macro specializes a Qt template and so has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Kind)

class TestDeferredStates : public QObject
{
    Q_OBJECT

private slots:
    // state x registration kind: does the callback run inside the
    // registration, and which later operation reaches it.
    void registration_data()
    {
        QTest::addColumn<Op>("before");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QStringList>("atOnce");
        QTest::addColumn<Op>("after");
        QTest::addColumn<QStringList>("later");

        const QStringList none;
        const QStringList zero{"()"};
        // "later" lists only the runs caused by "after"; those from the registration belong to
        // "atOnce" and are not repeated.
        struct Row { const char *name; Op before; Kind kind; QStringList atOnce; Op after; QStringList later; };
        // For "pending/done+resolve" the list is empty after the registration and {"resolved"}
        // after the resolve. For "notified/progress" both stay empty: a notification is not
        // replayed to a callback registered after it.
        const Row rows[] = {
            // Settled before the registration: runs at once or never.
            {"resolved/done", Op::Resolve, Kind::Done, {"resolved"}, Op::None, {}},
            {"resolved/doneZero", Op::Resolve, Kind::DoneZero, zero, Op::None, {}},
            {"resolved/fail", Op::Resolve, Kind::Fail, none, Op::None, {}},
            {"resolved/failZero", Op::Resolve, Kind::FailZero, none, Op::None, {}},
            {"resolved/progress", Op::Resolve, Kind::Progress, none, Op::Notify, {}},
            {"rejected/done", Op::Reject, Kind::Done, none, Op::None, {}},
            {"rejected/doneZero", Op::Reject, Kind::DoneZero, none, Op::None, {}},
            {"rejected/fail", Op::Reject, Kind::Fail, {"rejected"}, Op::None, {}},
            {"rejected/failZero", Op::Reject, Kind::FailZero, zero, Op::None, {}},
            {"rejected/progress", Op::Reject, Kind::Progress, none, Op::Notify, {}},
            {"rejectedZero/done", Op::RejectZero, Kind::Done, none, Op::None, {}},
            {"rejectedZero/doneZero", Op::RejectZero, Kind::DoneZero, none, Op::None, {}},
            {"rejectedZero/fail", Op::RejectZero, Kind::Fail, none, Op::None, {}},
            {"rejectedZero/failZero", Op::RejectZero, Kind::FailZero, zero, Op::None, {}},
            {"rejectedZero/progress", Op::RejectZero, Kind::Progress, none, Op::Notify, {}},
            {"notified/progress", Op::Notify, Kind::Progress, none, Op::None, {}},
            // Pending: kept, and reached only by its own outcome.
            {"pending/done+resolve", Op::None, Kind::Done, none, Op::Resolve, {"resolved"}},
            {"pending/done+reject", Op::None, Kind::Done, none, Op::Reject, {}},
            {"pending/done+rejectZero", Op::None, Kind::Done, none, Op::RejectZero, {}},
            {"pending/doneZero+resolve", Op::None, Kind::DoneZero, none, Op::Resolve, zero},
            {"pending/doneZero+reject", Op::None, Kind::DoneZero, none, Op::Reject, {}},
            {"pending/fail+reject", Op::None, Kind::Fail, none, Op::Reject, {"rejected"}},
            {"pending/fail+rejectZero", Op::None, Kind::Fail, none, Op::RejectZero, {}},
            {"pending/fail+resolve", Op::None, Kind::Fail, none, Op::Resolve, {}},
            {"pending/failZero+reject", Op::None, Kind::FailZero, none, Op::Reject, zero},
            {"pending/failZero+rejectZero", Op::None, Kind::FailZero, none, Op::RejectZero, zero},
            {"pending/failZero+resolve", Op::None, Kind::FailZero, none, Op::Resolve, {}},
            {"pending/progress+notify", Op::None, Kind::Progress, none, Op::Notify, {"progress"}},
            {"pending/progress+resolve", Op::None, Kind::Progress, none, Op::Resolve, {}},
        };
        for (const Row &r : rows)
            QTest::newRow(r.name) << r.before << r.kind << r.atOnce << r.after << r.later;
    }

    void registration()
    {
        QFETCH(Op, before);
        QFETCH(Kind, kind);
        QFETCH(QStringList, atOnce);
        QFETCH(Op, after);
        QFETCH(QStringList, later);

        // Every connection type runs at once on a settled deferred.
        for (Qt::ConnectionType type : {Qt::AutoConnection, Qt::DirectConnection, Qt::QueuedConnection}) {
            // Settling is final, so each connection type needs a fresh deferred.
            Deferred<QString> d;
            apply(d, before);
            QStringList calls;
            registerCallback(d, kind, &calls, type);
            // Compared before any event is sent, so a queued callback on a settled deferred must
            // also have run inside the registration.
            QCOMPARE(calls, atOnce);
            calls.clear();
            MessageLog log; // settling a settled deferred only warns here
            apply(d, after);
            // A queued callback on a pending deferred is only posted by the settlement. Sending
            // the posted events runs it now, without an event loop; the other two types have
            // already run inside apply().
            if (type == Qt::QueuedConnection)
                QCoreApplication::sendPostedEvents();
            QCOMPARE(calls, later);
        }
    }

    // The table pairs each of the three settlements with each of the four operations. The state is
    // 1 after a resolve and 2 after either kind of reject, and the second operation must leave it
    // so. reject and rejectZero share one warning text.
    void secondSettlement_data()
    {
        QTest::addColumn<Op>("first");
        QTest::addColumn<Op>("second");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("state");

        QTest::newRow("resolve/resolve") << Op::Resolve << Op::Resolve << kCannotResolve << 1;
        QTest::newRow("resolve/reject") << Op::Resolve << Op::Reject << kCannotReject << 1;
        QTest::newRow("resolve/rejectZero") << Op::Resolve << Op::RejectZero << kCannotReject << 1;
        QTest::newRow("resolve/notify") << Op::Resolve << Op::Notify << kCannotNotify << 1;
        QTest::newRow("reject/resolve") << Op::Reject << Op::Resolve << kCannotResolve << 2;
        QTest::newRow("reject/reject") << Op::Reject << Op::Reject << kCannotReject << 2;
        QTest::newRow("reject/rejectZero") << Op::Reject << Op::RejectZero << kCannotReject << 2;
        QTest::newRow("reject/notify") << Op::Reject << Op::Notify << kCannotNotify << 2;
        QTest::newRow("rejectZero/resolve") << Op::RejectZero << Op::Resolve << kCannotResolve << 2;
        QTest::newRow("rejectZero/reject") << Op::RejectZero << Op::Reject << kCannotReject << 2;
        QTest::newRow("rejectZero/rejectZero") << Op::RejectZero << Op::RejectZero << kCannotReject << 2;
        QTest::newRow("rejectZero/notify") << Op::RejectZero << Op::Notify << kCannotNotify << 2;
    }

    void secondSettlement()
    {
        QFETCH(Op, first);
        QFETCH(Op, second);
        QFETCH(QString, warning);
        QFETCH(int, state);

        Deferred<QString> d;
        QStringList calls;
        // One callback of each kind is registered while the deferred is pending, so a second
        // operation that reached any of them would lengthen the list.
        for (Kind k : {Kind::Done, Kind::Fail, Kind::Progress, Kind::DoneZero, Kind::FailZero})
            registerCallback(d, k, &calls);
        apply(d, first);
        // After a resolve this holds the value and "()", after a reject likewise, and after a
        // rejectZero just "()".
        const QStringList afterFirst = calls;

        // Created after the first settlement, so that the single warning expected below can come
        // only from the second operation.
        MessageLog log;
        // A second settlement with other values.
        switch (second) {
        // apply() is not used here: it would pass the first values again, and an overwritten
        // result would go unnoticed. With "other", the late registrations below would show it.
        case Op::Resolve: d.resolve("other"); break;
        case Op::Reject: d.reject("other"); break;
        case Op::RejectZero: d.rejectZero(); break;
        case Op::Notify: d.notify("other"); break;
        case Op::None: break;
        }
        QCOMPARE(log.warnings(), QStringList{warning});
        QCOMPARE(calls, afterFirst);
        QCOMPARE(DeferredAccess::state(d), state);

        // Late registrations still see the first outcome and its values.
        calls.clear();
        // For resolve followed by reject("other"), done must still deliver "resolved" and fail
        // must stay silent.
        registerCallback(d, Kind::Done, &calls);
        registerCallback(d, Kind::Fail, &calls);
        // After a rejectZero neither callback runs, even when the second operation was a reject
        // with a value: that value must not be stored.
        const QStringList expected = first == Op::Resolve  ? QStringList{"resolved"}
                                     : first == Op::Reject ? QStringList{"rejected"}
                                                           : QStringList{};
        QCOMPARE(calls, expected);
    }

    // Copies share one state: the callback goes in through one handle and the settlement through
    // the other. The inner block destroys a settled and a pending deferred while the log is still
    // listening, so a warning from their destruction would be caught as well.
    void pendingDeferredLogsNothing()
    {
        MessageLog log;
        {
            Deferred<QString> d;
            Deferred<QString> copy = d;
            QStringList calls;
            copy.done([&](QString v) { calls << v; });
            d.resolve("shared");
            QCOMPARE(calls, QStringList{"shared"});
            Deferred<QString> untouched;
        }
        QVERIFY(log.warnings().isEmpty());
    }

    // A callback may drop the last handle of the deferred that is calling it,
    // whether it runs inside its registration or inside the settlement: the
    // shared state outlives the call.
    void callbackDropsTheLastHandle_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Op>("settle");
        QTest::addColumn<bool>("settledFirst");

        const struct { const char *name; Kind kind; Op settle; } rows[] = {
            {"done", Kind::Done, Op::Resolve},
            {"fail", Kind::Fail, Op::Reject},
            {"doneZero", Kind::DoneZero, Op::Resolve},
            {"failZero after reject", Kind::FailZero, Op::Reject},
            {"failZero after rejectZero", Kind::FailZero, Op::RejectZero},
        };
        for (const auto &row : rows) {
            // Each row gives two cases, for example "done, in the registration" and "done, in the
            // settlement".
            QTest::addRow("%s, in the registration", row.name) << row.kind << row.settle << true;
            QTest::addRow("%s, in the settlement", row.name) << row.kind << row.settle << false;
        }
    }

    void callbackDropsTheLastHandle()
    {
        QFETCH(Kind, kind);
        QFETCH(Op, settle);
        QFETCH(bool, settledFirst);

        // The only handle to the state. Resetting it from a callback destroys the Deferred object
        // whose own member function is still on the call stack.
        auto holder = std::make_unique<Deferred<QString>>();
        QStringList calls;
        // The lambda holds references to the local variables, so it can empty the holder that it
        // is itself reached through.
        auto drop = [&](QString v) { calls << v; holder.reset(); };
        auto dropZero = [&]() { calls << "()"; holder.reset(); };
        if (settledFirst)
            apply(*holder, settle);
        switch (kind) {
        case Kind::Done: holder->done(drop); break;
        case Kind::Fail: holder->fail(drop); break;
        case Kind::DoneZero: DeferredAccess::doneZero(*holder, dropZero); break;
        case Kind::FailZero: DeferredAccess::failZero(*holder, dropZero); break;
        // No row uses Progress; the case only completes the switch.
        case Kind::Progress: break;
        }
        // When the deferred was settled first, the callback has already run and emptied the
        // holder, so dereferencing it here would be undefined.
        if (!settledFirst)
            apply(*holder, settle);
        // One entry shows that the callback ran exactly once, and the empty holder that it got as
        // far as the reset.
        QCOMPARE(calls.size(), 1);
        QVERIFY(!holder);
    }

    // There is nothing to compare: the test passes if no call invokes an empty callable, which
    // would throw or crash. The pending round covers callbacks at the settlement, the other rounds
    // those at the registration.
    void emptyCallbacksAreIgnored()
    {
        for (Op op : {Op::None, Op::Resolve, Op::Reject, Op::RejectZero}) {
            Deferred<int> d;
            // Deferred<> carries no value, so its callbacks take no arguments and are covered
            // separately.
            Deferred<> z;
            if (op == Op::Resolve) { d.resolve(1); z.resolve(); }
            if (op == Op::Reject) { d.reject(1); z.reject(); }
            if (op == Op::RejectZero) { d.rejectZero(); z.rejectZero(); }
            d.done({}).fail({}).progress({});
            z.done({}).fail({}).progress({});
            // Callables other than std::function: a null function pointer.
            void (*noFunction)(int) = nullptr;
            // A null pointer has to be recognized before it is wrapped in a lambda or similar,
            // since the wrapper itself would no longer be empty.
            void (*noZeroFunction)() = nullptr;
            d.done(noFunction).fail(noFunction).progress(noFunction);
            z.done(noZeroFunction).fail(noZeroFunction).progress(noZeroFunction);
            DeferredAccess::doneZero(d, {});
            DeferredAccess::failZero(d, {});
            // An empty function cannot supply the deferred to follow. The result is not examined;
            // the call and the later settlement just have to get through.
            Deferred<int> chained = d.thenAlias(std::function<Deferred<int>(int)>());
            // Keeps the expected warnings in the log: in the settled rounds all the operations
            // below come too late, and in the pending round the rejects do.
            MessageLog log;
            // notify has to precede resolve, because a settled deferred no longer notifies and the
            // progress path would go untested.
            d.notify(2);
            d.resolve(3);
            d.reject(3);
            z.notify();
            z.resolve();
            z.reject();
            QCoreApplication::sendPostedEvents();
        }
    }
};

// Creates a QCoreApplication without a GUI, which the posted events in these tests need.
QTEST_GUILESS_MAIN(TestDeferredStates)
#include "tst_deferredstates.moc"
