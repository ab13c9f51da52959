#include "LogCapture.h"
#include "OtherConnection.h"
#include "SqlDatabase.h"
#include "TempFolder.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlError>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// The database wrapper's own lines among everything logged.
QList<LogCapture::Line> sqlLines(const LogCapture &log)
{
    QList<LogCapture::Line> lines;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.text.startsWith("[SqlDatabase] "))
            lines.append(line);
    }
    return lines;
}

const QString kCreating = QStringLiteral("[SqlDatabase] Creating new Database connection for thread ");

} // namespace

class TestSqlDatabase : public QObject
{
    Q_OBJECT

private slots:
    // One connection per thread: reused on its thread, a new one for another
    // thread, removed when that thread ends; both see the same file.
    void connectionPerThread()
    {
        TempFolder dir;
        LogCapture log;
        SqlDatabase db(dir.filePath("terminal.db"));
        const QString mainName = db.database().connectionName();
        QCOMPARE(db.database().connectionName(), mainName);
        QCOMPARE(log.texts().count(kCreating), 1);
        QVERIFY(db.database().isOpen());
        QVERIFY(db.database().connectOptions().contains("QSQLITE_ENABLE_SHARED_CACHE"));
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());

        QString threadName;
        bool inserted = false;
        bool stillRegisteredInThread = false;
        QThread *thread = QThread::create([&] {
            threadName = db.database().connectionName();
            QSqlQuery q = db.query(QStringLiteral("INSERT INTO t (v) VALUES (?)"));
            q.addBindValue(42);
            inserted = db.execute(q);
            stillRegisteredInThread = QSqlDatabase::contains(threadName);
        });
        thread->start();
        QVERIFY(thread->wait(10000));
        delete thread;

        QVERIFY(inserted);
        QVERIFY(stillRegisteredInThread);
        QVERIFY(!threadName.isEmpty());
        QVERIFY(threadName != mainName);
        QCOMPARE(log.texts().count(kCreating), 2);
        QVERIFY2(!QSqlDatabase::contains(threadName), "the ended thread's connection is still registered");
        QVERIFY(QSqlDatabase::contains(mainName));

        QSqlQuery rows = db.execute(QStringLiteral("SELECT v FROM t"));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toInt(), 42);
    }

    void executeLogs()
    {
        TempFolder dir;
        SqlDatabase db(dir.filePath("terminal.db"));
        db.execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
        LogCapture log;

        QSqlQuery ok = db.query(QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)"));
        ok.addBindValue(1);
        ok.addBindValue("a");
        QVERIFY(db.execute(ok));
        auto lines = sqlLines(log);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].type, QtDebugMsg);
        QCOMPARE(lines[0].text, "[SqlDatabase] Executed query : " + ok.executedQuery());
        QVERIFY(ok.executedQuery().startsWith("INSERT INTO t (id, v) VALUES ("));
        QCOMPARE(lines[1].type, QtDebugMsg);
        QVERIFY(QRegularExpression("^\\[SqlDatabase\\] Operation completed in : \\d+ msec\\(s\\)$")
                    .match(lines[1].text)
                    .hasMatch());

        log.clear();
        QSqlQuery dup = db.query(QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)"));
        dup.addBindValue(1);
        dup.addBindValue("b");
        QVERIFY(!db.execute(dup));
        lines = sqlLines(log);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].type, QtDebugMsg);
        QCOMPARE(lines[0].text, "[SqlDatabase] Executed query : " + dup.executedQuery());
        QCOMPARE(lines[1].type, QtCriticalMsg);
        QCOMPARE(lines[1].text, "[SqlDatabase] ERROR: Could not execute query : " + dup.executedQuery());
        QCOMPARE(lines[2].type, QtCriticalMsg);
        QCOMPARE(lines[2].text, "[SqlDatabase] ERROR: " + dup.lastError().text());
        QVERIFY(lines[2].text.contains("UNIQUE"));

        // A failed text statement yields no rows.
        QSqlQuery bad = db.execute(QStringLiteral("SELECT nothing FROM nowhere"));
        QVERIFY(!bad.isActive());
        QVERIFY(!bad.next());
    }

    void tablesAndVersion()
    {
        TempFolder dir;
        SqlDatabase db(dir.filePath("terminal.db"));
        QCOMPARE(db.userVersion(), 0);
        db.execute(QStringLiteral("CREATE TABLE Blacklist (uid TEXT)"));
        db.execute(QStringLiteral("CREATE VIEW listview AS SELECT uid FROM Blacklist"));
        QVERIFY(db.tableExists("Blacklist"));
        QVERIFY(db.tableExists("BLACKLIST"));
        QVERIFY(db.tableExists("blacklist"));
        QVERIFY(!db.tableExists("listview"));
        QVERIFY(!db.tableExists("sqlite_master"));
        QVERIFY(!db.tableExists("black"));
        QVERIFY(db.setUserVersion(7));
        QCOMPARE(db.userVersion(), 7);
    }

    // A lock that another process keeps on the file makes a statement wait a
    // bounded while, then fail as a refusal; reads go on meanwhile.
    void lockedFileFailsWithinTheBound()
    {
        TempFolder dir;
        const QString path = dir.filePath("terminal.db");
        SqlDatabase db(path);
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        OtherConnection other(path);
        QVERIFY(other.exec("BEGIN IMMEDIATE"));
        QSignalSpy refused(&db, &SqlDatabase::refused);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!db.execute(QStringLiteral("INSERT INTO t (v) VALUES (1)")).isActive());
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= DatabaseConnection::BusyTimeoutMsec * 9 / 10, qPrintable(QString::number(waited)));
        // The bound with room for a loaded machine, far below the driver's own 5 s.
        QVERIFY2(waited < 2000, qPrintable(QString::number(waited)));
        QCOMPARE(refused.size(), 1);
        QVERIFY(db.execute(QStringLiteral("SELECT v FROM t")).isActive());
        QCOMPARE(refused.size(), 1);

        QVERIFY(other.exec("ROLLBACK"));
        QVERIFY(db.execute(QStringLiteral("INSERT INTO t (v) VALUES (1)")).isActive());
        QCOMPARE(refused.size(), 1);
    }

    // What counts as the store refusing: every failure but a constraint of the
    // statement's own table.
    void refusals_data()
    {
        QTest::addColumn<QString>("setup"); // run by another connection first
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("refusal");
        QTest::newRow("key already stored") << "" << "INSERT INTO t (id, v) VALUES (1, 'b')" << false;
        QTest::newRow("value missing") << "" << "INSERT INTO t (id, v) VALUES (2, NULL)" << false;
        QTest::newRow("update matching no row") << "" << "UPDATE t SET v = 'c' WHERE id = 9" << false;
        QTest::newRow("trigger refusing") << "CREATE TRIGGER refuse BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                          << "INSERT INTO t (id, v) VALUES (3, 'c')" << true;
        QTest::newRow("table gone") << "DROP TABLE t" << "INSERT INTO t (id, v) VALUES (3, 'c')" << true;
        QTest::newRow("locked") << "BEGIN IMMEDIATE" << "INSERT INTO t (id, v) VALUES (3, 'c')" << true;
    }

    void refusals()
    {
        QFETCH(QString, setup);
        QFETCH(QString, statement);
        QFETCH(bool, refusal);
        TempFolder dir;
        const QString path = dir.filePath("terminal.db");
        SqlDatabase db(path);
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")).isActive());
        QVERIFY(db.execute(QStringLiteral("INSERT INTO t (id, v) VALUES (1, 'a')")).isActive());
        OtherConnection other(path);
        if (!setup.isEmpty())
            QVERIFY(other.exec(setup));
        QSignalSpy refused(&db, &SqlDatabase::refused);
        db.execute(statement);
        QCOMPARE(refused.size(), refusal ? 1 : 0);
    }

    // A file damaged while the program was stopped: every statement refused,
    // and nothing written over it.
    void damagedFileIsRefusedAndKept()
    {
        TempFolder dir;
        const QByteArray damaged = QByteArray("not a store at all ").repeated(300);
        const QString path = dir.writeFile("terminal.db", damaged);
        SqlDatabase db(path);
        QSignalSpy refused(&db, &SqlDatabase::refused);
        QVERIFY(!db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        QVERIFY(!refused.isEmpty());
        QVERIFY(db.reopen());
        QVERIFY(!db.execute(QStringLiteral("SELECT 1 FROM t")).isActive());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), damaged);
    }

    // A file that cannot be opened: the error is logged, statements fail, and the
    // next access tries to open it again.
    void openFailure()
    {
        TempFolder dir;
        const QString path = dir.filePath("later/terminal.db");
        LogCapture log;
        SqlDatabase db(path);
        QVERIFY(!db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        const auto lines = sqlLines(log);
        QCOMPARE(lines.value(1).type, QtCriticalMsg);
        QVERIFY(lines.value(1).text.startsWith("[SqlDatabase] ERROR: Database open failed : "));
        QCOMPARE(log.texts().count(kCreating), 1);
        // The statement could not even be prepared on the closed connection.
        QCOMPARE(log.texts().count("[SqlDatabase] ERROR: Could not execute query : "), 1);

        dir.makeDir("later");
        QSignalSpy refused(&db, &SqlDatabase::refused);
        QVERIFY(db.database().isOpen());
        QCOMPARE(refused.size(), 0);
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        QVERIFY(db.tableExists("t"));
        QCOMPARE(log.texts().count(kCreating), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"
