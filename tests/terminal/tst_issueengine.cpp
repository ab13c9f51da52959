#include "IssueEngine.h"
#include "LaneFixture.h"
#include "LogCapture.h"
#include "NullReadings.h"
#include "RemoteTerminal.h"

#include <QJsonArray>
#include <QtTest>

#include <functional>
#include <memory>

using Backend::Transaction;
using Place = CardMachineSimulator::Place;
using Service = CardMachineSimulator::Service;

namespace {

constexpr int Timeout = LaneFixture::Timeout;

// An entry lane with its issue engine (whose captures may add null readings).
struct EntryLane
{
    LaneFixture lane;
    std::unique_ptr<IssueEngine> owned;
    IssueEngine &engine;
    Session *s = lane.session.get();
    // The card the driver took in the last passage().
    SimCard taken;

    explicit EntryLane(const LaneFixture::Options &options = LaneFixture::Options(),
                       const QStringList &nullReadings = QStringList())
        : lane(LaneFixture::Entry, options)
        , owned(nullReadings.isEmpty() ? std::make_unique<IssueEngine>(&lane.host)
                                       : std::make_unique<NullReadings<IssueEngine>>(&lane.host, nullReadings))
        , engine(*owned)
    {
        lane.attach(engine);
    }

    bool start() { return lane.start() && startEngine(); }

    // Starts the engine and waits for the idle lane with a card prepared.
    bool startEngine()
    {
        const QString before = s->uuid();
        engine.start();
        return idleAgain(before);
    }

    // The Idle entry after the passage of that uuid has run (a new uuid) and a card is prepared.
    bool idleAgain(const QString &uuid)
    {
        return LaneFixture::waitFor([this, uuid] { return s->uuid() != uuid; }, Timeout) && prepared();
    }

    bool prepared()
    {
        return LaneFixture::waitFor(
                [this] {
                    return s->state() == Session::Idle && !engine.preparationInProgress() && !s->cardId().isEmpty()
                           && lane.machine->cardPlace() == Place::RfPosition;
                },
                Timeout);
    }

    // The truck arrives, the button is pressed once the data are in, the
    // driver takes the card and drives through: true once the issuance
    // transaction is handed over and the lane is idle again.
    bool passage()
    {
        const int sent = lane.transactions().size();
        lane.loopOn();
        if (!lane.waitState(Session::WaitUser))
            return false;
        const QString uuid = s->uuid();
        lane.pressButton();
        if (!lane.takeCard() || !lane.waitState(Session::Exit))
            return false;
        taken = lane.machine->card();
        lane.loopOff();
        return lane.driveThroughBarrier() && lane.waitTransactions(sent + 1) && idleAgain(uuid);
    }
};

// Runs f once, synchronously, when the session enters the state.
void onEnter(Session *session, Session::State state, const std::function<void()> &f)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(session, &Session::stateChanged, session,
                                   [connection, state, f](Session::State, Session::State curr) {
                                       if (curr != state)
                                           return;
                                       QObject::disconnect(*connection);
                                       f();
                                   });
}

QList<QJsonObject> weighingBodies(const LaneFixture &lane)
{
    QList<QJsonObject> out;
    for (const auto &r : lane.weighing.requests())
        out << r.body;
    return out;
}

QList<QJsonObject> frontRecords(const LaneFixture &lane)
{
    QList<QJsonObject> out;
    for (const auto &r : lane.bus.requests(sim::ServiceBusSimulator::TruckAlprFront))
        out << r.body;
    return out;
}

// A camera whose push comes late, so that DataCollect lasts a while.
void delayPush(CameraSimulator &camera, const QString &plate, int msec)
{
    camera.setTriggerPushes({{QStringLiteral("/plate"), CameraSimulator::plateMessage(plate), msec}});
}

int openCommands(const LaneFixture &lane)
{
    return lane.barrierSim.commands().count(1);
}

} // namespace

class tst_IssueEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }

    void wholePassage_data();
    void wholePassage();
    void nextZoneOccupied();
    void cardFaultsMidPassage_data();
    void cardFaultsMidPassage();
    void preparationRetriedUntilCardPrepared();
    void barrierRefusesOpenCommand();
    void vehicleLeavesEarly_data();
    void vehicleLeavesEarly();
    void lateCaptureStaysWithItsPassage();
    void lateJoinAfterVehicleLeft();
    void cardNotTakenIsReissuedToTheNextTruck();
    void stopMidPassage_data();
    void stopMidPassage();
    void preparationRetryWaitsWhileStopped_data();
    void preparationRetryWaitsWhileStopped();
    void destroyedEngineIgnoresLateResults();
    void nullReadingsInTheDataLog();
    void passageReports_data();
    void passageReports();
    void secondTruckGetsItsOwnCard();
};

// Loop, capture, card prepared, reports, button (in Idle, in DataCollect or
// once the data are in), card written and presented, taken, barrier opened
// once, closed behind the truck, issuance transaction.
void tst_IssueEngine::wholePassage_data()
{
    QTest::addColumn<QString>("press");
    QTest::newRow("button after the data") << "WaitUser";
    QTest::newRow("button while collecting") << "DataCollect";
    QTest::newRow("button before the truck") << "Idle";
}

void tst_IssueEngine::wholePassage()
{
    QFETCH(QString, press);
    EntryLane lane;
    LogCapture log;
    // DataCollect lasts until the plate is pushed.
    delayPush(lane.lane.camera("alpr1"), QStringLiteral("ABC1234"), 300);
    QVERIFY(lane.start());
    const QString preparedUid = lane.s->cardId();
    QCOMPARE(preparedUid, lane.lane.machine->card().uid());
    QSignalSpy finished(&lane.engine, &Engine::sessionFinished);
    lane.lane.clearStates();

    if (press == "Idle") {
        lane.lane.pressButton();
        QCOMPARE(lane.s->state(), Session::DataCollect);
        lane.lane.loopOn(); // ignored: the passage is open
    } else {
        lane.lane.loopOn();
        QCOMPARE(lane.s->state(), Session::DataCollect);
        if (press == "DataCollect")
            lane.lane.pressButton();
    }
    const QString uuid = lane.s->uuid();
    if (press == "WaitUser") {
        QVERIFY(lane.lane.waitState(Session::WaitUser));
        QVERIFY(!lane.s->buttonPressed());
        lane.lane.pressButton();
    }
    QVERIFY(lane.lane.waitCardInMouth());
    QCOMPARE(lane.s->state(), Session::WaitCollect);
    QCOMPARE(lane.s->cardId(), preparedUid);
    QCOMPARE(openCommands(lane.lane), 0);
    QVERIFY(lane.lane.machine->driverTakesCard());
    QVERIFY(lane.lane.waitState(Session::Exit));
    LANE_TRY_COMPARE(lane.lane.barrierSim.boom(), BarrierSimulator::Open, Timeout);
    lane.lane.loopOff(); // ignored in Exit
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QVERIFY(lane.lane.waitState(Session::Idle));

    QList<Session::State> expected{Session::DataCollect};
    if (press == "WaitUser")
        expected << Session::WaitUser;
    expected << Session::Permission << Session::CardProcess << Session::WaitCollect << Session::Exit
             << Session::PostExit << Session::Idle;
    QCOMPARE(lane.lane.states(), expected);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(openCommands(lane.lane), 1);

    // The issuance transaction of the passage.
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::Issuance);
    QCOMPARE(t->uuid(), uuid);
    QCOMPARE(t->zoradDbId(), uuid);
    QCOMPARE(t->cardUid(), preparedUid);
    QCOMPARE(t->deviceSerial(), QStringLiteral("VT-000123"));
    QCOMPARE(t->errorDetails(), QString());

    // The card document, read back from the card the driver took.
    const SimCard card = lane.lane.machine->card();
    QCOMPARE(card.uid(), preparedUid);
    QCOMPARE(card.templateName(), QStringLiteral("VEXAv1"));
    const QJsonObject data = card.data();
    QCOMPARE(data.value("info").toObject().value("customsId").toInt(), 1234);
    QCOMPARE(data.value("info").toObject().value("status").toString(), QStringLiteral("active"));
    QCOMPARE(data.value("usageCounter").toInt(), 1);
    const QJsonArray usage = data.value("usageLog").toArray();
    QCOMPARE(usage.size(), 1);
    const QJsonObject record = usage.at(0).toObject();
    QCOMPARE(record.value("type").toString(), QStringLiteral("entry"));
    QCOMPARE(record.value("deviceId").toString(), QStringLiteral("VT-000123"));
    QCOMPARE(record.value("locationId").toString(), QStringLiteral("77"));
    QCOMPARE(record.value("usageCounter").toInt(), 0);

    // The reports: the weighing server's record and the front-camera record.
    LANE_TRY_COMPARE(weighingBodies(lane.lane).size(), 1, Timeout);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("cardId").toString(), preparedUid);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("licensePlate").toString(), QStringLiteral("ABC1234"));
    QCOMPARE(weighingBodies(lane.lane).at(0).value("scaleId").toString(), QStringLiteral("SCALE-1"));
    LANE_TRY_COMPARE(frontRecords(lane.lane).size(), 1, Timeout);
    const QJsonObject front = frontRecords(lane.lane).at(0);
    QCOMPARE(front.value("cardId").toString(), preparedUid);
    QCOMPARE(front.value("cardReaderId").toString(), QStringLiteral("VT-000123"));
    QCOMPARE(front.value("frontPlateNumber").toString(), QStringLiteral("ABC1234"));
    LANE_TRY_VERIFY(log.contains("[IssueEngine] Data sent successfully : eventId="), Timeout);
    LANE_TRY_VERIFY(log.contains("[IssueEngine] Data sent to local server successfully : id="), Timeout);

    // The log of the passage.
    QVERIFY(log.contains("[IssueEngine] State changed : (1)Idle -> (2)DataCollect"));
    QVERIFY(log.contains("[IssueEngine] --- DATA COLLECTED -----------------"));
    QVERIFY(log.contains("[IssueEngine] Card UID : " + preparedUid));
    QVERIFY(log.contains("[IssueEngine] Cameras  : 3"));
    QVERIFY(log.contains("[IssueEngine]   alpr1 : "));
    QVERIFY(log.contains("[IssueEngine] Card issued successfully : " + preparedUid));
    QVERIFY(log.contains("[IssueEngine] Ejecting card for collection (collectTimeout=5 sec)"));
    QVERIFY(log.contains("[IssueEngine] Barrier opened"));
    QVERIFY(log.contains("[IssueEngine] WARN: Ignoring in current state : Session::Exit"));
    if (press != "WaitUser")
        QVERIFY(log.contains("[IssueEngine] WARN: Ignoring in current state : Session::DataCollect"));

    // The idle lane has the next card ready.
    QVERIFY(lane.prepared());
    QVERIFY(lane.s->cardId() != preparedUid);
}

// A zone occupied by the peer refuses the passage: no card leaves the machine.
void tst_IssueEngine::nextZoneOccupied()
{
    LaneFixture::Options options;
    options.peer = true;
    EntryLane lane(options);
    QVERIFY(lane.start());
    QVERIFY(lane.lane.peer->setOccupied(true));
    LANE_TRY_VERIFY(lane.lane.zone->isOccupied(), Timeout);
    const QString uid = lane.s->cardId();

    lane.lane.pressButton();
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->errorDetails(), QStringLiteral("Next zone is occupied"));
    QCOMPARE(t->cardUid(), uid);
    QCOMPARE(lane.s->error(), QStringLiteral("Next zone is occupied"));
    QVERIFY(!lane.lane.states().contains(Session::CardProcess));
    QCOMPARE(lane.lane.machine->cardPlace(), Place::RfPosition);
    QCOMPARE(openCommands(lane.lane), 0);

    // The truck still on the loop starts the next passage at once; freed,
    // the zone lets it through.
    QVERIFY(lane.lane.waitEntered(Session::DataCollect, 2));
    QVERIFY(lane.lane.peer->setOccupied(false));
    LANE_TRY_VERIFY(!lane.lane.zone->isOccupied(), Timeout);
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(2));
    QCOMPARE(lane.lane.transactions().at(1)->type(), Transaction::Issuance);
    QCOMPARE(lane.lane.transactions().at(1)->cardUid(), uid);
    // A successful passage fills the zone.
    LANE_TRY_VERIFY(lane.lane.zone->isOccupied(), Timeout);
}

// A jam or a reader fault while the card is written: the issuer's error ends
// the passage with an error report; no card is presented, the barrier stays.
void tst_IssueEngine::cardFaultsMidPassage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("card jam") << "jam";
    QTest::newRow("reader fault") << "reader";
    QTest::newRow("write refused") << "write";
}

void tst_IssueEngine::cardFaultsMidPassage()
{
    QFETCH(QString, fault);
    EntryLane lane;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    if (fault == "jam")
        lane.lane.machine->setJammed(true);
    else if (fault == "reader")
        lane.lane.machine->refuseNext(Service::Rfid, QStringLiteral("/card/create"), 5, QStringLiteral("antenna fault"));
    else
        lane.lane.machine->refuseNext(Service::Rfid, QStringLiteral("/card/write"), 5, QStringLiteral("write error"));
    lane.lane.pressButton();
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QVERIFY2(!t->errorDetails().isEmpty(), qPrintable(t->errorDetails()));
    QCOMPARE(t->errorDetails(), lane.s->error());
    // A jam shows when the written card is to be ejected; a reader fault while writing.
    QCOMPARE(lane.lane.states().contains(Session::WaitCollect), fault == "jam");
    QCOMPARE(openCommands(lane.lane), 0);
    QVERIFY(lane.lane.machine->cardPlace() != Place::Mouth);
    QVERIFY(lane.lane.waitState(Session::Idle));
    QCOMPARE(lane.lane.transactions().size(), 1);
}

// A failing preparation is retried every second; the passage waits for it in
// DataCollect and goes on once a card is prepared.
void tst_IssueEngine::preparationRetriedUntilCardPrepared()
{
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.lane.start());
    for (int i = 0; i < 2; ++i)
        lane.lane.machine->refuseNext(Service::Dispenser, QStringLiteral("/issue"), CardMachineSimulator::ErrJammed,
                                      QStringLiteral("Card jammed"));
    lane.engine.start();
    lane.lane.loopOn();
    LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 2, Timeout);
    QCOMPARE(lane.s->state(), Session::DataCollect);
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QCOMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 2);
    QVERIFY(!lane.s->cardId().isEmpty());
    QCOMPARE(lane.s->cardId(), lane.lane.machine->card().uid());
}

// A refused open command is repeated every second until the barrier takes it.
void tst_IssueEngine::barrierRefusesOpenCommand()
{
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.barrierSim.setRefuseWrites(true);
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.waitState(Session::Exit));
    const QString retry = "[IssueEngine] ERROR: Failed to send Barrier open command. Retrying in 1000 msec";
    LANE_TRY_VERIFY(log.count(retry) >= 2, Timeout);
    QCOMPARE(lane.s->state(), Session::Exit);
    QCOMPARE(lane.lane.barrierSim.boom(), BarrierSimulator::Closed);
    lane.lane.barrierSim.setRefuseWrites(false);
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
    QCOMPARE(openCommands(lane.lane), 1);
    QVERIFY(log.count("[IssueEngine] Opening barrier") >= 3);
}

// Before the card is issued the truck may leave: the passage is dropped
// without a transaction and its late data never move the idle lane. From
// Permission on the departure is ignored and the passage completes.
void tst_IssueEngine::vehicleLeavesEarly_data()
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

void tst_IssueEngine::vehicleLeavesEarly()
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

    onEnter(lane.s, at, [&lane] { lane.engine.simLoopFree(); });
    lane.lane.loopOn();
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
    QVERIFY(log.contains("[IssueEngine] WARN: Ignoring in current state : Session::" + Session::stateToStr(at)));
}

// The truck leaves while its capture is still running and the next one
// arrives: the old capture's readings never become the new passage's, and
// the old passage's join never reports or moves the new one.
void tst_IssueEngine::lateCaptureStaysWithItsPassage()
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

// The readings are in but the preparation is still under way when the truck
// leaves: the idle lane skips a second preparation, and when the first one
// completes, the abandoned passage's join neither reports nor moves the lane.
void tst_IssueEngine::lateJoinAfterVehicleLeft()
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
void tst_IssueEngine::cardNotTakenIsReissuedToTheNextTruck()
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
void tst_IssueEngine::stopMidPassage_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("closed");
    QTest::newRow("DataCollect") << int(Session::DataCollect) << false;
    QTest::newRow("WaitUser") << int(Session::WaitUser) << false;
    QTest::newRow("CardProcess") << int(Session::CardProcess) << false;
    QTest::newRow("WaitCollect") << int(Session::WaitCollect) << true;
    QTest::newRow("Exit") << int(Session::Exit) << true;
}

void tst_IssueEngine::stopMidPassage()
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

// The preparation retry moves no card while the engine is stopped (a stopped
// lane, a card test), whether the preparation failed before the stop or
// after it; the next start takes the preparation up again.
void tst_IssueEngine::preparationRetryWaitsWhileStopped_data()
{
    QTest::addColumn<bool>("failsAfterStop");
    QTest::newRow("failed before the stop") << false;
    QTest::newRow("fails after the stop") << true;
}

void tst_IssueEngine::preparationRetryWaitsWhileStopped()
{
    QFETCH(bool, failsAfterStop);
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.lane.start());
    const QString issue = QStringLiteral("/issue");
    if (failsAfterStop)
        lane.lane.machine->leaveNextUnanswered(Service::Dispenser, issue); // fails on the command time-out
    else
        lane.lane.machine->refuseNext(Service::Dispenser, issue, CardMachineSimulator::ErrJammed,
                                      QStringLiteral("Card jammed"));
    lane.engine.start();
    if (failsAfterStop)
        LANE_TRY_COMPARE(lane.lane.machine->requests(Service::Dispenser, issue).size(), 1, Timeout);
    else
        LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 1, Timeout);
    lane.engine.stop();
    LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 1, Timeout);
    const int issues = lane.lane.machine->requests(Service::Dispenser, issue).size();

    // Three retry periods without a single card movement.
    QElapsedTimer clock;
    clock.start();
    LANE_TRY_VERIFY(clock.elapsed() > 3 * IssueEngine::PrepareRetryMsec, Timeout);
    QCOMPARE(lane.lane.machine->requests(Service::Dispenser, issue).size(), issues);
    QCOMPARE(lane.lane.machine->cardPlace(), Place::Cartridge);
    QVERIFY(lane.engine.preparationInProgress());

    QVERIFY(lane.startEngine());
    QCOMPARE(lane.s->cardId(), lane.lane.machine->card().uid());
    QVERIFY(lane.passage());
}

// Results that arrive after the engine was destroyed act on nothing.
void tst_IssueEngine::destroyedEngineIgnoresLateResults()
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

// A camera that delivered nothing leaves a null reading: the data log shows
// "<null>" for it, and both reports treat it as no reading at all (the
// weighing server gets the other plate camera's plate; the front-camera record
// goes out with the card and no plate fields, not even the camera's id).
void tst_IssueEngine::nullReadingsInTheDataLog()
{
    LaneFixture::Options options;
    options.cameras = QStringList{"alpr1", "alpr2"};
    EntryLane lane(options, QStringList{"alpr1"});
    lane.lane.camera("alpr2").setTriggerPushes({{"/plate", CameraSimulator::plateMessage("BACK999")}});
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QVERIFY(lane.s->readings().contains("alpr1"));
    QVERIFY(!lane.s->readings().value("alpr1"));
    QVERIFY(log.contains("[IssueEngine] Cameras  : 2"));
    QVERIFY(log.contains("[IssueEngine]   alpr1 : <null>"));
    QVERIFY(log.contains("[IssueEngine]   alpr2 : BACK999 ("));

    LANE_TRY_COMPARE(weighingBodies(lane.lane).size(), 1, Timeout);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("licensePlate").toString(), QString("BACK999"));
    LANE_TRY_COMPARE(frontRecords(lane.lane).size(), 1, Timeout);
    const QJsonObject front = frontRecords(lane.lane).at(0);
    QCOMPARE(front.value("cardId").toString(), lane.s->cardId());
    QVERIFY(!front.value("cardId").toString().isEmpty());
    for (const char *field : {"alprId", "frontPlateNumber", "vehicleType", "countryCode", "adrPlate"})
        QVERIFY2(front.value(field).toString().isEmpty(), field);
    QCOMPARE(front.value("confidence").toInt(), 0);
    QCOMPARE(front.value("frontImages").toArray(), QJsonArray());

    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
}

// The reports are fire-and-forget: an unusable weighing-server setting or an
// inactive service bus skips that report with a warning, the other one is
// still sent, and the passage goes on.
void tst_IssueEngine::passageReports_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("weighing");
    QTest::addColumn<int>("front");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no local url") << "local/url" << QVariant(QString()) << 0 << 1
                                  << "WARN: Local server url is invalid. Will not send collected data";
    QTest::newRow("no scale id") << "local/scaleId" << QVariant(QString()) << 0 << 1
                                 << "WARN: Local server scaleId is empty. Will not send collected data";
    QTest::newRow("bus inactive") << "esb/url" << QVariant(QString()) << 1 << 0
                                  << "WARN: ESB is inactive. Skipping ESB data transmission.";
}

void tst_IssueEngine::passageReports()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, weighing);
    QFETCH(int, front);
    QFETCH(QString, warning);
    LaneFixture::Options options;
    options.settings.insert(key, value);
    EntryLane lane(options);
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QVERIFY(log.contains("[IssueEngine] " + warning));
    QVERIFY(log.contains("[IssueEngine] Seding collected data to local server (scaleId"));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(weighingBodies(lane.lane).size(), weighing);
    QCOMPARE(frontRecords(lane.lane).size(), front);
}

// Two trucks in a row: each gets its own card and its own transaction.
void tst_IssueEngine::secondTruckGetsItsOwnCard()
{
    EntryLane lane;
    QVERIFY(lane.start());
    const QString first = lane.s->cardId();
    QVERIFY(lane.passage());
    QCOMPARE(lane.taken.uid(), first);
    const QString second = lane.s->cardId();
    QVERIFY(second != first);
    QVERIFY(lane.passage());
    QCOMPARE(lane.lane.transactions().size(), 2);
    QCOMPARE(lane.lane.transactions().at(0)->cardUid(), first);
    QCOMPARE(lane.lane.transactions().at(1)->cardUid(), second);
    QVERIFY(lane.lane.transactions().at(0)->uuid() != lane.lane.transactions().at(1)->uuid());
    QCOMPARE(openCommands(lane.lane), 2);
}

QTEST_GUILESS_MAIN(tst_IssueEngine)
#include "tst_issueengine.moc"
