// Entry passages cut short on real peers: the truck leaving early, stops and
// pauses mid-passage, a card not taken, and results (captures, the join with
// the prepared card, card operations) that arrive after their passage.

#include "EntryLane.h"
#include "LogCapture.h"
#include "RemoteTerminal.h"
#include "ZIVReading.h"

#include <QJsonArray>
#include <QtTest>

using Backend::Transaction;
using Service = CardMachineSimulator::Service;

namespace {

constexpr int Timeout = LaneFixture::Timeout;

} // namespace

class tst_IssueEngineLate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }

    void vehicleLeavesEarly_data();
    void vehicleLeavesEarly();
    void lateCaptureStaysWithItsPassage();
    void earlierCaptureAfterTheNextOne();
    void lateJoinAfterVehicleLeft();
    void cardNotTakenIsReissuedToTheNextTruck();
    void stopMidPassage_data();
    void stopMidPassage();
    void destroyedEngineIgnoresLateResults();
};

// Before the card is issued the truck may leave: the passage is dropped
// without a transaction and its late data never move the idle lane. From
// Permission on the barrier follows the truck: its card is issued and taken
// as the Parts run it, no open goes, and the passage ends, not passed, with
// the card's error report.
void tst_IssueEngineLate::vehicleLeavesEarly_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("abandoned");
    QTest::newRow("DataCollect") << int(Session::DataCollect) << true;
    QTest::newRow("WaitUser") << int(Session::WaitUser) << true;
    QTest::newRow("Permission") << int(Session::Permission) << false;
    QTest::newRow("CardProcess") << int(Session::CardProcess) << false;
    QTest::newRow("WaitCollect") << int(Session::WaitCollect) << false;
    QTest::newRow("Exit") << int(Session::Exit) << false;
}

void tst_IssueEngineLate::vehicleLeavesEarly()
{
    QFETCH(int, state);
    QFETCH(bool, abandoned);
    const auto at = Session::State(state);
    EntryLane lane;
    LogCapture log;
    if (at == Session::DataCollect)
        delayPush(lane.lane.camera("alpr1"), QStringLiteral("ABC1234"), 500);
    QVERIFY(lane.start());
    const QString uid = lane.s->cardId();
    lane.lane.clearStates();

    if (abandoned) {
        lane.lane.loopOn();
        QVERIFY(lane.lane.waitState(at));
        // The passage's capture is under way when the truck leaves.
        if (at == Session::DataCollect)
            LANE_TRY_VERIFY(!lane.lane.camera("alpr1").requests(QStringLiteral("trigger.cgi")).isEmpty(), Timeout);
        const QString uuid = lane.s->uuid();
        lane.lane.loopOff();
        QCOMPARE(lane.s->state(), Session::Idle);
        LANE_TRY_VERIFY(lane.s->uuid() != uuid, Timeout);
        if (at == Session::DataCollect) {
            // The capture of the abandoned passage comes in afterwards.
            LANE_TRY_VERIFY(lane.lane.camera("alpr1").pushesAnswered() >= 1, Timeout);
        }
        // The next truck is served with the same prepared card.
        QVERIFY(lane.prepared());
        QCOMPARE(lane.s->cardId(), uid);
        QCOMPARE(lane.lane.states().count(Session::WaitUser), at == Session::WaitUser ? 1 : 0);
        QVERIFY(weighingBodies(lane.lane).size() == (at == Session::WaitUser ? 1 : 0));
        QVERIFY(lane.lane.transactions().isEmpty());
        lane.lane.camera("alpr1").setTriggerPushes(
                {{QStringLiteral("/plate"), CameraSimulator::plateMessage(QStringLiteral("ABC1234")), 0}});
        QVERIFY(lane.passage());
        QCOMPARE(lane.lane.transactions().size(), 1);
        QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
        QCOMPARE(lane.lane.transactions().at(0)->cardUid(), uid);
        return;
    }

    onEnter(lane.s, at, [&lane] { lane.lane.loopOff(); });
    lane.lane.loopOn();
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr record = lane.lane.transactions().at(0);
    QCOMPARE(record->type(), Transaction::ErrorReport);
    QCOMPARE(record->errorDetails(), Engine::VehicleLeftError);
    QCOMPARE(record->cardUid(), uid);
    QCOMPARE(openCommands(lane.lane), 0);
    QVERIFY(lane.lane.states().contains(Session::Exit));
    QVERIFY(!log.contains("[IssueEngine] WARN: Ignoring in current state : Session::" + Session::stateToStr(at)));
}

// The truck leaves while its capture is still running and the next one
// arrives: the old capture's readings never become the new passage's, and
// the old passage's join never reports or moves the new one.
void tst_IssueEngineLate::lateCaptureStaysWithItsPassage()
{
    LaneFixture::Options options;
    options.cameras = QStringList{QStringLiteral("alpr1")};
    // The first capture waits for its late plate.
    options.settings.insert("cameras/responseTimeoutMsec", 3000);
    EntryLane lane(options);
    CameraSimulator &camera = lane.lane.camera("alpr1");
    delayPush(camera, QStringLiteral("OLD111"), 1000);
    QVERIFY(lane.start());

    QSignalSpy triggered(&camera, &CameraSimulator::requestReceived);
    lane.lane.loopOn();
    LANE_TRY_VERIFY(!camera.requests(QStringLiteral("trigger.cgi")).isEmpty(), Timeout);
    // The second truck's trigger gets its own plate at once.
    delayPush(camera, QStringLiteral("NEW222"), 0);
    lane.lane.loopOff();
    QCOMPARE(lane.s->state(), Session::Idle);
    QVERIFY(lane.lane.waitEntered(Session::Idle, 1));
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    const QString uuid = lane.s->uuid();
    QCOMPARE(lane.s->alprReading(QString())->plate(), QStringLiteral("NEW222"));
    LANE_TRY_COMPARE(weighingBodies(lane.lane).size(), 1, Timeout);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("licensePlate").toString(), QStringLiteral("NEW222"));
    QCOMPARE(lane.lane.states().count(Session::WaitUser), 1);

    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->uuid(), uuid);
    QCOMPARE(weighingBodies(lane.lane).size(), 1);
}

namespace {

// An entry engine whose captures the test settles, in the order it chooses.
class HeldCaptures : public IssueEngine
{
public:
    using IssueEngine::IssueEngine;
    QList<Deferred<Session::Readings>> captures;

protected:
    Deferred<Session::Readings> captureReadings(const QString &) override
    {
        captures << Deferred<Session::Readings>();
        return captures.last();
    }
};

Session::Readings plateReading(const QString &plate)
{
    auto reading = QSharedPointer<ZIVReading>::create(nullptr);
    reading->setPlate(plate);
    return Session::Readings{{QStringLiteral("alpr1"), reading}};
}

} // namespace

// The capture of an abandoned passage ends only after the next passage's
// own, while that one waits for the button: it neither replaces nor clears
// the next passage's readings.
void tst_IssueEngineLate::earlierCaptureAfterTheNextOne()
{
    LaneFixture lane(LaneFixture::Entry);
    QVERIFY(lane.start());
    HeldCaptures engine(&lane.host);
    lane.attach(engine);
    engine.start();
    LANE_TRY_VERIFY(lane.session->state() == Session::Idle && !engine.preparationInProgress(), Timeout);

    lane.loopOn();
    LANE_TRY_COMPARE(engine.captures.size(), 1, Timeout);
    lane.loopOff();
    lane.loopOn();
    LANE_TRY_COMPARE(engine.captures.size(), 2, Timeout);
    engine.captures.at(1).resolve(plateReading(QStringLiteral("NEW222")));
    QVERIFY(lane.waitState(Session::WaitUser));

    engine.captures.at(0).resolve(plateReading(QStringLiteral("OLD111")));
    QCOMPARE(lane.session->state(), Session::WaitUser);
    QVERIFY(lane.session->alprReading(QString()));
    QCOMPARE(lane.session->alprReading(QString())->plate(), QStringLiteral("NEW222"));
}

// The readings are in but the preparation is still under way when the truck
// leaves: the idle lane skips a second preparation, and when the first one
// completes, the abandoned passage's join neither reports nor moves the lane.
void tst_IssueEngineLate::lateJoinAfterVehicleLeft()
{
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.lane.start());
    // The first card move gets no answer: it fails on the command time-out and is retried.
    lane.lane.machine->leaveNextUnanswered(Service::Dispenser, QStringLiteral("/issue"));
    lane.engine.start();
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::DataCollect));
    LANE_TRY_VERIFY(!lane.s->readings().isEmpty(), Timeout);
    const QString uuid = lane.s->uuid();
    lane.lane.loopOff();
    QCOMPARE(lane.s->state(), Session::Idle);

    QVERIFY(lane.idleAgain(uuid));
    QVERIFY(log.contains("[IssueEngine] WARN: Card preparation already in progress. Skipping"));
    QVERIFY(log.contains("[IssueEngine] ERROR: Failed to prepare card : "));
    QCOMPARE(lane.s->state(), Session::Idle);
    QVERIFY(!lane.lane.states().contains(Session::WaitUser));
    QVERIFY(weighingBodies(lane.lane).isEmpty());
    QVERIFY(frontRecords(lane.lane).isEmpty());
    QVERIFY(!log.contains("[IssueEngine] --- DATA COLLECTED"));

    QVERIFY(lane.passage());
    QCOMPARE(weighingBodies(lane.lane).size(), 1);
}

// A written card the driver does not take is pulled back onto the reader; the
// next preparation takes it up and the next issue rewrites it, for the next
// truck: no card is lost, none is issued twice to the box.
void tst_IssueEngineLate::cardNotTakenIsReissuedToTheNextTruck()
{
    LaneFixture::Options options;
    options.settings.insert("terminal/collectTimeoutSec", 1);
    EntryLane lane(options);
    QVERIFY(lane.start());
    const QString uid = lane.s->cardId();
    const int cartridge = lane.lane.machine->cartridgeCount();

    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    lane.lane.pressButton();
    QVERIFY(lane.lane.waitCardInMouth());
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr failed = lane.lane.transactions().at(0);
    QCOMPARE(failed->type(), Transaction::ErrorReport);
    QCOMPARE(failed->cardUid(), uid);
    QCOMPARE(failed->errorDetails(), QStringLiteral("Card not collected"));
    QCOMPARE(openCommands(lane.lane), 0);
    lane.lane.loopOff();

    // Back on the reader, taken up by the next preparation.
    QVERIFY(lane.prepared());
    QCOMPARE(lane.s->cardId(), uid);
    QCOMPARE(lane.lane.machine->cartridgeCount(), cartridge);

    lane.lane.config->set("terminal/collectTimeoutSec", 5);
    QVERIFY(lane.passage());
    const Transaction::Ptr issued = lane.lane.transactions().at(1);
    QCOMPARE(issued->type(), Transaction::Issuance);
    QCOMPARE(issued->cardUid(), uid);
    // Rewritten for this passage: one entry record, counter 1.
    QCOMPARE(lane.taken.uid(), uid);
    QCOMPARE(lane.taken.data().value("usageCounter").toInt(), 1);
    QCOMPARE(lane.taken.data().value("usageLog").toArray().size(), 1);
    // The next blank card comes from the cartridge.
    QCOMPARE(lane.lane.machine->cartridgeCount(), cartridge - 1);
    QVERIFY(lane.s->cardId() != uid);
}

// A stop (or a pause for a card test, which stops the engine) in the middle
// of a passage: once the card is out, the passage is closed with an error
// report saying the lane was stopped; before that it is dropped. Results
// that come in afterwards do nothing; the next start serves the next truck.
void tst_IssueEngineLate::stopMidPassage_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("closed");
    QTest::newRow("DataCollect") << int(Session::DataCollect) << false;
    QTest::newRow("WaitUser") << int(Session::WaitUser) << false;
    QTest::newRow("CardProcess") << int(Session::CardProcess) << false;
    QTest::newRow("WaitCollect") << int(Session::WaitCollect) << true;
    QTest::newRow("Exit") << int(Session::Exit) << true;
}

void tst_IssueEngineLate::stopMidPassage()
{
    QFETCH(int, state);
    QFETCH(bool, closed);
    const auto at = Session::State(state);
    EntryLane lane;
    if (at == Session::DataCollect)
        delayPush(lane.lane.camera("alpr1"), QStringLiteral("ABC1234"), 500);
    QVERIFY(lane.start());
    const QString uid = lane.s->cardId();
    QSignalSpy finished(&lane.engine, &Engine::sessionFinished);

    QString uuid;
    onEnter(lane.s, at, [&] {
        uuid = lane.s->uuid();
        QTimer::singleShot(0, &lane.engine, &IssueEngine::stop);
    });
    lane.lane.loopOn();
    if (at != Session::DataCollect && at != Session::WaitUser)
        lane.lane.pressButton();
    if (at == Session::Exit)
        QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.waitState(Session::Stopped));
    QVERIFY(!uuid.isEmpty());

    if (closed) {
        QCOMPARE(lane.lane.transactions().size(), 1);
        const Transaction::Ptr t = lane.lane.transactions().at(0);
        QCOMPARE(t->type(), Transaction::ErrorReport);
        QCOMPARE(t->uuid(), uuid);
        QCOMPARE(t->cardUid(), uid);
        QCOMPARE(t->errorDetails(), IssueEngine::LaneStoppedError);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
    } else {
        QVERIFY(lane.lane.transactions().isEmpty());
    }

    // What is still under way settles in the stopped lane without effect:
    // the card being presented is taken, the card being written stays on the
    // reader for the next truck.
    if (at == Session::WaitCollect)
        QVERIFY(lane.lane.takeCard());
    if (at == Session::CardProcess) {
        LANE_TRY_VERIFY(lane.lane.machine->card().isFormatted(), Timeout);
        LANE_TRY_VERIFY(lane.lane.rfid->state() == manager::RFID::Idle, Timeout);
        QCOMPARE(lane.lane.machine->cardPlace(), Place::RfPosition);
    }
    if (at == Session::Exit)
        QVERIFY(lane.lane.driveThroughBarrier());
    if (at == Session::DataCollect)
        LANE_TRY_VERIFY(lane.lane.camera("alpr1").pushesAnswered() >= 1, Timeout);
    QVERIFY(lane.lane.waitState(Session::Stopped, 0));
    QCOMPARE(lane.lane.transactions().size(), closed ? 1 : 0);
    QCOMPARE(lane.s->uuid(), uuid);

    // Started again: the truck still on the loop is served.
    const int before = lane.lane.transactions().size();
    lane.lane.loopOff();
    lane.lane.camera("alpr1").setTriggerPushes(
            {{QStringLiteral("/plate"), CameraSimulator::plateMessage(QStringLiteral("ABC1234")), 0}});
    QVERIFY(lane.startEngine());
    if (!closed)
        QCOMPARE(lane.s->cardId(), uid);
    QVERIFY(lane.passage());
    QCOMPARE(lane.lane.transactions().size(), before + 1);
    QCOMPARE(lane.lane.transactions().last()->type(), Transaction::Issuance);
    if (!closed)
        QCOMPARE(lane.lane.transactions().last()->cardUid(), uid);
}

// Results that arrive after the engine was destroyed act on nothing.
void tst_IssueEngineLate::destroyedEngineIgnoresLateResults()
{
    LaneFixture lane(LaneFixture::Entry);
    QVERIFY(lane.start());
    auto engine = std::make_unique<IssueEngine>(&lane.host);
    lane.attach(*engine);
    engine->start();
    QVERIFY(lane.waitState(Session::Idle));
    LANE_TRY_VERIFY(!engine->preparationInProgress(), Timeout);
    lane.barrierSim.setRefuseWrites(true);
    lane.loopOn();
    QVERIFY(lane.waitState(Session::WaitUser));
    lane.pressButton();
    QVERIFY(lane.takeCard());
    QVERIFY(lane.waitState(Session::Exit));
    // The barrier retry is armed; the engine goes away.
    LANE_TRY_VERIFY(!lane.barrierSim.refusedCommands().isEmpty(), Timeout);
    engine.reset();
    lane.barrierSim.setRefuseWrites(false);
    const int refused = lane.barrierSim.refusedCommands().size();
    QElapsedTimer clock;
    clock.start();
    LANE_TRY_VERIFY(clock.elapsed() > 2 * IssueEngine::BarrierRetryMsec, Timeout);
    QCOMPARE(lane.barrierSim.commands().count(1), 0);
    QCOMPARE(lane.barrierSim.refusedCommands().size(), refused);
    QVERIFY(lane.transactions().isEmpty());

    // An engine dropped while its issue is under way.
    auto second = std::make_unique<IssueEngine>(&lane.host);
    lane.attach(*second);
    second->start();
    // The truck still on the loop opens the next passage.
    QVERIFY(lane.waitState(Session::DataCollect));
    onEnter(lane.session.get(), Session::CardProcess, [&second] { QTimer::singleShot(0, [&second] { second.reset(); }); });
    lane.pressButton();
    LANE_TRY_VERIFY(!second, Timeout);
    LANE_TRY_VERIFY(lane.dispenser->cardInRfid() && lane.rfid->state() == manager::RFID::Idle, Timeout);
    QVERIFY(lane.transactions().isEmpty());
    QCOMPARE(lane.session->state(), Session::CardProcess);
}

QTEST_GUILESS_MAIN(tst_IssueEngineLate)
#include "tst_issueengine_late.moc"
