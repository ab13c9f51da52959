// An entry lane let go at every state of a passage, on real peers: stopped
// (or paused for a card test) and started again, or dropped by a type change
// and taken over by a new engine; once the state's entry action has run, and
// in the same turn as the change, before its queued entry. And the moments
// around the Idle entry: a button pressed before it, a stop right after a start.
// And a card test asked for while a stop left a card preparation running.

#include "EntryLane.h"
#include "IssueEngine.h"
#include "LaneStops.h"
#include "LogCapture.h"

#include <QtTest>

using Backend::Transaction;
using namespace stops;

namespace {

constexpr int Timeout = LaneFixture::Timeout;
const QString NoRecord;

// A lane and the engine that runs it now.
struct Lane
{
    LaneFixture lane;
    std::unique_ptr<Engine> engine;

    explicit Lane(const LaneFixture::Options &options = LaneFixture::Options())
        : lane(LaneFixture::Entry, options)
    {
    }

    Session *session() { return lane.session.get(); }
    IssueEngine *issue() { return static_cast<IssueEngine *>(engine.get()); }

    // A new engine (the first, or one taking over after a type change), started.
    bool startNew()
    {
        engine = std::make_unique<IssueEngine>(&lane.host);
        lane.attach(*engine);
        return startAgain();
    }
    // Started: the idle lane with a card prepared on the reader.
    bool startAgain()
    {
        engine->start();
        return LaneFixture::waitFor(
                [this] {
                    return session()->state() == Session::Idle && !issue()->preparationInProgress()
                           && !session()->cardId().isEmpty() && lane.machine->cardPlace() == Place::RfPosition;
                },
                Timeout);
    }
    // The next truck: true once its issuance is handed over.
    bool nextTruck()
    {
        const int sent = lane.transactions().size();
        lane.loopOn();
        if (!lane.waitState(Session::WaitUser))
            return false;
        lane.pressButton();
        if (!lane.takeCard() || !lane.waitState(Session::Exit))
            return false;
        return lane.leaveThroughBarrier() && lane.waitTransactions(sent + 1);
    }
};

} // namespace

class tst_IssueEngineStops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }

    void letGo_data();
    void letGo();
    void buttonBeforeTheIdleEntry();
    void stopInTheTurnOfTheStart();
    void cardTestWaitsForThePreparation_data();
    void cardTestWaitsForThePreparation();
};

// Once the card is out (WaitCollect, Exit) one record closes the passage: an
// error report saying the lane was stopped; a passage that had ended
// (PostExit, Error) gets its own record, also when the stop came before its
// close ran. Before that the passage is dropped without a record, and its
// card stays on the reader for the next truck. No card goes into the box,
// and the lane takes the next truck once started again.
void tst_IssueEngineStops::letGo_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("when");
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("type"); // of the passage's one record; -1: no record
    QTest::addColumn<QString>("error");

    const int report = int(Transaction::ErrorReport);
    const QString stopped = Engine::LaneStoppedError;
    struct Row
    {
        Session::State state;
        When when;
        int type;
        QString error;
    };
    // Permission passes on at once to CardProcess or Error: only its entry is a moment of its own.
    const QList<Row> rows{
        {Session::DataCollect, When::InState, -1, NoRecord},
        {Session::DataCollect, When::AtEntry, -1, NoRecord},
        {Session::WaitUser, When::InState, -1, NoRecord},
        {Session::WaitUser, When::AtEntry, -1, NoRecord},
        {Session::Permission, When::AtEntry, -1, NoRecord},
        {Session::CardProcess, When::InState, -1, NoRecord},
        {Session::CardProcess, When::AtEntry, -1, NoRecord},
        {Session::WaitCollect, When::InState, report, stopped},
        {Session::WaitCollect, When::AtEntry, report, stopped},
        {Session::Exit, When::InState, report, stopped},
        {Session::Exit, When::AtEntry, report, stopped},
        {Session::PostExit, When::InState, int(Transaction::Issuance), NoRecord},
        {Session::PostExit, When::AtEntry, int(Transaction::Issuance), NoRecord},
        {Session::Error, When::InState, report, "Card not collected"},
        {Session::Error, When::AtEntry, report, "Card not collected"},
    };
    for (How how : {How::Stop, How::TypeChange}) {
        for (const Row &r : rows) {
            QTest::addRow("%s %s %s", text(how), text(r.when), qPrintable(Session::stateToStr(r.state)))
                    << int(r.state) << int(r.when) << int(how) << r.type << r.error;
        }
    }
}

void tst_IssueEngineStops::letGo()
{
    QFETCH(int, state);
    QFETCH(int, when);
    QFETCH(int, how);
    QFETCH(int, type);
    QFETCH(QString, error);
    const auto at = Session::State(state);

    LaneFixture::Options options;
    // The driver of the failing passage does not take his card.
    if (at == Session::Error)
        options.settings.insert("terminal/collectTimeoutSec", 1);
    Lane l(options);
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    const QString uid = l.session()->cardId();

    bool done = false;
    letGoOnEnter(l.session(), at, When(when), How(how), l.engine, done);
    l.lane.loopOn();
    if (at >= Session::Permission) {
        QVERIFY(l.lane.waitState(Session::WaitUser));
        l.lane.pressButton();
    }
    if (at == Session::Exit || at == Session::PostExit)
        QVERIFY(l.lane.takeCard());
    if (at == Session::PostExit)
        QVERIFY(l.lane.driveThroughBarrier());
    QVERIFY(LaneFixture::waitFor([&done] { return done; }, Timeout));
    const QString uuid = l.session()->uuid();
    QCOMPARE(l.session()->state(), Session::Stopped);
    // Killed at that moment instead, the program would leave the same record in its store.
    QVERIFY(openRecordAsStop(l.lane.host.kept(), uuid, type, error, uid));
    QCOMPARE(l.engine == nullptr, How(how) == How::TypeChange);

    // What was under way ends: the card presented is taken, the barrier
    // opened is passed.
    if (at == Session::WaitCollect && When(when) == When::InState)
        QVERIFY(l.lane.takeCard());
    // The open command sent before the stop opens the barrier: the truck
    // drives through. (A dropped engine no longer retries a failed command.)
    if (at == Session::Exit && When(when) == When::InState
        && (How(how) == How::Stop
            || LaneFixture::waitFor([&l] { return l.lane.barrierSim.boom() == BarrierSimulator::Open; }, Timeout)))
        QVERIFY(l.lane.driveThroughBarrier());
    l.lane.loopOff();
    if (type >= 0)
        LANE_TRY_COMPARE(of(l.lane.transactions(), uuid).size(), 1, Timeout);
    // A card written but never presented lies on the reader, to be issued again.
    LANE_TRY_VERIFY(l.lane.rfid->state() == manager::RFID::Idle, Timeout);

    QVERIFY(How(how) == How::Stop ? l.startAgain() : l.startNew());
    QVERIFY(l.nextTruck());

    const QList<Transaction::Ptr> records = of(l.lane.transactions(), uuid);
    QCOMPARE(records.size(), type >= 0 ? 1 : 0);
    if (type >= 0) {
        QCOMPARE(int(records.at(0)->type()), type);
        QCOMPARE(records.at(0)->errorDetails(), error);
        QCOMPARE(records.at(0)->cardUid(), uid);
    }
    QCOMPARE(l.lane.transactions().size(), records.size() + 1);
    QCOMPARE(l.lane.transactions().last()->type(), Transaction::Issuance);
    QVERIFY(l.lane.machine->boxCards().isEmpty());
}

// A button pressed between the lane's return to Idle and its Idle entry
// opens the passage and is remembered: once the data are in, the card is
// issued without a second press.
void tst_IssueEngineStops::buttonBeforeTheIdleEntry()
{
    Lane l;
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.engine->stop();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(l.session(), &Session::stateChanged, l.session(),
                                   [&l, connection](Session::State, Session::State curr) {
                                       if (curr != Session::Idle)
                                           return;
                                       QObject::disconnect(*connection);
                                       l.lane.pressButton();
                                   });
    l.lane.clearStates();
    l.engine->start();
    QCOMPARE(l.session()->state(), Session::DataCollect);
    QVERIFY(l.session()->buttonPressed());
    QVERIFY(l.lane.waitState(Session::WaitCollect));
    QVERIFY(!l.lane.states().contains(Session::WaitUser));
    QVERIFY(l.lane.takeCard());
    QVERIFY(l.lane.driveThroughBarrier());
    QVERIFY(l.lane.waitTransactions(1));
    QCOMPARE(l.lane.transactions().at(0)->type(), Transaction::Issuance);
}

// Started and stopped in one turn with a truck on the loop: the Idle entry
// queued by the start comes after the stop and leaves the lane stopped.
void tst_IssueEngineStops::stopInTheTurnOfTheStart()
{
    Lane l;
    QVERIFY(l.lane.start());
    QVERIFY(l.startNew());
    l.engine->stop();
    l.lane.loopOn();
    LogCapture log;
    l.lane.clearStates();
    l.engine->start();
    l.engine->stop();
    QVERIFY(LaneFixture::waitFor([&log] { return log.contains("Skipping the entry of Idle"); }, Timeout));
    QCOMPARE(l.session()->state(), Session::Stopped);
    QVERIFY(!l.lane.states().contains(Session::DataCollect));

    l.engine->start();
    QVERIFY(l.lane.waitState(Session::WaitUser));
}

QTEST_GUILESS_MAIN(tst_IssueEngineStops)
#include "tst_issueengine_stops.moc"

void tst_IssueEngineStops::cardTestWaitsForThePreparation_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<bool>("answered");
    for (const char *test : {"dispense", "accept and eject", "accept and dispose"}) {
        QTest::addRow("%s, preparation answered late", test) << test << true;
        QTest::addRow("%s, preparation unanswered", test) << test << false;
    }
}

// A card test asked for while the card preparation that a stop left running
// waits for the dispenser: it touches the card machine only once the
// preparation has ended, answered or at the dispenser's command time-out
// (shortened here); nothing it asks is decided before that.
void tst_IssueEngineStops::cardTestWaitsForThePreparation()
{
    QFETCH(QString, test);
    QFETCH(bool, answered);
    using Service = CardMachineSimulator::Service;
    const int late = 1500;
    Lane l;
    QVERIFY(l.lane.start());
    LogCapture log;
    if (answered) {
        l.lane.machine->answerNextLate(Service::Dispenser, "/issue", late);
    } else {
        l.lane.machine->leaveNextUnanswered(Service::Dispenser, "/issue");
        l.lane.dispenser->setCommandTimeout(late);
    }
    l.engine = std::make_unique<IssueEngine>(&l.lane.host);
    l.lane.attach(*l.engine);
    l.engine->start();
    QVERIFY(LaneFixture::waitFor([&l] { return !l.lane.machine->requests(Service::Dispenser, "/issue").isEmpty(); },
                                 Timeout));
    l.engine->stop();

    // Every dispenser command from now on, and the test's outcome, each with
    // whether the preparation had ended by then. (After its command was
    // answered, the preparation itself only reads the card on the reader.)
    const auto ended = [&log] { return log.contains("Card prepared : ") || log.contains("Failed to prepare card : "); };
    QList<QPair<QString, bool>> requests;
    QObject::connect(l.lane.machine.get(), &CardMachineSimulator::requestReceived, l.lane.machine.get(),
                     [&requests, &ended](const CardMachineSimulator::Request &r) {
                         if (r.service == Service::Dispenser)
                             requests.append({r.method, ended()});
                     });
    bool settled = false;
    bool settledAfterEnd = false;
    const auto settle = [&settled, &settledAfterEnd, &ended](manager::CardIssuer::Result) {
        settled = true;
        settledAfterEnd = ended();
    };
    manager::CardIssuer &issuer = *l.lane.cardIssuer;
    issuer.setTestAcceptTimeout(1);
    const Deferred<manager::CardIssuer::Result> outcome = test == "dispense"           ? issuer.testDispense()
                                                          : test == "accept and eject" ? issuer.testAcceptEject()
                                                                                       : issuer.testAcceptDispose();
    outcome.done(settle).fail(settle);
    QVERIFY(LaneFixture::waitFor([&settled] { return settled; }, Timeout));
    QVERIFY(ended());
    QVERIFY(settledAfterEnd);
    for (const auto &request : requests)
        QVERIFY2(request.second, qPrintable(request.first + " sent while the preparation was under way"));
    QCOMPARE(log.contains("Card prepared : "), answered);
}
