#include "OtherConnection.h"
#include "TerminalFixture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using lane::Timeout;

namespace {

// The store's checks come every 10 s: room for one and a loaded machine.
constexpr int CheckTimeout = Backend::Database::CheckIntervalMsec + Timeout;

const QString StoreReason = QStringLiteral("Local store refuses writes");

Backend::Transaction::Ptr record(const QString &uuid)
{
    Backend::Transaction::Ptr trans(new Backend::Transaction);
    trans->setType(Backend::Transaction::Issuance);
    trans->setUuid(uuid);
    trans->setZoradDbId(uuid);
    trans->setDeviceSerial(QStringLiteral("VT-0001"));
    trans->setCardUid(QStringLiteral("04A1B2"));
    trans->setTimestamp(QDateTime::currentDateTime());
    return trans;
}

} // namespace

// The lane's readiness against its local store: out of service while the
// store cannot be opened, refuses a write, or leaves a record in memory (and
// beside the store); back in service, by the store's own check, once
// everything is stored.
class tst_TerminalStore : public QObject
{
    Q_OBJECT

    LaneEnvironment env;

    // The lane's terminal made again on what its folder holds now.
    static void rebuild(TerminalLane &l)
    {
        l.terminal.reset();
        l.terminal = std::make_unique<Terminal>(*l.config, l.client);
        l.terminal->barrier()->setStatusInterval(20);
        l.terminal->barrier()->setReconnectInterval(100);
        l.terminal->board()->setPollInterval(3600 * 1000);
        l.useTestEngines();
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    // A store that cannot be opened at the start: out of service with the
    // store's reason, no engine; mended, the lane comes up by itself.
    void storeThatCannotBeOpened()
    {
        auto lane = env.make();
        TerminalLane &l = *lane;
        const QString path = l.folder.filePath("terminal.db");
        l.terminal.reset();
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        LogCapture log;
        rebuild(l);
        l.terminal->start();
        QVERIFY(l.waitState(Terminal::Error, StoreReason));
        QCOMPARE(log.count("ERROR: The local store refuses writes : " + QFileInfo(path).absoluteFilePath()), 1);
        QVERIFY(!l.terminal->engine());

        QVERIFY(QDir().rmdir(path));
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->state(), Terminal::Ready, CheckTimeout);
        QVERIFY(l.waitSession(Session::Idle));
        QCOMPARE(log.count("The local store takes writes again"), 1);
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);
    }

    // A store that refuses a write mid-run, while the back-office does not
    // take the record: out of service at once (between passages) with its
    // engine stopped; Ready again only once the held record is stored.
    void storeThatRefusesMidRun_data()
    {
        QTest::addColumn<bool>("locked"); // else: only records are refused, the check's write goes through
        QTest::newRow("locked by another process") << true;
        QTest::newRow("records refused") << false;
    }

    void storeThatRefusesMidRun()
    {
        QFETCH(bool, locked);
        auto lane = env.make();
        TerminalLane &l = *lane;
        QVERIFY(l.startReady());
        QVERIFY(l.waitSession(Session::Idle));
        Terminal *t = l.terminal.get();
        l.bo.setAnswer(BackOfficeSimulator::ApiPrefix + "transaction", BackOfficeSimulator::status(503));
        OtherConnection other(l.folder.filePath("terminal.db"));
        QVERIFY(other.exec(locked ? "BEGIN IMMEDIATE"
                                  : "CREATE TRIGGER refuse BEFORE INSERT ON Transactions "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        // Each time it becomes Ready: whether a record was still held.
        QList<bool> holding;
        QObject watch;
        connect(t, &Terminal::stateChanged, &watch, [&] {
            if (t->state() == Terminal::Ready)
                holding << t->cardBO()->holdsTransactions();
        });
        LogCapture log;

        t->sendTransaction(record("held-1"));
        QVERIFY(t->cardBO()->holdsTransactions());
        QVERIFY(l.waitState(Terminal::Error, StoreReason));
        QVERIFY(l.waitSession(Session::Stopped));
        // A refused record waits beside the store, not sent: the back-office
        // gets it from the store once the store holds it.
        QVERIFY(QFile::exists(t->database()->closingRecordFile()));
        // A check that the file lets through while the records are still
        // refused keeps the lane out.
        if (locked) {
            QVERIFY(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON Transactions "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            QVERIFY(other.exec("COMMIT"));
        }
        const int checks = log.count("ERROR: Could not execute query : INSERT INTO Transactions");
        QTRY_VERIFY_WITH_TIMEOUT(log.count("ERROR: Could not execute query : INSERT INTO Transactions") > checks,
                                 CheckTimeout + Timeout);
        QCOMPARE(t->state(), Terminal::Error);
        QVERIFY(t->cardBO()->holdsTransactions());
        QCOMPARE(l.bo.requests(BackOfficeSimulator::ApiPrefix + "transaction").size(), 0);

        QVERIFY(other.exec("DROP TRIGGER refuse"));
        QTRY_COMPARE_WITH_TIMEOUT(t->state(), Terminal::Ready, CheckTimeout);
        QCOMPARE(holding, QList<bool>{ false });
        QVERIFY(!QFile::exists(t->database()->closingRecordFile()));
        QTRY_COMPARE_WITH_TIMEOUT(
            other.count("SELECT COUNT(*) FROM Transactions WHERE uuid = 'held-1' AND sendAttempts = 1"), 1, Timeout);
        QCOMPARE(l.bo.requests(BackOfficeSimulator::ApiPrefix + "transaction").size(), 1);
        QVERIFY(l.waitSession(Session::Idle));
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);
        QCOMPARE(log.count("The local store takes writes again"), 1);
    }

    // A refusal during a passage does not cut it short: readiness is judged
    // once it has ended.
    void refusalDuringAPassageWaitsForItsEnd()
    {
        auto lane = env.make();
        TerminalLane &l = *lane;
        QVERIFY(l.startReady());
        QVERIFY(l.waitSession(Session::Idle));
        Terminal *t = l.terminal.get();
        QVERIFY(l.openPassage());
        OtherConnection other(l.folder.filePath("terminal.db"));
        QVERIFY(other.exec("BEGIN IMMEDIATE"));
        t->sendTransaction(record("during"));
        QVERIFY(!t->database()->takesWrites());
        lane::waitPast(0);
        QCOMPARE(t->state(), Terminal::Ready);
        QVERIFY(t->session()->inProgress());
        l.engine()->simButtonPressed();
        QVERIFY(l.waitState(Terminal::Error, StoreReason));
        QVERIFY(other.exec("ROLLBACK"));
        QTRY_COMPARE_WITH_TIMEOUT(t->state(), Terminal::Ready, CheckTimeout);
    }
};

QTEST_MAIN(tst_TerminalStore)
#include "tst_terminal_store.moc"
