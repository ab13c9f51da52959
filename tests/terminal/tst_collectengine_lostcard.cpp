// Exit lanes where the card machine's word about a card went missing: the
// card lies on the reader all the same, and the lane must not stay blocked.

#include "ExitLane.h"

#include <QtTest>

using Backend::Transaction;
using Place = CardMachineSimulator::Place;
using Service = CardMachineSimulator::Service;

namespace {

constexpr int Timeout = ExitLane::Timeout;
const QString Assumed =
    QStringLiteral("[Dispenser] WARN: Card on the antenna without insertion message. Taking it as inserted.");
const QString Found = QStringLiteral("[CollectEngine] WARN: Card found on the reader while idle : ");

// A card lying in the mouth before the engine starts, as a hand-back cut
// short by the last run's end leaves it.
bool cardLeftInTheMouth(ExitLane &exit)
{
    if (!exit.machine().leaveCardOnAntenna(LaneFixture::issuedCardDocument(ExitLane::CardUid, 1234))
        || !LaneFixture::waitFor([&exit] { return exit.lane.dispenser->cardInRfid(); }, Timeout))
        return false;
    bool ejected = false;
    exit.lane.cardIssuer->eject().done([&ejected](manager::CardIssuer::Result) { ejected = true; });
    return LaneFixture::waitFor([&ejected] { return ejected; }, Timeout) && exit.machine().cardPlace() == Place::Mouth;
}

} // namespace

class TestCollectEngineLostCard : public QObject
{
    Q_OBJECT

private slots:
    void lostInsertion_data();
    void lostInsertion();
    void cardFoundAtIdle_data();
    void cardFoundAtIdle();
    void cardHandedBackIsNotCollected();
    void cardInsertedAsTheLaneStops_data();
    void cardInsertedAsTheLaneStops();
    void cardFoundUnread_data();
    void cardFoundUnread();
    void cardFoundInTheMouth_data();
    void cardFoundInTheMouth();
    void cardInTheMouthNotTakenBackIn_data();
    void cardInTheMouthNotTakenBackIn();
};

// The insertion message is lost: the card seen on the reader starts the
// passage, which ends as any exit passage, with one read and one transaction.
void TestCollectEngineLostCard::lostInsertion_data()
{
    QTest::addColumn<bool>("truckFirst");
    QTest::newRow("truck waiting for the card") << true;
    QTest::newRow("card before the truck") << false;
}

void TestCollectEngineLostCard::lostInsertion()
{
    QFETCH(bool, truckFirst);
    ExitLane exit;
    exit.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", false));
    exit.lane.dispenser->setInsertionWait(300);
    QVERIFY(exit.start());
    const int box = exit.lane.storageBox->count();
    LogCapture log;

    if (truckFirst) {
        exit.lane.loopOn();
        QVERIFY(exit.lane.waitState(Session::WaitUser));
    }
    exit.machine().loseNext(Service::Dispenser, "/card/inserted");
    QVERIFY(exit.insertCard());
    QVERIFY(exit.waitCardInSession());
    if (!truckFirst)
        exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::Exit));
    QVERIFY(exit.lane.driveThroughBarrier());
    exit.lane.loopOff();

    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::Scan);
    QCOMPARE(t->cardUid(), ExitLane::CardUid);
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
    QCOMPARE(exit.machine().cardPlace(), Place::Box);
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
    QCOMPARE(log.count(Assumed), 1);
    QCOMPARE(log.count("[CardIssuer] Card inserted"), 1);
    QCOMPARE(log.count("[CollectEngine] Card inserted"), 1);
}

// A card on the reader that nothing accounts for when the engine enters Idle
// (put in while the terminal was down, or left by a jam that the hand-back
// and the collection could not clear) goes back to its driver, its uid read
// and logged. Left in the mouth past the collect time-out, it goes into the
// storage box, counted, with a record of its own naming it, handed over
// before the card drops. The lane then takes the next driver's card as usual.
void TestCollectEngineLostCard::cardFoundAtIdle_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("left"); // the driver leaves the card in the mouth
    for (bool left : {false, true}) {
        const char *taken = left ? "left" : "taken";
        QTest::addRow("start-up, lane idle, %s", taken) << "start" << left;
        QTest::addRow("start-up, truck on the loop, %s", taken) << "truck" << left;
        QTest::addRow("restart after a jam, %s", taken) << "jam" << left;
    }
}

void TestCollectEngineLostCard::cardFoundAtIdle()
{
    QFETCH(QString, how);
    QFETCH(bool, left);
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", left ? 1 : 5}}));
    exit.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", false));
    LogCapture log;
    if (how == "jam") {
        QVERIFY(exit.start());
        exit.machine().setJammed(true);
        exit.engine->stop();
        QVERIFY(exit.lane.waitState(Session::Stopped));
        QVERIFY(LaneFixture::waitFor([&exit] { return !exit.machine().acceptEnabled(); }, Timeout));
    } else {
        QVERIFY(exit.lane.start());
        exit.lane.attach(*exit.engine);
    }
    const int box = exit.lane.storageBox->count();
    QVERIFY(exit.machine().leaveCardOnAntenna(LaneFixture::issuedCardDocument(ExitLane::CardUid, 1234)));
    QVERIFY(LaneFixture::waitFor([&exit] { return exit.lane.dispenser->cardInRfid(); }, Timeout));
    if (how == "jam")
        exit.machine().setJammed(false);
    if (how == "truck")
        exit.lane.loopOn();
    // Where the card is when its record is handed over.
    QList<Place> placeAtRecord;
    QObject::connect(&exit.lane.host, &LaneHost::transactionSent, &exit.lane.host,
                     [&exit, &placeAtRecord] { placeAtRecord << exit.machine().cardPlace(); });

    exit.engine->start();
    QVERIFY(exit.lane.waitCardInMouth());
    QCOMPARE(log.texts().filter(QRegularExpression("^" + QRegularExpression::escape(Found))),
             QStringList{Found + ExitLane::CardUid});
    if (left) {
        QVERIFY(exit.waitPlace(Place::Box));
        LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
        QCOMPARE(exit.machine().boxCards().last().uid(), ExitLane::CardUid);
        QCOMPARE(exit.lane.transactions().size(), 1);
        const Transaction::Ptr record = exit.transaction();
        QVERIFY(record);
        QCOMPARE(record->type(), Transaction::ErrorReport);
        QCOMPARE(record->cardUid(), ExitLane::CardUid);
        QCOMPARE(record->errorDetails(), CollectEngine::LeftCardError);
        QVERIFY(record->uuid() != exit.session()->uuid());
        QCOMPARE(placeAtRecord.size(), 1);
        QVERIFY(placeAtRecord.first() != Place::Box);
    } else {
        QVERIFY(exit.lane.takeCard());
        QCOMPARE(exit.machine().cardPlace(), Place::Taken);
        LANE_TRY_VERIFY(!exit.lane.cardIssuer->isHeld(), Timeout);
        QVERIFY(exit.lane.transactions().isEmpty());
        QVERIFY(exit.machine().requests(Service::Dispenser, "/dispose").isEmpty());
        QCOMPARE(exit.lane.storageBox->count(), box);
    }
    QVERIFY(!log.contains(Assumed));
    if (how == "truck")
        QVERIFY(exit.lane.waitState(Session::WaitUser)); // the truck's data collected first
    else
        QCOMPARE(exit.session()->state(), Session::Idle);
    QVERIFY(LaneFixture::waitFor([&exit] { return exit.machine().acceptEnabled(); }, Timeout));

    // The next card goes through.
    const int records = exit.lane.transactions().size();
    if (how != "truck")
        exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    QVERIFY(exit.insertCard(ExitLane::SecondUid));
    QVERIFY(exit.lane.waitState(Session::Exit));
    QVERIFY(exit.lane.driveThroughBarrier());
    QCOMPARE(exit.transaction(records)->cardUid(), ExitLane::SecondUid);
    QCOMPARE(exit.transaction(records)->type(), Transaction::Scan);
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + (left ? 2 : 1), Timeout);
}

// The truck leaves while its driver's card is on the reader: the card goes
// back to the driver, and the Idle entry that follows leaves it to that.
void TestCollectEngineLostCard::cardHandedBackIsNotCollected()
{
    ExitLane exit;
    for (const char *name : {"alpr1", "alpr2", "ccr1"})
        exit.lane.camera(name).queueAnswer("trigger.cgi", CameraSimulator::Answer{0, false, 2000});
    QVERIFY(exit.start());
    const int box = exit.lane.storageBox->count();
    LogCapture log;

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::DataCollect));
    QVERIFY(exit.insertCard());
    QVERIFY(exit.waitCardInSession());
    exit.lane.clearStates();
    exit.lane.loopOff();
    QVERIFY(exit.lane.waitEntered(Session::Idle));
    QVERIFY(exit.lane.takeCard());
    QCOMPARE(exit.machine().cardPlace(), Place::Taken);
    QVERIFY(LaneFixture::waitFor([&log] { return log.contains("[CollectEngine] Card collected by user"); }, Timeout));
    QVERIFY(log.texts().filter(QRegularExpression("^" + QRegularExpression::escape(Found))).isEmpty());
    QVERIFY(exit.machine().requests(Service::Dispenser, "/dispose").isEmpty());
    QCOMPARE(exit.lane.storageBox->count(), box);
}

// The lane stops (a quit, a pause) while a driver's card is being read, its
// passage not yet holding it: once read, the card goes back to its driver,
// its uid logged, and the card machine is held until then, so that an exit
// waits for it. Left in the mouth, it goes into the box with a record of its own.
void TestCollectEngineLostCard::cardInsertedAsTheLaneStops_data()
{
    QTest::addColumn<bool>("truck"); // a truck waits on the loop
    QTest::addColumn<bool>("left");  // the driver leaves the card in the mouth
    QTest::newRow("lane idle, taken") << false << false;
    QTest::newRow("truck waiting, taken") << true << false;
    QTest::newRow("lane idle, left") << false << true;
}

void TestCollectEngineLostCard::cardInsertedAsTheLaneStops()
{
    QFETCH(bool, truck);
    QFETCH(bool, left);
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", left ? 1 : 5}}));
    QVERIFY(exit.start());
    const int box = exit.lane.storageBox->count();
    if (truck) {
        exit.lane.loopOn();
        QVERIFY(exit.lane.waitState(Session::WaitUser));
    }
    LogCapture log;
    exit.machine().answerNextLate(Service::Rfid, "/card/read", 1500);
    QVERIFY(exit.insertCard());
    LANE_TRY_VERIFY(exit.lane.cardIssuer->readingInserted(), Timeout);
    exit.engine->stop();
    QVERIFY(exit.lane.cardIssuer->isHeld());

    QVERIFY(exit.lane.waitCardInMouth());
    QVERIFY(log.contains("[CollectEngine] WARN: Card inserted as the lane stopped : " + ExitLane::CardUid));
    QVERIFY(exit.lane.cardIssuer->isHeld());
    if (left) {
        QVERIFY(exit.waitPlace(Place::Box));
        LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
        const Transaction::Ptr record = exit.transaction();
        QVERIFY(record);
        QCOMPARE(record->type(), Transaction::ErrorReport);
        QCOMPARE(record->cardUid(), ExitLane::CardUid);
        QCOMPARE(record->errorDetails(), CollectEngine::LeftCardError);
    } else {
        QVERIFY(exit.lane.takeCard());
        QVERIFY(exit.lane.transactions().isEmpty());
        QCOMPARE(exit.lane.storageBox->count(), box);
    }
    LANE_TRY_VERIFY(!exit.lane.cardIssuer->isHeld(), Timeout);
    QCOMPARE(exit.lane.transactions().size(), left ? 1 : 0);
    QCOMPARE(exit.session()->state(), Session::Stopped);
}

// A card found on the reader whose uid read fails: it is read again, a few
// times at most, before it moves. Read in the end, it goes back and, left,
// into the box with a record naming it; never read (a damaged card), it goes
// back all the same and, left, into the box with a record that says its uid
// could not be read.
void TestCollectEngineLostCard::cardFoundUnread_data()
{
    QTest::addColumn<int>("failures"); // failed reads before one succeeds
    QTest::addColumn<QString>("uid");  // as the reader names the card
    QTest::newRow("read at the second attempt") << 1 << ExitLane::CardUid;
    QTest::newRow("read at the last attempt") << CollectEngine::UidReadAttempts - 1 << ExitLane::CardUid;
    QTest::newRow("never read") << CollectEngine::UidReadAttempts << ExitLane::CardUid;
    // Every read answered, none naming the card: as good as a failed read.
    QTest::newRow("the reader names an empty uid") << 0 << QString();
}

void TestCollectEngineLostCard::cardFoundUnread()
{
    QFETCH(int, failures);
    QFETCH(QString, uid);
    const bool read = failures < CollectEngine::UidReadAttempts && !uid.isEmpty();
    if (!read)
        failures = CollectEngine::UidReadAttempts;
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", 1}}));
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    const int box = exit.lane.storageBox->count();
    QVERIFY(exit.machine().leaveCardOnAntenna(LaneFixture::issuedCardDocument(uid, 1234)));
    QVERIFY(LaneFixture::waitFor([&exit] { return exit.lane.dispenser->cardInRfid(); }, Timeout));
    for (int i = 0; i < failures && !uid.isEmpty(); ++i)
        exit.machine().refuseNext(Service::Rfid, "/enable", 1, "antenna error");
    LogCapture log;
    exit.engine->start();

    QVERIFY(exit.lane.waitCardInMouth());
    QCOMPARE(log.count("[CollectEngine] WARN: Card uid not read (attempt "), read ? failures : failures - 1);
    QCOMPARE(log.count("[CollectEngine] ERROR: Card uid could not be read"), read ? 0 : 1);
    QCOMPARE(log.texts().filter(QRegularExpression("^" + QRegularExpression::escape(Found))),
             QStringList{Found + (read ? ExitLane::CardUid : QString("<null>"))});
    QVERIFY(exit.waitPlace(Place::Box));
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
    LANE_TRY_VERIFY(!exit.lane.cardIssuer->isHeld(), Timeout);
    QCOMPARE(exit.lane.transactions().size(), 1);
    const Transaction::Ptr record = exit.transaction();
    QVERIFY(record);
    QCOMPARE(record->type(), Transaction::ErrorReport);
    QCOMPARE(record->cardUid(), read ? ExitLane::CardUid : QString());
    QCOMPARE(record->errorDetails(), read ? CollectEngine::LeftCardError : CollectEngine::UnreadLeftCardError);
}

// A card lying in the mouth at the start (a hand-back cut short by the last
// run's end): the hand-back goes on. Taken, it needs no record; left past
// the collect time-out, it comes back in, has its uid read and goes into the
// box with a record naming it. The lane serves the next truck after.
void TestCollectEngineLostCard::cardFoundInTheMouth_data()
{
    QTest::addColumn<bool>("left");
    QTest::newRow("taken") << false;
    QTest::newRow("left") << true;
}

void TestCollectEngineLostCard::cardFoundInTheMouth()
{
    QFETCH(bool, left);
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", left ? 1 : 5}}));
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    const int box = exit.lane.storageBox->count();
    // Presented by the last run, which ended before its driver took it.
    QVERIFY(cardLeftInTheMouth(exit));
    LogCapture log;
    exit.engine->start();

    LANE_TRY_VERIFY(log.contains("[CollectEngine] WARN: Card found in the mouth while idle"), Timeout);
    QVERIFY(exit.lane.cardIssuer->isHeld());
    if (left) {
        QVERIFY(exit.waitPlace(Place::Box));
        LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
        QVERIFY(log.contains("[CollectEngine] WARN: Card left in the mouth : " + ExitLane::CardUid));
        QCOMPARE(exit.lane.transactions().size(), 1);
        const Transaction::Ptr record = exit.transaction();
        QVERIFY(record);
        QCOMPARE(record->type(), Transaction::ErrorReport);
        QCOMPARE(record->cardUid(), ExitLane::CardUid);
        QCOMPARE(record->errorDetails(), CollectEngine::LeftCardError);
    } else {
        QVERIFY(exit.lane.takeCard());
        LANE_TRY_VERIFY(log.contains("[CollectEngine] Card collected by user"), Timeout);
        QVERIFY(exit.lane.transactions().isEmpty());
        QVERIFY(exit.machine().requests(Service::Dispenser, "/dispose").isEmpty());
        QCOMPARE(exit.lane.storageBox->count(), box);
    }
    LANE_TRY_VERIFY(!exit.lane.cardIssuer->isHeld(), Timeout);
    QVERIFY(LaneFixture::waitFor([&exit] { return exit.machine().acceptEnabled(); }, Timeout));

    // The next card goes through.
    const int records = exit.lane.transactions().size();
    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    QVERIFY(exit.insertCard(ExitLane::SecondUid));
    QVERIFY(exit.lane.waitState(Session::Exit));
    QVERIFY(exit.lane.driveThroughBarrier());
    QCOMPARE(exit.transaction(records)->cardUid(), ExitLane::SecondUid);
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + (left ? 2 : 1), Timeout);
}

// A card found in the mouth, left past the collect time-out, that is not in
// the machine when its uid read ends: its retract refused (it stays in the
// mouth and the driver takes it after all), or its retract stopped short and
// the driver pulls it out while the read's answer is late. Nothing is boxed
// and nothing recorded: no card went into the box.
void TestCollectEngineLostCard::cardInTheMouthNotTakenBackIn_data()
{
    QTest::addColumn<bool>("stopsShort"); // else: the retract is refused
    QTest::newRow("retract refused") << false;
    QTest::newRow("retract stops short, taken during a late read") << true;
}

void TestCollectEngineLostCard::cardInTheMouthNotTakenBackIn()
{
    QFETCH(bool, stopsShort);
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", 1}}));
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    const int box = exit.lane.storageBox->count();
    QVERIFY(cardLeftInTheMouth(exit));
    exit.machine().clearRequests();
    CardMachineSimulator &machine = exit.machine();
    bool retracted = false;
    bool takenDuringTheRead = false;
    QObject watch;
    if (stopsShort) {
        // The reader found the card; the read's last answer is late, and the
        // driver pulls the card out meanwhile.
        machine.retractNextShort();
        connect(&machine, &CardMachineSimulator::requestReceived, &watch,
                [&](const CardMachineSimulator::Request &r) {
                    if (r.service == Service::Dispenser && r.method == "/accept") {
                        retracted = true;
                        machine.answerNextLate(Service::Rfid, "/disable", 300);
                    } else if (retracted && r.service == Service::Rfid && r.method == "/disable"
                               && !takenDuringTheRead) {
                        takenDuringTheRead = machine.driverTakesCard();
                    }
                });
    } else {
        machine.refuseNext(Service::Dispenser, "/accept", 3, "card held at the mouth");
    }
    LogCapture log;
    exit.engine->start();

    LANE_TRY_VERIFY(log.contains("[CollectEngine] ERROR: Card not collected by user."), Timeout);
    LANE_TRY_VERIFY(!exit.lane.cardIssuer->isHeld(), Timeout);
    if (stopsShort) {
        QVERIFY(takenDuringTheRead);
        QVERIFY(log.contains("[CardIssuer] Card found : " + ExitLane::CardUid));
        QCOMPARE(machine.cardPlace(), Place::Taken);
    } else {
        QCOMPARE(machine.cardPlace(), Place::Mouth);
        QVERIFY(machine.driverTakesCard());
    }
    QVERIFY(!log.contains("[CollectEngine] WARN: Card left in the mouth"));
    QVERIFY(exit.lane.transactions().isEmpty());
    QVERIFY(machine.requests(Service::Dispenser, "/dispose").isEmpty());
    QCOMPARE(exit.lane.storageBox->count(), box);
}

QTEST_GUILESS_MAIN(TestCollectEngineLostCard)
#include "tst_collectengine_lostcard.moc"
