/*
 * Tests what the lane engines have in common: clearing the session, opening and closing a passage,
 * handing a transaction to the host and returning to Idle after a delay. A test puts a TestEngine
 * on a RecordingHost, drives it by direct calls or by the simulated loop and button, and reads the
 * outcome from the host's Session, its list of sent transactions and the captured log. The delayed
 * reset runs on real timers, so most of its tests shorten the delays and then wait in the event
 * loop. Several tests check the opposite case, that a timer left over from an earlier passage
 * changes nothing.
 */
#include "LogCapture.h"
#include "SignalRecorder.h"
#include "TestEngine.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

using Backend::Transaction;

namespace {

// Upper bound in ms for a wait that should succeed. Waits end as soon as their condition holds, so
// the size costs time only in a failing run.
constexpr int Timeout = 10000;
// Logged as a warning when a delayed reset acts. Its absence after the delay has run out shows
// that the timer left the session alone.
const QString ResetLine = QStringLiteral("[Engine] ----- Resetting state machine -------");

// Waits until every timer armed before this call with at most msec has fired.
void waitPast(int msec)
{
    QTimer marker;
    marker.setSingleShot(true);
    QSignalSpy fired(&marker, &QTimer::timeout);
    // The margin makes the marker due after the timers it stands for: for 300 it is due at 320 ms,
    // counted from a later start than theirs.
    marker.start(msec + 20);
    // A failure here marks the test as failed but returns only from this helper; the caller runs
    // on.
    QVERIFY(fired.wait(Timeout + msec));
}

// Both ends count as inside, because two clock readings may fall in the same millisecond.
bool between(const QDateTime &value, const QDateTime &from, const QDateTime &to)
{
    return value.isValid() && from <= value && value <= to;
}

// A started test engine on its host, with shortened reset delays.
struct Lane
{
    // Order matters: the engine is built on the host's address, so the host must be constructed
    // first and destroyed last. The session pointer is borrowed from the host.
    RecordingHost host;
    TestEngine engine{&host};
    Session *s = host.session();

    Lane(int successMsec, int failureMsec)
    {
        engine.setResetDelays(successMsec, failureMsec);
        engine.start();
    }

    // A truck on the loop; true once the passage is opened.
    bool open()
    {
        // A valid start time is the sign of an open passage. This works only on a session already
        // reset: a start time left from the last passage would end the wait at once.
        engine.simLoopPresent();
        return QTest::qWaitFor([this] { return s->start().isValid(); }, Timeout);
    }

    // The passage ends one way or the other; true once its transaction is handed over.
    bool finish(bool success)
    {
        // Counted before the event, so a transaction sent during the call itself is not missed.
        // The wait wants exactly one more: with 1 sent before, it ends at 2.
        const int sent = host.sent().size();
        if (success)
            engine.simButtonPressed();
        else
            engine.simLoopFree();
        return QTest::qWaitFor([this, sent] { return host.sent().size() == sent + 1; }, Timeout);
    }
};

} // namespace

class TestEngineBase : public QObject
{
    Q_OBJECT

private:
    // Fills every field of the session with something other than its initial value.
    static void dirty(Session *s)
    {
        // The state is left to the caller, since a reset must keep it. A field still at its
        // initial value would hide a reset that forgets it.
        s->setResult(true);
        s->setError("Card error");
        s->setStart(QDateTime::currentDateTime().addSecs(-60));
        s->setEnd(QDateTime::currentDateTime());
        s->setUuid("old");
        s->setType("old type");
        s->setDeviceId("old serial");
        s->setCustomsId("old customs");
        s->setLocationId("old location");
        s->setReadings({{"alpr1", ZIVReading::create(nullptr)}});
        s->setCardId("04FFFF");
        s->setCard(QSharedPointer<VEXAv1Card>::create());
        s->setCardReturned(true);
        s->setButtonPressed(true);
    }

private slots:
    void construction()
    {
        RecordingHost host;
        TestEngine engine(&host);
        QCOMPARE(engine.host(), &host);
        QCOMPARE(engine.session(), host.session());
        QCOMPARE(engine.zone(), host.zone());
        QCOMPARE(engine.resetDelay(true), 2000);
        QCOMPARE(engine.resetDelay(false), 5000);
    }

    void resetSession_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("Idle") << int(Session::Idle);
        QTest::newRow("Stopped") << int(Session::Stopped);
        QTest::newRow("Error") << int(Session::Error);
    }

    void resetSession()
    {
        QFETCH(int, state);
        RecordingHost host;
        TestEngine engine(&host);
        Session *s = host.session();
        s->setState(Session::State(state));
        dirty(s);

        engine.resetSession();
        QCOMPARE(int(s->state()), state);
        QCOMPARE(s->result(), false);
        QCOMPARE(s->error(), QString());
        QVERIFY(s->start().isNull());
        QVERIFY(s->end().isNull());
        QVERIFY(s->readings().isEmpty());
        QCOMPARE(s->cardId(), QString());
        QVERIFY(!s->card());
        QCOMPARE(s->cardReturned(), false);
        QCOMPARE(s->buttonPressed(), false);
        QCOMPARE(s->type(), host.m_type);
        QCOMPARE(s->deviceId(), host.m_serialNum);
        QCOMPARE(s->customsId(), host.m_customsId);
        QCOMPARE(s->locationId(), host.m_locationId);
        // 32 lower-case hex digits in five groups, without the braces QUuid::toString() adds by
        // default.
        static const QRegularExpression uuidForm("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        QVERIFY2(uuidForm.match(s->uuid()).hasMatch(), qPrintable(s->uuid()));

        // Every reset gives a new passage id; the fields already at their values emit nothing.
        const QString first = s->uuid();
        // Attached after the first reset, so the list holds the signals of the second one only.
        SignalRecorder recorder(s);
        engine.resetSession();
        QVERIFY(s->uuid() != first);
        QCOMPARE(recorder.names(), QByteArrayList{"uuidChanged"});
    }

    void openAndClose_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("delay");
        QTest::newRow("success") << true << 150;
        // The longer failure delay exposes swapped delays: a reset after 150 ms would miss this
        // row's lower limit of 300 * 9 / 10 = 270 ms.
        QTest::newRow("failure") << false << 300;
    }

    void openAndClose()
    {
        QFETCH(bool, result);
        QFETCH(int, delay);
        RecordingHost host;
        TestEngine engine(&host);
        engine.setResetDelays(150, 300);
        Session *s = host.session();
        engine.resetSession();
        s->setState(Session::DataCollect);

        QSignalSpy started(&engine, &Engine::sessionStarted);
        QSignalSpy finished(&engine, &Engine::sessionFinished);
        const QDateTime before = QDateTime::currentDateTime();
        engine.openSession();
        QCOMPARE(started.count(), 1);
        QVERIFY(between(s->start(), before, QDateTime::currentDateTime()));
        QVERIFY(s->end().isNull());

        s->setState(result ? Session::PostExit : Session::Error);
        LogCapture log;
        QElapsedTimer clock;
        // Created after the state was set by hand, so a count of 0 below shows that closeSession()
        // itself leaves the state alone and Idle comes later, from the timer.
        QSignalSpy states(s, &Session::stateChanged);
        // Started before the close, so the measured time cannot come out shorter than the real
        // delay.
        clock.start();
        const QDateTime closing = QDateTime::currentDateTime();
        engine.closeSession(result);
        QCOMPARE(s->result(), result);
        QVERIFY(between(s->end(), closing, QDateTime::currentDateTime()));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), result);
        QCOMPARE(states.count(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(s->state(), Session::Idle, Timeout);
        QVERIFY(clock.elapsed() >= delay * 9 / 10); // a coarse timer may fire a little early
        QCOMPARE(log.texts(QtWarningMsg), QStringList{ResetLine});
        QCOMPARE(started.count(), 1);
    }

    void transactions_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("cardId");
        QTest::addColumn<QString>("error");
        QTest::newRow("issuance") << int(Transaction::Issuance) << "04A1B2C3" << "";
        QTest::newRow("scan") << int(Transaction::Scan) << "04A1B2C3" << "";
        QTest::newRow("error report, card never read") << int(Transaction::ErrorReport) << "" << "Card error";
    }

    void transactions()
    {
        QFETCH(int, type);
        QFETCH(QString, cardId);
        QFETCH(QString, error);
        RecordingHost host;
        TestEngine engine(&host);
        Session *s = host.session();
        engine.resetSession();
        s->setCardId(cardId);
        s->setError(error);
        // The close sets the end time, which is the lower limit for the transaction's timestamp
        // below.
        engine.closeSession(error.isEmpty());

        LogCapture log;
        engine.sendTransaction(Transaction::Type(type));
        QCOMPARE(host.sent().size(), 1);
        const Transaction::Ptr t = host.sent().first();
        QCOMPARE(int(t->type()), type);
        QCOMPARE(t->uuid(), s->uuid());
        QCOMPARE(t->zoradDbId(), s->uuid());
        QCOMPARE(t->deviceSerial(), host.m_serialNum);
        QCOMPARE(t->cardUid(), cardId);
        QCOMPARE(t->errorDetails(), error);
        QVERIFY(between(t->timestamp(), s->end(), QDateTime::currentDateTime()));
        QCOMPARE(t->sendDetails().status, QStringLiteral("PENDING"));
        QCOMPARE(log.texts(QtInfoMsg), QStringList{"[Engine] Sending CardBO transaction : " + t->toString()});
    }

    // The passage skeleton through the test engine, as the lane engines drive it.
    void passages()
    {
        Lane lane(100, 200);
        Session *s = lane.s;
        QTRY_VERIFY_WITH_TIMEOUT(!s->uuid().isEmpty(), Timeout);
        QCOMPARE(s->state(), Session::Idle);

        const QString first = s->uuid();
        QVERIFY(lane.open());
        QVERIFY(lane.finish(true));
        const Transaction::Ptr issued = lane.host.sent().at(0);
        QCOMPARE(issued->type(), Transaction::Issuance);
        QCOMPARE(issued->uuid(), first);
        QCOMPARE(issued->cardUid(), QStringLiteral("04A1B2C3"));
        QTRY_COMPARE_WITH_TIMEOUT(s->state(), Session::Idle, Timeout);
        // Idle may be seen before the new id is there. Reading the second id without this wait
        // could pick up the first one again.
        QTRY_VERIFY_WITH_TIMEOUT(s->uuid() != first, Timeout);
        QVERIFY(s->start().isNull());

        const QString second = s->uuid();
        QVERIFY(lane.open());
        QVERIFY(lane.finish(false));
        const Transaction::Ptr failed = lane.host.sent().at(1);
        QCOMPARE(failed->type(), Transaction::ErrorReport);
        QCOMPARE(failed->uuid(), second);
        QCOMPARE(failed->errorDetails(), QStringLiteral("Vehicle left"));
        // Also shows that the first passage's card id did not survive the reset.
        QCOMPARE(failed->cardUid(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(s->state(), Session::Idle, Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(s->uuid() != second, Timeout);
    }

    // A reset armed by one passage must not cut the next one short.
    void resetActsOnlyOnItsOwnPassage()
    {
        Lane lane(300, 300);
        QVERIFY(lane.open());
        QVERIFY(lane.finish(true)); // closed: reset armed

        LogCapture log;
        lane.engine.stop();
        lane.engine.start();
        // Until the restarted engine has cleared the session, the old start time would make open()
        // return true without a new passage.
        QTRY_VERIFY_WITH_TIMEOUT(lane.s->uuid() != lane.host.sent().at(0)->uuid(), Timeout);
        QVERIFY(lane.open());
        // Outlasts the 300 ms reset armed by the first passage, which would otherwise take this
        // one out of DataCollect.
        waitPast(300);
        QCOMPARE(lane.s->state(), Session::DataCollect);
        QCOMPARE(log.count(ResetLine), 0);
    }

    void resetLeavesAStoppedLaneStopped()
    {
        Lane lane(100, 100);
        QVERIFY(lane.open());
        QVERIFY(lane.finish(false));
        lane.engine.stop();
        // The reset was armed before the stop and runs out here; it must not turn Stopped into
        // Idle.
        waitPast(100);
        QCOMPARE(lane.s->state(), Session::Stopped);
    }

    void twoClosesOfOnePassage()
    {
        // Both timers belong to the same passage; the first one ends it, and the
        // second must leave the passage that follows alone.
        Lane lane(100, 400);
        Session *s = lane.s;
        QVERIFY(lane.open());
        s->setState(Session::Error);
        const QString closed = s->uuid();
        lane.engine.closeSession(false); // 400 ms
        lane.engine.closeSession(true);  // 100 ms
        QTRY_COMPARE_WITH_TIMEOUT(s->state(), Session::Idle, Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(s->uuid() != closed, Timeout); // reset by the engine at Idle
        QVERIFY(lane.open());
        // The reset at about 100 ms let the next passage open. The 400 ms timer runs out during
        // this wait, with that passage in DataCollect.
        waitPast(400);
        QCOMPARE(s->state(), Session::DataCollect);
    }

    void droppedEngineLeavesNoReset()
    {
        RecordingHost host;
        LogCapture log;
        Session *s = host.session();
        {
            // The inner scope destroys the engine while its 100 ms reset is pending. Host and
            // session outlive it, so the state can still be read afterwards.
            TestEngine engine(&host);
            engine.setResetDelays(100, 100);
            engine.resetSession();
            s->setState(Session::PostExit);
            engine.closeSession(true);
        }
        waitPast(100);
        QCOMPARE(s->state(), Session::PostExit);
        QCOMPARE(log.count(ResetLine), 0);
    }
};

// Runs on a QCoreApplication: the timers get their event loop without a display.
QTEST_GUILESS_MAIN(TestEngineBase)
#include "tst_engine.moc"
