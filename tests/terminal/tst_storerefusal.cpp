// A store that refuses the record a passage would close with should the
// program end, at each state where that record is written, on both lanes and
// on real peers. Refused before the card moves (the entry lane's WaitCollect,
// the exit lane's CardProcess), no card moves: the passage ends in Error with
// the store named, the entry lane's written card stays on the reader for the
// next truck, the exit lane's card goes back to its driver unwritten. Refused
// once the card has moved, the passage goes on and closes with its own record.
// The refusal is told once per passage. Some cases go through a real SQLite
// store opened read-only.

#include "DatabaseConnection.h"
#include "EntryLane.h"
#include "ExitLane.h"
#include "LogCapture.h"
#include "OtherConnection.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <memory>

using Backend::Transaction;
using Place = CardMachineSimulator::Place;

namespace {

constexpr int Timeout = LaneFixture::Timeout;
const char *const RefusedLine = "ERROR: The store refused the open record of passage";
// The session's state at whose entry the store begins to refuse; Stopped:
// a read-only SQLite store from the start.
constexpr int ReadOnlyStore = int(Session::Stopped);

// A store file with its tables, then opened read-only: every write refused.
struct ReadOnlyStoreFile
{
    std::unique_ptr<Backend::Database> db;

    explicit ReadOnlyStoreFile(LaneFixture &lane)
    {
        const QString path = lane.folder.filePath(QStringLiteral("terminal.db"));
        std::make_unique<Backend::Database>(*lane.config, path).reset();
        db = std::make_unique<Backend::Database>(*lane.config, path, nullptr, QStringLiteral("QSQLITE_OPEN_READONLY"));
        lane.host.store = db.get();
    }
};

// The store refuses from that state's entry on (after the write made for it).
void refuseFrom(LaneFixture &lane, int state, std::unique_ptr<ReadOnlyStoreFile> &file)
{
    if (state == ReadOnlyStore) {
        file = std::make_unique<ReadOnlyStoreFile>(lane);
        return;
    }
    LaneHost *host = &lane.host;
    onEnter(lane.session.get(), Session::State(state), [host] { host->refuseOpenRecords = true; });
}

void mend(LaneFixture &lane)
{
    lane.host.refuseOpenRecords = false;
    lane.host.store = nullptr;
}

} // namespace

class tst_StoreRefusal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }
    void entryLane_data();
    void entryLane();
    void exitLane_data();
    void exitLane();
    void commitRefusedByALock();
};

void tst_StoreRefusal::entryLane_data()
{
    QTest::addColumn<int>("from");       // the store refuses from that state's entry
    QTest::addColumn<bool>("taken");     // the driver takes the card presented
    QTest::addColumn<int>("outcome");    // the state the passage ends in
    QTest::addColumn<int>("place");      // of the passage's card once it is recorded
    QTest::addColumn<int>("type");       // of the passage's one record
    QTest::addColumn<QString>("error");

    const int error = int(Session::Error);
    const int report = int(Transaction::ErrorReport);
    QTest::newRow("WaitCollect's write refused")
            << int(Session::CardProcess) << false << error << int(Place::RfPosition) << report
            << Engine::StoreRefusedError;
    QTest::newRow("WaitCollect's write refused by a read-only store")
            << ReadOnlyStore << false << error << int(Place::RfPosition) << report << Engine::StoreRefusedError;
    QTest::newRow("PostExit's write refused") << int(Session::Exit) << true << int(Session::PostExit)
                                              << int(Place::Taken) << int(Transaction::Issuance) << QString();
    QTest::newRow("Error's write refused, card not taken")
            << int(Session::WaitCollect) << false << error << int(Place::RfPosition) << report
            << QStringLiteral("Card not collected");
}

void tst_StoreRefusal::entryLane()
{
    QFETCH(int, from);
    QFETCH(bool, taken);
    QFETCH(int, outcome);
    QFETCH(int, place);
    QFETCH(int, type);
    QFETCH(QString, error);

    EntryLane l;
    QVERIFY(l.start());
    std::unique_ptr<ReadOnlyStoreFile> file;
    refuseFrom(l.lane, from, file);
    LogCapture log;
    l.lane.clearStates();

    l.lane.loopOn();
    QVERIFY(l.lane.waitState(Session::WaitUser));
    const QString uuid = l.s->uuid();
    l.lane.pressButton();
    if (taken) {
        QVERIFY(l.lane.takeCard());
        QVERIFY(l.lane.waitState(Session::Exit));
        QVERIFY(l.lane.driveThroughBarrier());
    }
    QVERIFY(l.lane.waitTransactions(1));
    const Transaction::Ptr record = l.lane.transactions().at(0);
    QVERIFY(l.lane.states().contains(Session::State(outcome)));
    QCOMPARE(record->uuid(), uuid);
    QCOMPARE(int(record->type()), type);
    QCOMPARE(record->errorDetails(), error);
    const bool refusedFirst = error == Engine::StoreRefusedError;
    if (refusedFirst) {
        // The card was written, never presented; the lane did not show it.
        QVERIFY(!l.lane.states().contains(Session::WaitCollect));
        QCOMPARE(record->cardUid(), l.lane.machine->card().uid());
    }
    QCOMPARE(int(l.lane.machine->cardPlace()), place);
    QCOMPARE(log.count(RefusedLine), 1);
    QVERIFY(!log.contains("[CardIssuer] Disposing card"));
    QCOMPARE(l.lane.cardIssuer->failCount(), 0);
    QVERIFY(l.lane.machine->boxCards().isEmpty());

    // Mended: the next truck goes through; a card the refusal kept on the
    // reader is written anew and issued to it.
    l.lane.loopOff();
    mend(l.lane);
    QVERIFY(l.idleAgain(uuid));
    const QString onReader = l.lane.machine->card().uid();
    QVERIFY(l.passage());
    QCOMPARE(l.lane.transactions().size(), 2);
    QCOMPARE(l.lane.transactions().at(1)->type(), Transaction::Issuance);
    if (refusedFirst)
        QCOMPARE(l.taken.uid(), record->cardUid());
    QCOMPARE(l.lane.transactions().at(1)->cardUid(), l.taken.uid());
    QCOMPARE(l.taken.uid(), onReader);
    QCOMPARE(log.count(RefusedLine), 1);
    QVERIFY(l.lane.machine->boxCards().isEmpty());
}

void tst_StoreRefusal::exitLane_data()
{
    QTest::addColumn<int>("from");       // the store refuses from that state's entry
    QTest::addColumn<QString>("code");   // the bus's answer; empty: the bus is inactive
    QTest::addColumn<bool>("giveBack");  // the card is to be written and handed back
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("place");
    QTest::addColumn<bool>("written");   // the card carries this passage's usage record
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("error");

    const int error = int(Session::Error);
    const int report = int(Transaction::ErrorReport);
    const int scan = int(Transaction::Scan);
    const int permission = int(Session::Permission);
    const QString refused = Engine::StoreRefusedError;
    QTest::newRow("CardProcess's write refused, card to be handed back")
            << permission << "OPEN" << true << error << int(Place::Taken) << false << report << refused;
    QTest::newRow("CardProcess's write refused, card to be kept")
            << permission << "OPEN" << false << error << int(Place::Taken) << false << report << refused;
    QTest::newRow("CardProcess's write refused, bus inactive")
            << permission << "" << false << error << int(Place::Taken) << false << report << refused;
    QTest::newRow("CardProcess's write refused by a read-only store")
            << ReadOnlyStore << "OPEN" << false << error << int(Place::Taken) << false << report << refused;
    QTest::newRow("PostExit's write refused, card kept")
            << int(Session::Exit) << "OPEN" << false << int(Session::PostExit) << int(Place::Box) << false << scan
            << QString();
    QTest::newRow("PostExit's write refused, card handed back")
            << int(Session::Exit) << "OPEN" << true << int(Session::PostExit) << int(Place::Taken) << true << scan
            << QString();
    QTest::newRow("Error's write refused, bus refuses")
            << permission << "DENY" << false << error << int(Place::Taken) << false << report
            << QStringLiteral("Held by customs");
}

void tst_StoreRefusal::exitLane()
{
    QFETCH(int, from);
    QFETCH(QString, code);
    QFETCH(bool, giveBack);
    QFETCH(int, outcome);
    QFETCH(int, place);
    QFETCH(bool, written);
    QFETCH(int, type);
    QFETCH(QString, error);

    ExitLane exit;
    exit.lane.config->set(QStringLiteral("terminal/cardReturnMode"), giveBack ? "true" : "false");
    if (!code.isEmpty())
        exit.lane.bus.setDecision(ExitLane::CardUid, ExitLane::decision(code, giveBack));
    QVERIFY(exit.start());
    if (code.isEmpty()) {
        exit.lane.config->set(QStringLiteral("esb/url"), QString());
        LANE_TRY_VERIFY(exit.lane.esb->state() == Backend::ESB::Stopped, Timeout);
    }
    std::unique_ptr<ReadOnlyStoreFile> file;
    refuseFrom(exit.lane, from, file);
    const int box = exit.lane.storageBox->count();
    LogCapture log;
    exit.lane.clearStates();

    QVERIFY(exit.truckWithCard());
    const QString uuid = exit.session()->uuid();
    const int before = exit.cardLog().size();
    if (place == int(Place::Taken))
        QVERIFY(exit.lane.takeCard());
    if (outcome == int(Session::PostExit)) {
        QVERIFY(exit.lane.waitState(Session::Exit));
        QVERIFY(exit.lane.driveThroughBarrier());
    }
    const Transaction::Ptr record = exit.transaction();
    QVERIFY(record);
    QVERIFY(exit.lane.states().contains(Session::State(outcome)));
    if (error == Engine::StoreRefusedError)
        QVERIFY(!exit.lane.states().contains(Session::CardProcess));
    QCOMPARE(record->uuid(), uuid);
    QCOMPARE(int(record->type()), type);
    QCOMPARE(record->errorDetails(), error);
    QCOMPARE(record->cardUid(), ExitLane::CardUid);
    QCOMPARE(int(exit.machine().cardPlace()), place);
    QCOMPARE(exit.cardLog().size() > before, written);
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + (place == int(Place::Box) ? 1 : 0), Timeout);
    QCOMPARE(log.count(RefusedLine), 1);
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// Another process holds the store's write lock as the card is committed: the
// commit's write waits the busy bound and fails, the passage ends in Error.
// The Error state's own write would wait the bound a second time in the same
// turn of the event loop; while the store is locked it is not tried, and the
// close's record follows as ever.
void tst_StoreRefusal::commitRefusedByALock()
{
    EntryLane l;
    const QString path = l.lane.folder.filePath(QStringLiteral("terminal.db"));
    Backend::Database store(*l.lane.config, path);
    l.lane.host.store = &store;
    QVERIFY(l.start());
    OtherConnection other(path);
    QVERIFY(other.exec(QStringLiteral("BEGIN IMMEDIATE")));
    l.lane.clearStates();
    const int writes = l.lane.host.storeWrites;

    // The longest time the event loop went without a turn, from the button on.
    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = qMax(longest, sinceTick.restart());
    });

    l.lane.loopOn();
    QVERIFY(l.lane.waitState(Session::WaitUser));
    const QString uuid = l.s->uuid();
    sinceTick.start();
    tick.start();
    l.lane.pressButton();
    QVERIFY(l.lane.waitTransactions(1));
    tick.stop();
    const Transaction::Ptr record = l.lane.transactions().at(0);
    QCOMPARE(record->uuid(), uuid);
    QCOMPARE(record->type(), Transaction::ErrorReport);
    QCOMPARE(record->errorDetails(), Engine::StoreRefusedError);
    QVERIFY(l.lane.states().contains(Session::Error));
    QVERIFY(!l.lane.states().contains(Session::WaitCollect));
    QVERIFY(store.isLocked());
    qInfo("longest turn with the store locked: %lld ms (busy bound %d ms)", longest,
          DatabaseConnection::BusyTimeoutMsec);
    // One statement met the lock: the commit's.
    QCOMPARE(l.lane.host.storeWrites - writes, 1);
    QVERIFY(other.exec(QStringLiteral("ROLLBACK")));
    l.lane.loopOff();
    l.lane.host.store = nullptr;
}

QTEST_GUILESS_MAIN(tst_StoreRefusal)
#include "tst_storerefusal.moc"
