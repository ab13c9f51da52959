// Whole exit passages on real peers: the card machine, barrier, camera and
// service-bus simulators on a real broker, the GPIO stand-in under the loop.

#include "ExitLane.h"
#include "NullReadings.h"

#include "VEXAv1Card.h"

#include <QJsonArray>
#include <QtTest>

using Backend::Transaction;
using Place = CardMachineSimulator::Place;
using Endpoint = sim::ServiceBusSimulator::Endpoint;

namespace {

constexpr int Timeout = ExitLane::Timeout;

// True when the lines hold the expected ones in this order (others may come between).
bool inOrder(const QStringList &lines, const QStringList &expected)
{
    // One forward scan: at moves past each match, so a line can satisfy only one expected entry.
    // With lines A, X, B the expected A, B matches at 0 and 2; the expected B, A finds B at 2,
    // runs off the end looking for A and gives false. Lines are compared whole, not by fragment.
    int at = 0;
    for (const QString &want : expected) {
        while (at < lines.size() && lines.at(at) != want)
            ++at;
        if (at == lines.size())
            return false;
        ++at;
    }
    return true;
}

// Makes the service bus client inactive: without a URL it stops.
bool stopBus(ExitLane &exit)
{
    // The client reacts to the configuration change by itself, so the helper waits for the Stopped
    // state. False means that the state was not reached within Timeout, and the callers verify
    // that before they send a truck.
    exit.lane.config->set(QStringLiteral("esb/url"), QString());
    return LaneFixture::waitFor([&exit] { return exit.lane.esb->state() == Backend::ESB::Stopped; }, Timeout);
}

} // namespace

// Every test builds its own ExitLane, so sessions, box counts and bus requests start afresh, also
// for each row of a _data() slot. The tests share one pattern: set up the peers, bring in a truck
// or a card, wait for a session state, then check what the session, the machine, the bus and the
// transactions hold.
class TestCollectEngine : public QObject
{
    Q_OBJECT

private slots:
    void passage_data();
    void passage();
    void passageLog();
    void cardBeforeReadings_data();
    void cardBeforeReadings();
    void busExchange_data();
    void busExchange();
    void backRecord();
    void nullReadingsInTheBackRecord_data();
    void nullReadingsInTheBackRecord();
    void nextZoneOccupied();
    void loopOccupiedAtIdle();
    void stopDisablesAcceptance();
    void boomCycledWhileTheLinkWasDown();
};

// A truck on the loop, its driver inserting a card once the readings are in,
// the bus deciding, the card kept or handed back, the barrier, the transaction.
void TestCollectEngine::passage_data()
{
    QTest::addColumn<bool>("busActive");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("busCardReturn");
    QTest::addColumn<QString>("mode");
    // The outcome expected for the card, as opposed to busCardReturn, which is only what the bus
    // asks for. In the granted rows the mode "true" returns the card and "false" keeps it whatever
    // the bus says, while "auto", "esb", an empty mode and "TRUE" follow the bus. A refused card
    // goes back in every row.
    QTest::addColumn<bool>("returned"); // the card goes back to the driver
    QTest::addColumn<bool>("granted");

    QTest::newRow("OPEN, card kept") << true << "OPEN" << false << "auto" << false << true;
    QTest::newRow("OPEN, card returned") << true << "OPEN" << true << "auto" << true << true;
    QTest::newRow("OPEN, mode esb returns") << true << "OPEN" << true << "esb" << true << true;
    QTest::newRow("OPEN, empty mode keeps") << true << "OPEN" << false << "" << false << true;
    QTest::newRow("OPEN, mode true returns") << true << "OPEN" << false << "true" << true << true;
    QTest::newRow("OPEN, mode false keeps") << true << "OPEN" << true << "false" << false << true;
    QTest::newRow("OPEN, mode TRUE is the bus's") << true << "OPEN" << false << "TRUE" << false << true;
    QTest::newRow("refused") << true << "DENY" << false << "auto" << true << false;
    QTest::newRow("refused with card return") << true << "CLOSE" << true << "auto" << true << false;
    // The code is compared with its case: "open" is not "OPEN", so it counts as a refusal like
    // "DENY" and "CLOSE".
    QTest::newRow("lower-case open refused") << true << "open" << false << "auto" << true << false;
    // With the client stopped there is no decision: the passage is granted, and without a bus flag
    // "auto" keeps the card.
    QTest::newRow("bus stopped, kept") << false << "" << false << "auto" << false << true;
    QTest::newRow("bus stopped, mode true returns") << false << "" << false << "true" << true << true;
}

void TestCollectEngine::passage()
{
    QFETCH(bool, busActive);
    QFETCH(QString, code);
    QFETCH(bool, busCardReturn);
    QFETCH(QString, mode);
    QFETCH(bool, returned);
    QFETCH(bool, granted);

    ExitLane exit;
    exit.lane.config->set(QStringLiteral("terminal/cardReturnMode"), mode);
    exit.lane.bus.setDecision(ExitLane::CardUid, ExitLane::decision(code, busCardReturn));
    QVERIFY(exit.start());
    if (!busActive)
        QVERIFY(stopBus(exit));
    // The box is checked by its growth, not by a fixed number, so its starting count does not
    // matter.
    const int boxBefore = exit.lane.storageBox->count();
    Session *s = exit.session();

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    // Copied while the passage runs. The transaction is compared with it later, whatever the
    // session holds by then.
    const QString uuid = s->uuid();
    QVERIFY(s->start().isValid());
    QCOMPARE(s->readings().size(), 3);
    // The card goes in with the counter 5. Below, the log record carries that 5, the value before
    // the passage, while the card itself has moved on to 6.
    QVERIFY(exit.insertCard(ExitLane::CardUid, 5));

    if (granted) {
        // Only a returned card needs the driver: it is taken here before the wait for Exit. A kept
        // card goes to the box without any help from the test.
        if (returned)
            QVERIFY(exit.lane.takeCard());
        QVERIFY(exit.lane.waitState(Session::Exit));
        // This flag repeats the wish of the bus, not where the card went. In the row "OPEN, mode
        // true returns" the card goes back, yet the flag is false; in "OPEN, mode false keeps" it
        // is true although the card stays. With the bus stopped it is false.
        QCOMPARE(s->cardReturned(), busActive && busCardReturn);
        const QSharedPointer<VEXAv1Card> card = s->card();
        QVERIFY(card);
        QCOMPARE(card->usageCounter(), 6);
        // The session's card object is updated in every granted passage, also when the card is
        // kept and nothing gets written to it. Its usageLog holds just the new record here; the
        // earlier record shows up only when the physical card is read with cardLog() below.
        const QJsonArray added = card->data().value("usageLog").toArray();
        QCOMPARE(added.size(), 1);
        const QJsonObject record = added.first().toObject();
        // The record's type depends on where the card goes: "entry" for a card handed back to the
        // driver, "exit" for one that stays in the box.
        QCOMPARE(record.value("type").toString(), returned ? QString("entry") : QString("exit"));
        QCOMPARE(record.value("usageCounter").toInt(), 5);
        QCOMPARE(record.value("deviceId").toString(), QString("VT-000123"));
        QCOMPARE(record.value("locationId").toString(), QString("77"));
        QCOMPARE(record.value("timestamp").toString(), s->start().toString(VEXAv1Card::TimestampFormat));

        QVERIFY(exit.lane.driveThroughBarrier());
        const Transaction::Ptr t = exit.transaction();
        QVERIFY(t);
        QCOMPARE(t->type(), Transaction::Scan);
        QCOMPARE(t->uuid(), uuid);
        QCOMPARE(t->zoradDbId(), uuid);
        QCOMPARE(t->cardUid(), ExitLane::CardUid);
        QCOMPARE(t->deviceSerial(), QString("VT-000123"));
        QCOMPARE(t->errorDetails(), QString());
        QVERIFY(s->result());
    } else {
        QVERIFY(exit.lane.waitState(Session::Error));
        QCOMPARE(s->error(), QString("Held by customs"));
        // Stays false even in the row "refused with card return", where the bus did ask for a
        // return. The card comes back because of the failure, not because of the flag.
        QVERIFY(!s->cardReturned());
        // Handed back 1000 ms after the failure, then the passage is closed.
        QVERIFY(exit.lane.takeCard());
        const Transaction::Ptr t = exit.transaction();
        QVERIFY(t);
        QCOMPARE(t->type(), Transaction::ErrorReport);
        QCOMPARE(t->uuid(), uuid);
        QCOMPARE(t->cardUid(), ExitLane::CardUid);
        QCOMPARE(t->errorDetails(), QString("Held by customs"));
        QVERIFY(!s->result());
        // A refused passage must not send a single command to the barrier, not only leave it
        // closed.
        QVERIFY(exit.lane.barrierSim.commands().isEmpty());
    }

    // Both outcomes end in Idle. Waiting for it first means that the passage has run to its end
    // when the transactions are counted, so a second one sent on the way would show.
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
    // The card went where the passage put it; the path is free for the next truck.
    QCOMPARE(exit.machine().cardPlace(), returned ? Place::Taken : Place::Box);
    QCOMPARE(exit.lane.storageBox->count(), boxBefore + (returned ? 0 : 1));
    // A returned card carries the written record; a kept one is never written.
    const QJsonArray onCard = exit.cardLog();
    // The inserted card already holds one record. Only a card that is both granted and returned
    // gets a second; a refused card comes back as it was, with one, and so does the kept card in
    // the box.
    QCOMPARE(onCard.size(), returned && granted ? 2 : 1);
    if (returned && granted) {
        QCOMPARE(onCard.last().toObject().value("type").toString(), QString("entry"));
        QCOMPARE(exit.machine().card().data().value("usageCounter").toInt(), 6);
    }
    // The bus was asked only while it was active.
    QCOMPARE(exit.lane.bus.count(Endpoint::Permission), busActive ? 1 : 0);
    QCOMPARE(exit.lane.bus.count(Endpoint::TruckAlprBack), busActive ? 1 : 0);
    QVERIFY(exit.machine().acceptEnabled());
}

// The engine's lines of one passage, in the order the passage writes them.
void TestCollectEngine::passageLog()
{
    ExitLane exit;
    QVERIFY(exit.start());
    // Created after the lane is up, so the expected list can begin with the truck instead of the
    // start-up lines.
    LogCapture log;
    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.driveThroughBarrier());
    QVERIFY(exit.transaction());
    // The camera lines and the confirmation of the sent data are left out of this list, as
    // inOrder() accepts other lines in between; they are checked by count further down.
    const QStringList expected{"Vehicle present",
                             "State changed : (1)Idle -> (2)DataCollect",
                             "--- DATA COLLECTED -----------------",
                             "Card UID : ",
                             "Cameras  : 3",
                             "------------------------------------",
                             "State changed : (2)DataCollect -> (3)WaitUser",
                             "Card inserted",
                             "State changed : (3)WaitUser -> (4)Permission",
                             "Seding collected data to ESB",
                             "Requesting ESB permission for opening barrier",
                             "ESB permission granted : code=OPEN desc=Passage granted cardReturn=no",
                             "State changed : (4)Permission -> (5)CardProcess",
                             "Processing card : " + ExitLane::CardUid,
                             "Checking if card should be returned : conf=auto esb=false",
                             "Collecting card : " + ExitLane::CardUid,
                             "Card collected successfully : <null>",
                             "State changed : (5)CardProcess -> (7)Exit",
                             "Opening barrier",
                             "Barrier opened",
                             "Barrier closed",
                             "State changed : (7)Exit -> (8)PostExit",
                             "State changed : (8)PostExit -> (1)Idle",
                             "Enabled card auto-accept"};
    // The lines are fetched again on every try, because the last ones are written only after the
    // transaction has been seen.
    LANE_TRY_VERIFY(inOrder(exit.engineLines(log), expected), Timeout);
    // This passage's lines: the truck still on the loop opens the next one.
    QStringList lines = exit.engineLines(log);
    // The wait above has proved that the Idle line exists. Without it indexOf() would give -1, and
    // mid(0, -1) would return all lines instead of the first passage's.
    lines = lines.mid(0, lines.indexOf("State changed : (8)PostExit -> (1)Idle"));
    // One line per camera, with some text after the colon. Which camera comes first is left open.
    for (const char *camera : {"alpr1", "alpr2", "ccr1"})
        QCOMPARE(lines.filter(QRegularExpression("^  " + QString(camera) + " : .+")).size(), 1);
    QCOMPARE(lines.filter("Data sent successfully : eventId=").size(), 1);
    QVERIFY(log.contains("[Engine] Sending CardBO transaction : "));
}

// A card inserted before the readings are in sends the passage straight to
// Permission once they arrive, whether it came before the truck or during the capture.
void TestCollectEngine::cardBeforeReadings_data()
{
    QTest::addColumn<bool>("truckFirst");
    QTest::newRow("card in Idle, no truck") << false;
    QTest::newRow("card during DataCollect") << true;
}

void TestCollectEngine::cardBeforeReadings()
{
    QFETCH(bool, truckFirst);
    ExitLane exit;
    QVERIFY(exit.start());
    LogCapture log;
    // The slow answers are set before the truck arrives, because its arrival starts the capture.
    // They keep the session in DataCollect until the card is in.
    if (truckFirst) {
        // The cameras answer late: the card comes in while they are busy.
        for (const char *name : {"alpr1", "alpr2", "ccr1"})
            exit.lane.camera(name).setAnswer("trigger.cgi", CameraSimulator::Answer{0, false, 1500});
        exit.lane.loopOn();
        QVERIFY(exit.lane.waitState(Session::DataCollect));
    }
    // In the row without a truck this test never switches the loop on: the card alone takes the
    // session from Idle through to Exit.
    QVERIFY(exit.insertCard());
    QVERIFY(exit.waitCardInSession());
    QVERIFY(exit.session()->buttonPressed());
    if (truckFirst) {
        // The insertion is logged as ignored, since DataCollect does not act on it, but the card
        // and the button flag stay in the session. That is what lets the passage skip WaitUser
        // later.
        QCOMPARE(exit.session()->state(), Session::DataCollect);
        QVERIFY(log.contains("[CollectEngine] WARN: Ignoring in current state : "));
    }
    QVERIFY(exit.lane.waitState(Session::Exit));
    // The recorded history is searched, not the current state: a short stop in WaitUser would be
    // over by the time Exit is reached.
    QVERIFY(!exit.lane.states().contains(Session::WaitUser));
    QVERIFY(exit.lane.states().contains(Session::Permission));
    QVERIFY(exit.lane.driveThroughBarrier());
    QCOMPARE(exit.transaction()->type(), Transaction::Scan);
}

// What the bus exchange does when one of its messages fails.
void TestCollectEngine::busExchange_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("permitted");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("logged");

    // Only a failed permission exchange ends the passage. A refused back record or a lane without
    // cameras leaves a line in the log, and the truck still gets out with an empty error.
    QTest::newRow("back record refused") << "record" << true << "" << "ERROR: Data send failed : ";
    QTest::newRow("permission exchange fails") << "permission" << false << "Communication error"
                                               << "ERROR: ESB Permission rejected : code=ERROR desc=Communication error";
    QTest::newRow("no camera configured") << "cameras" << true << ""
                                          << "WARN: No cameras configured. Skipping ESB data transmission.";
}

void TestCollectEngine::busExchange()
{
    QFETCH(QString, failure);
    QFETCH(bool, permitted);
    QFETCH(QString, error);
    QFETCH(QString, logged);

    LaneFixture::Options options;
    // The camera list is an option of the lane and has to be settled before the lane is built. The
    // failing bus answers can be set later, as long as the card is not in yet.
    if (failure == "cameras")
        options.cameras.clear();
    ExitLane exit(options);
    QVERIFY(exit.start());
    if (failure == "record")
        exit.lane.bus.setAnswer(Endpoint::TruckAlprBack, 500, R"({"error":"Back record rejected"})");
    // The error status with an unreadable body reaches the engine as a decision of its own, with
    // the code ERROR and the description "Communication error", so it takes the same way as a
    // refusal by the bus.
    if (failure == "permission")
        exit.lane.bus.setAnswer(Endpoint::Permission, 503, "not json");
    LogCapture log;

    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.waitEntered(Session::Permission));
    QVERIFY(exit.lane.waitState(permitted ? Session::Exit : Session::Error));
    QVERIFY(log.contains("[CollectEngine] " + logged));
    QCOMPARE(exit.session()->error(), error);
    // The permission request follows the back record, whatever became of it.
    QCOMPARE(exit.lane.bus.count(Endpoint::Permission), 1);
    // Without cameras there is nothing to send, so no back record is attempted, while the
    // permission is still requested once.
    QCOMPARE(exit.lane.bus.count(Endpoint::TruckAlprBack), failure == "cameras" ? 0 : 1);
    if (!permitted) {
        QVERIFY(exit.lane.takeCard());
        QCOMPARE(exit.transaction()->type(), Transaction::ErrorReport);
        QCOMPARE(exit.transaction()->errorDetails(), error);
    }
}

// The back cameras' record names the passage's card, reader and cameras.
void TestCollectEngine::backRecord()
{
    LaneFixture::Options options;
    options.cameras = QStringList{"alpr1", "alpr2", "ccr1", "ccr2"};
    ExitLane exit(options);
    // Each camera gets a value of its own, so a mixed-up field shows at once. Of the two container
    // numbers the record carries the one from ccr2, although ccr1 delivered one too.
    exit.lane.camera("alpr2").setTriggerPushes({{"/plate", CameraSimulator::plateMessage("BACK123", 0.4299)}});
    exit.lane.camera("ccr1").setTriggerPushes({{"/container", CameraSimulator::containerMessage("MSCU1111111")}});
    exit.lane.camera("ccr2").setTriggerPushes({{"/container", CameraSimulator::containerMessage("MSCU2222222")}});
    QVERIFY(exit.start());

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    QVERIFY(exit.insertCard());
    // The permission request is sent after the back record, so once it has arrived the record must
    // be there as well and needs no wait of its own.
    LANE_TRY_COMPARE(exit.lane.bus.count(Endpoint::Permission), 1, Timeout);
    QCOMPARE(exit.lane.bus.count(Endpoint::TruckAlprBack), 1);
    const QJsonObject back = exit.lane.bus.requests(Endpoint::TruckAlprBack).first().body;
    const QJsonObject permission = exit.lane.bus.requests(Endpoint::Permission).first().body;
    Session *s = exit.session();
    QCOMPARE(back.value("cardId").toString(), ExitLane::CardUid);
    QCOMPARE(back.value("cardReaderId").toString(), QString("VT-000123"));
    QCOMPARE(back.value("backPlateNumber").toString(), QString("BACK123"));
    // The record names the cameras by their zoradId(), not by the configuration names used to look
    // them up here.
    QCOMPARE(back.value("backAlprId").toString(), exit.lane.cameraManager->find("alpr2")->zoradId());
    QCOMPARE(back.value("sideCcr1").toString(), exit.lane.cameraManager->find("ccr1")->zoradId());
    QCOMPARE(back.value("sideCcr2").toString(), exit.lane.cameraManager->find("ccr2")->zoradId());
    QCOMPARE(back.value("containerISOCode").toString(), QString("MSCU2222222"));
    // The expected list is built from the session's own readings while the passage is still open.
    // The order counts: ccr1 before ccr2, and for each of them the plate image before the full
    // image, with empty images left out.
    QStringList images;
    for (const char *name : {"ccr1", "ccr2"}) {
        for (const QByteArray &image : {s->ccrReading(name)->plateImage(), s->ccrReading(name)->image()}) {
            if (!image.isEmpty())
                images << QString::fromUtf8(image);
        }
    }
    QCOMPARE(back.value("containerImages").toArray(), QJsonArray::fromStringList(images));
    QCOMPARE(back.value("timestamp"), permission.value("timestamp"));
    QCOMPARE(permission.value("cardId").toString(), ExitLane::CardUid);
    QCOMPARE(permission.value("cardReaderId").toString(), QString("VT-000123"));
    QVERIFY(exit.lane.waitState(Session::Exit));
}

// A camera that delivered nothing leaves a null reading: the data log shows
// "<null>" for it and the back-camera record treats it as no reading at all,
// the other readings filling their fields as usual.
void TestCollectEngine::nullReadingsInTheBackRecord_data()
{
    QTest::addColumn<QString>("null");
    QTest::addColumn<QString>("plate");     // backPlateNumber
    QTest::addColumn<bool>("backAlprId");   // set
    QTest::addColumn<bool>("sideCcr2");     // set
    QTest::addColumn<QString>("container"); // containerISOCode
    QTest::addColumn<int>("containerImages");

    // One camera per row is silenced. Without alpr2 the plate and its camera id are empty. Without
    // ccr1 the container number still comes from ccr2; without ccr2 it falls back to the one from
    // ccr1. Each container camera adds one image, hence 2, 1 and 1.
    QTest::newRow("back plate camera") << "alpr2" << "" << false << true << "MSCU2222222" << 2;
    QTest::newRow("first container camera") << "ccr1" << "BACK123" << true << true << "MSCU2222222" << 1;
    QTest::newRow("second container camera") << "ccr2" << "BACK123" << true << false << "MSCU1111111" << 1;
}

void TestCollectEngine::nullReadingsInTheBackRecord()
{
    QFETCH(QString, null);
    QFETCH(QString, plate);
    QFETCH(bool, backAlprId);
    QFETCH(bool, sideCcr2);
    QFETCH(QString, container);
    QFETCH(int, containerImages);

    LaneFixture::Options options;
    options.cameras = QStringList{"alpr2", "ccr1", "ccr2"};
    ExitLane exit(options);
    // Replaces the lane's engine before start(), so that the passage is run by the one that nulls
    // the chosen reading. The cameras themselves still push their messages.
    exit.engine = std::make_unique<NullReadings<CollectEngine>>(&exit.lane.host, QStringList{null});
    exit.lane.camera("alpr2").setTriggerPushes({{"/plate", CameraSimulator::plateMessage("BACK123")}});
    exit.lane.camera("ccr1").setTriggerPushes({{"/container", CameraSimulator::containerMessage("MSCU1111111")}});
    exit.lane.camera("ccr2").setTriggerPushes({{"/container", CameraSimulator::containerMessage("MSCU2222222")}});
    LogCapture log;
    QVERIFY(exit.start());

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    // value() also gives null for a key that is absent. The two log checks that follow settle it:
    // the camera is still counted among the 3 and is listed as "<null>".
    QVERIFY(!exit.session()->readings().value(null));
    QVERIFY(log.contains("[CollectEngine] Cameras  : 3"));
    QVERIFY(log.contains("[CollectEngine]   " + null + " : <null>"));
    QVERIFY(exit.insertCard());
    LANE_TRY_COMPARE(exit.lane.bus.count(Endpoint::Permission), 1, Timeout);
    QCOMPARE(exit.lane.bus.count(Endpoint::TruckAlprBack), 1);
    const QJsonObject back = exit.lane.bus.requests(Endpoint::TruckAlprBack).first().body;
    QCOMPARE(back.value("cardId").toString(), ExitLane::CardUid);
    QCOMPARE(back.value("backPlateNumber").toString(), plate);
    QCOMPARE(back.value("backImages").toArray().isEmpty(), plate.isEmpty());
    QCOMPARE(!back.value("backAlprId").toString().isEmpty(), backAlprId);
    // This needs no column: sideCcr1 is empty just in the row that silences ccr1.
    QCOMPARE(back.value("sideCcr1").toString().isEmpty(), null == "ccr1");
    QCOMPARE(!back.value("sideCcr2").toString().isEmpty(), sideCcr2);
    QCOMPARE(back.value("containerISOCode").toString(), container);
    QCOMPARE(back.value("containerImages").toArray().size(), containerImages);
    QVERIFY(exit.lane.waitState(Session::Exit));
}

// With the next zone occupied the bus is not asked; the card goes back.
void TestCollectEngine::nextZoneOccupied()
{
    LaneFixture::Options options;
    options.peer = true;
    ExitLane exit(options);
    QVERIFY(exit.start());
    // Set once the lane is running and before the card goes in, so the zone is already occupied
    // when the engine decides about the passage.
    exit.lane.zone->setIsOccupied(true);
    LogCapture log;

    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.waitState(Session::Error));
    QCOMPARE(exit.session()->error(), QString("Next zone is occupied"));
    // The text says ERROR, but the line is logged at info level, so it has to be looked for among
    // the info messages.
    QVERIFY(log.texts(QtInfoMsg).contains("[CollectEngine] ERROR: Next zone is occupied"));
    QVERIFY(exit.lane.takeCard());
    const Transaction::Ptr t = exit.transaction();
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->errorDetails(), QString("Next zone is occupied"));
    // The zone is checked before the bus exchange begins: neither the permission request nor the
    // back record goes out.
    QCOMPARE(exit.lane.bus.count(Endpoint::Permission), 0);
    QCOMPARE(exit.lane.bus.count(Endpoint::TruckAlprBack), 0);
}

// A truck already on the loop when the lane becomes idle starts its passage at once.
void TestCollectEngine::loopOccupiedAtIdle()
{
    ExitLane exit;
    // The loop is occupied before the lane and the engine start, so no arrival happens while the
    // engine runs. It has to look at the loop itself when it enters Idle.
    exit.lane.loopOn();
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    exit.engine->start();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    // Only the first three states are compared. They show that Idle was really entered and that
    // the passage followed from it directly.
    QCOMPARE(exit.lane.states().mid(0, 3),
             (QList<Session::State>{Session::Idle, Session::DataCollect, Session::WaitUser}));
}

// Stopping the lane switches card acceptance off; starting it switches it on again.
void TestCollectEngine::stopDisablesAcceptance()
{
    ExitLane exit;
    QVERIFY(exit.start());
    LogCapture log;
    exit.engine->stop();
    QCOMPARE(exit.session()->state(), Session::Stopped);
    // The session is Stopped as soon as stop() returns, but the machine learns of it over the
    // broker, so its side has to be waited for. Inserting a card before that could still succeed.
    LANE_TRY_VERIFY(!exit.machine().acceptEnabled(), Timeout);
    LANE_TRY_VERIFY(log.contains("[CollectEngine] Disabled card auto-accept"), Timeout);
    // The simulator turns the card away while acceptance is off. The same insertion succeeds after
    // the restart, which shows that the refusal came from the stop.
    QVERIFY(!exit.insertCard());
    exit.engine->start();
    LANE_TRY_VERIFY(exit.machine().acceptEnabled(), Timeout);
    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.waitState(Session::Exit));
}

// The link to the controller drops once the open command is taken, and the
// boom opens and closes behind the truck unseen: the truck leaving the lane's
// loop is the evidence, and the passage closes once, with its scan.
void TestCollectEngine::boomCycledWhileTheLinkWasDown()
{
    ExitLane exit;
    exit.lane.bus.setDecision(ExitLane::CardUid, ExitLane::decision("OPEN", false));
    QVERIFY(exit.start());
    LaneFixture &l = exit.lane;
    // Set before the truck arrives, so that the boom's movement is hidden for the whole passage.
    l.hideBoomMotion();
    l.loopOn();
    QVERIFY(l.waitState(Session::WaitUser));
    const QString uuid = exit.session()->uuid();
    QVERIFY(exit.insertCard());
    // The link may drop only after Exit is reached, when the passage has got as far as opening the
    // barrier. An earlier drop would test a different failure.
    QVERIFY(l.waitState(Session::Exit));
    QVERIFY(l.cycleBoomWhileLinkDown());
    // Started after the boom has cycled, so "Vehicle left" can only stem from the loop being freed
    // on the next line.
    LogCapture log;
    l.loopOff();
    QVERIFY(LaneFixture::waitFor([&log] { return log.contains("Vehicle left"); }, ExitLane::Timeout));
    // The freed loop must be acted on in Exit, not dismissed as a signal that does not fit the
    // state.
    QVERIFY(!log.contains("WARN: Ignoring in current state"));
    QVERIFY(l.linkBack());
    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::Scan);
    QCOMPARE(t->uuid(), uuid);
    QVERIFY(l.waitState(Session::Idle));
    // Counted after the link is back and the session is in Idle: the returning controller status
    // must not close the same passage a second time.
    QCOMPARE(l.transactions().size(), 1);
}

// Runs on a QCoreApplication: the tests need an event loop for timers, sockets and queued signals,
// but no display.
QTEST_GUILESS_MAIN(TestCollectEngine)
#include "tst_collectengine.moc"
