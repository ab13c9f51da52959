// An exit lane let go at every state of a passage, on real peers: stopped
// (or paused for a card test) and started again, or dropped by a type change
// and taken over by a new engine; once the state's entry action has run, and
// in the same turn as the change, before its queued entry. And the moments
// around the Idle entry: a card read before it, a stop right after a start.

#include "CollectEngine.h"
#include "ExitLane.h"
#include "LaneStops.h"
#include "LogCapture.h"
#include "VEXAv1Card.h"

#include <QtTest>

using Backend::Transaction;
using Endpoint = sim::ServiceBusSimulator::Endpoint;
using namespace stops;

namespace {

constexpr int Timeout = LaneFixture::Timeout;
const QString NoRecord;

// A lane and the engine that runs it now.
struct Lane
{
    LaneFixture lane{LaneFixture::Exit, ExitLane::withSettings({{"esb/responseTimeoutMsec", 10000}})};
    std::unique_ptr<Engine> engine;

    CardMachineSimulator &machine() { return *lane.machine; }
    Session *session() { return lane.session.get(); }

    // A new engine (the first, or one taking over after a type change), started.
    bool startNew()
    {
        engine = std::make_unique<CollectEngine>(&lane.host);
        lane.attach(*engine);
        return startAgain();
    }
    bool startAgain()
    {
        engine->start();
        return lane.waitState(Session::Idle)
               && LaneFixture::waitFor([this] { return machine().acceptEnabled(); }, Timeout);
    }
    bool insertCard(const QString &uid)
    {
        return lane.insertCard(LaneFixture::issuedCardDocument(uid, 1234));
    }
    // The next truck, whose card is kept: true once its scan is handed over.
    bool nextTruck()
    {
        const int sent = lane.transactions().size();
        lane.bus.setDecision(ExitLane::SecondUid, ExitLane::decision("OPEN", false));
        lane.loopOn();
        return lane.waitState(Session::WaitUser) && insertCard(ExitLane::SecondUid)
               && lane.waitState(Session::Exit) && lane.driveThroughBarrier() && lane.waitTransactions(sent + 1);
    }
};

} // namespace

class tst_CollectEngineStops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }

    void letGo_data();
    void letGo();
    void cardTestWaitsForTheHandBack();
    void cardReadBeforeTheIdleEntry();
    void stopInTheTurnOfTheStart();
    void stopDuringAHandBack();
};

// Where the card was issued or kept (from CardProcess on), one record closes
// the passage: an error report saying the lane was stopped, or the passage's
// own record once it had ended (PostExit, Error). The driver's card still in
// the machine goes back to him; a card the lane kept is in the box, and no
// other card goes there, and the driver's card is handed back once at most.
// Acceptance is off after the stop, and the lane takes the next truck once
// started again.
void tst_CollectEngineStops::letGo_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("when");
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("type"); // of the passage's one record; -1: no record
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("handedBack"); // the driver gets his card back
    QTest::addColumn<bool>("kept");       // the passage's card is in the box
    QTest::addColumn<bool>("barrierOpens");

    const int report = int(Transaction::ErrorReport);
    const QString stopped = Engine::LaneStoppedError;
    struct Row
    {
        Session::State state;
        When when;
        int type;
        QString error;
        bool handedBack;
        bool kept;
        bool barrierOpens;
    };
    const QList<Row> rows{
        {Session::DataCollect, When::InState, -1, NoRecord, true, false, false},
        {Session::DataCollect, When::AtEntry, -1, NoRecord, true, false, false},
        {Session::WaitUser, When::InState, -1, NoRecord, false, false, false},
        {Session::WaitUser, When::AtEntry, -1, NoRecord, false, false, false},
        {Session::Permission, When::InState, -1, NoRecord, true, false, false},
        {Session::Permission, When::AtEntry, -1, NoRecord, true, false, false},
        // The collection under way ends in the box.
        {Session::CardProcess, When::InState, report, stopped, false, true, false},
        // Not yet touched: it goes back.
        {Session::CardProcess, When::AtEntry, report, stopped, true, false, false},
        {Session::WaitCollect, When::InState, report, stopped, true, false, false},
        {Session::WaitCollect, When::AtEntry, report, stopped, true, false, false},
        {Session::Exit, When::InState, report, stopped, false, true, true},
        {Session::Exit, When::AtEntry, report, stopped, false, true, false},
        {Session::PostExit, When::InState, int(Transaction::Scan), NoRecord, false, true, false},
        {Session::PostExit, When::AtEntry, int(Transaction::Scan), NoRecord, false, true, false},
        {Session::Error, When::InState, report, "Held by customs", true, false, false},
        {Session::Error, When::AtEntry, report, "Held by customs", true, false, false},
    };
    for (How how : {How::Stop, How::TypeChange}) {
        for (const Row &r : rows) {
            QTest::addRow("%s %s %s", text(how), text(r.when), qPrintable(Session::stateToStr(r.state)))
                    << int(r.state) << int(r.when) << int(how) << r.type << r.error << r.handedBack << r.kept
                    << r.barrierOpens;
        }
    }
}

void tst_CollectEngineStops::letGo()
{
    QFETCH(int, state);
    QFETCH(int, when);
    QFETCH(int, how);
    QFETCH(int, type);
    QFETCH(QString, error);
    QFETCH(bool, handedBack);
    QFETCH(bool, kept);
    QFETCH(bool, barrierOpens);
    const auto at = Session::State(state);

    Lane l;
    l.lane.bus.setDefaultDecision(ExitLane::decision(at == Session::Error ? "DENY" : "OPEN", at == Session::WaitCollect));
    // The permission is asked for while the lane is let go.
    if (at == Session::Permission)
        l.lane.bus.setDelay(Endpoint::Permission, 1000);
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    const int box = l.lane.storageBox->count();
    LogCapture log;

    bool done = false;
    letGoOnEnter(l.session(), at, When(when), How(how), l.engine, done);
    if (at == Session::DataCollect) {
        // A card inserted at the idle lane opens the passage.
        QVERIFY(l.insertCard(ExitLane::CardUid));
    } else {
        l.lane.loopOn();
        if (at > Session::WaitUser) {
            QVERIFY(l.lane.waitState(Session::WaitUser));
            QVERIFY(l.insertCard(ExitLane::CardUid));
        }
        if (at == Session::PostExit)
            QVERIFY(l.lane.driveThroughBarrier());
    }
    QVERIFY(LaneFixture::waitFor([&done] { return done; }, Timeout));
    const QString uuid = l.session()->uuid();
    QCOMPARE(l.session()->state(), Session::Stopped);
    // Killed at that moment instead, the program would leave the same record in its store.
    QVERIFY(openRecordAsStop(l.lane.host.kept(), uuid, type, error, ExitLane::CardUid));
    QCOMPARE(l.engine == nullptr, How(how) == How::TypeChange);
    LANE_TRY_VERIFY(!l.machine().acceptEnabled(), Timeout);

    if (handedBack)
        QVERIFY(l.lane.takeCard());
    // The open command sent before the stop opens the barrier: the truck
    // drives through. (A dropped engine no longer retries a failed command.)
    if (barrierOpens
        && (How(how) == How::Stop
            || LaneFixture::waitFor([&l] { return l.lane.barrierSim.boom() == BarrierSimulator::Open; }, Timeout)))
        QVERIFY(l.lane.driveThroughBarrier());
    l.lane.loopOff();
    if (type >= 0)
        LANE_TRY_COMPARE(of(l.lane.transactions(), uuid).size(), 1, Timeout);
    // The card the lane kept reaches the box before the next truck comes.
    if (kept)
        LANE_TRY_COMPARE(l.machine().boxCards().size(), 1, Timeout);
    // What the lane left under way on the card machine ends before the next truck.
    LANE_TRY_VERIFY(!l.lane.cardIssuer->isHeld(), Timeout);

    // Started again, or a new engine takes over: the next truck passes.
    QVERIFY(How(how) == How::Stop ? l.startAgain() : l.startNew());
    QVERIFY(l.nextTruck());

    const QList<Transaction::Ptr> records = of(l.lane.transactions(), uuid);
    QCOMPARE(records.size(), type >= 0 ? 1 : 0);
    if (type >= 0) {
        QCOMPARE(int(records.at(0)->type()), type);
        QCOMPARE(records.at(0)->errorDetails(), error);
        QCOMPARE(records.at(0)->cardUid(), ExitLane::CardUid);
    }
    QCOMPARE(l.lane.transactions().size(), records.size() + 1);
    QCOMPARE(l.lane.transactions().last()->type(), Transaction::Scan);
    QCOMPARE(l.lane.transactions().last()->cardUid(), ExitLane::SecondUid);
    // Only kept cards are in the box, each counted.
    LANE_TRY_COMPARE(l.lane.storageBox->count(), box + (kept ? 1 : 0) + 1, Timeout);
    QCOMPARE(l.machine().boxCards().size(), (kept ? 1 : 0) + 1);
    QVERIFY(!log.contains("Card found on the reader while idle"));
    // One hand-back at most: an entry queued before the stop (the Error
    // entry's) does not run after it and hand the card back a second time.
    QVERIFY2(log.count("WARN: Returning card") <= 1, qPrintable(log.matching("Returning card").join('\n')));
}

// A lane paused for a card test while a driver's card is inside: the card
// goes back to the driver first; the test touches the machine only once the
// hand-back has ended (here the driver took his card: the test finds none).
void tst_CollectEngineStops::cardTestWaitsForTheHandBack()
{
    Lane l;
    l.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", false));
    l.lane.bus.setDelay(Endpoint::Permission, 1000);
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.lane.loopOn();
    QVERIFY(l.lane.waitState(Session::WaitUser));
    QVERIFY(l.insertCard(ExitLane::CardUid));
    QVERIFY(l.lane.waitState(Session::Permission));
    l.engine->stop();
    QVERIFY(l.lane.waitCardInMouth());

    bool settled = false;
    QString error;
    l.lane.cardIssuer->testAcceptEject()
            .done([&settled](manager::CardIssuer::Result) { settled = true; })
            .fail([&settled, &error](manager::CardIssuer::Result r) {
                settled = true;
                error = r.error;
            });
    l.machine().clearRequests();
    LaneFixture::settle(300);
    QVERIFY(!settled);
    QVERIFY(l.machine().requests(CardMachineSimulator::Service::Dispenser, "/accept").isEmpty());
    QVERIFY(l.machine().driverTakesCard());
    QVERIFY(LaneFixture::waitFor([&settled] { return settled; }, Timeout));
    QCOMPARE(error, QString("No card found"));
    QCOMPARE(l.machine().cardPlace(), CardMachineSimulator::Place::Taken);
}

// A card read in the moment between the lane's return to Idle and its Idle
// entry opens the new passage with that card: it is neither forgotten nor
// taken for a card left over, and the passage goes on without another insertion.
void tst_CollectEngineStops::cardReadBeforeTheIdleEntry()
{
    Lane l;
    l.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", false));
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.engine->stop();
    LANE_TRY_VERIFY(!l.machine().acceptEnabled(), Timeout);
    // The card lies on the reader; its reading ends right as the lane turns Idle.
    QVERIFY(l.machine().leaveCardOnAntenna(LaneFixture::issuedCardDocument(ExitLane::CardUid, 1234)));
    LANE_TRY_VERIFY(l.lane.dispenser->cardInRfid(), Timeout);
    LogCapture log;
    const auto card = VEXAv1Card::fromJson(LaneFixture::issuedCardDocument(ExitLane::CardUid, 1234));
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(l.session(), &Session::stateChanged, l.session(),
                                   [&l, card, connection](Session::State, Session::State curr) {
                                       if (curr != Session::Idle)
                                           return;
                                       QObject::disconnect(*connection);
                                       emit l.lane.cardIssuer->cardInserted(card);
                                   });
    l.engine->start();
    QCOMPARE(l.session()->state(), Session::DataCollect);
    const QString uuid = l.session()->uuid();

    QVERIFY(l.lane.waitState(Session::Exit));
    QCOMPARE(l.session()->uuid(), uuid);
    QCOMPARE(l.session()->cardId(), ExitLane::CardUid);
    QVERIFY(!l.lane.states().contains(Session::WaitUser));
    QVERIFY(l.lane.driveThroughBarrier());
    QVERIFY(l.lane.waitTransactions(1));
    QCOMPARE(l.lane.transactions().at(0)->type(), Transaction::Scan);
    QCOMPARE(l.lane.transactions().at(0)->cardUid(), ExitLane::CardUid);
    QVERIFY(!log.contains("Card found on the reader while idle"));
    LANE_TRY_COMPARE(l.machine().boxCards().size(), 1, Timeout);
}

// Started and stopped in one turn with a truck on the loop: the Idle entry
// queued by the start comes after the stop and leaves the stopped lane
// stopped, with acceptance off.
void tst_CollectEngineStops::stopInTheTurnOfTheStart()
{
    Lane l;
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.engine->stop();
    l.lane.loopOn();
    LogCapture log;
    l.engine->start();
    l.engine->stop();
    QVERIFY(LaneFixture::waitFor([&log] { return log.contains("Skipping the entry of Idle"); }, Timeout));
    LANE_TRY_VERIFY(!l.machine().acceptEnabled(), Timeout);
    QCOMPARE(l.session()->state(), Session::Stopped);
    QVERIFY(!l.lane.states().contains(Session::DataCollect));

    // Started once more, the truck on the loop is served.
    l.engine->start();
    QVERIFY(l.lane.waitState(Session::WaitUser));
    LANE_TRY_VERIFY(l.machine().acceptEnabled(), Timeout);
}

// A stop while a card found on the reader is being handed back (its uid
// still being read, the card on the reader): the hand-back under way keeps
// the card, and the stop starts no second one. The driver is shown his card
// once and takes it; nothing is recorded and nothing goes into the box.
void tst_CollectEngineStops::stopDuringAHandBack()
{
    Lane l;
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.engine->stop();
    LANE_TRY_VERIFY(!l.machine().acceptEnabled(), Timeout);
    QVERIFY(l.machine().leaveCardOnAntenna(LaneFixture::issuedCardDocument(ExitLane::CardUid, 1234)));
    LANE_TRY_VERIFY(l.lane.dispenser->cardInRfid(), Timeout);
    // The reader answers late: the stop comes while the uid is being read.
    l.machine().answerNextLate(CardMachineSimulator::Service::Rfid, "/enable", 1500);
    l.machine().answerNextLate(CardMachineSimulator::Service::Rfid, "/disable", 1500);
    LogCapture log;
    const int box = l.lane.storageBox->count();
    l.machine().clearRequests();
    l.engine->start();
    LANE_TRY_VERIFY(l.lane.cardIssuer->isHeld(), Timeout);
    QVERIFY(!log.contains("Card found on the reader while idle"));
    QVERIFY(l.lane.dispenser->cardInRfid());
    l.engine->stop();

    QVERIFY(l.lane.waitCardInMouth());
    QVERIFY(l.lane.takeCard());
    LANE_TRY_VERIFY(!l.lane.cardIssuer->isHeld(), Timeout);
    QCOMPARE(log.count("WARN: Card found on the reader while idle : " + ExitLane::CardUid), 1);
    QVERIFY2(!log.contains("Card inserted as the lane stopped"), qPrintable(log.matching("Card ").join('\n')));
    QCOMPARE(log.count("WARN: Returning card"), 1);
    QCOMPARE(l.machine().requests(CardMachineSimulator::Service::Dispenser, "/eject").size(), 1);
    QVERIFY(l.lane.host.kept().isEmpty());
    QVERIFY(l.lane.transactions().isEmpty());
    QCOMPARE(l.lane.storageBox->count(), box);
}

QTEST_GUILESS_MAIN(tst_CollectEngineStops)
#include "tst_collectengine_stops.moc"
