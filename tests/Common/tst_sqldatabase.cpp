#include "LogCapture.h"
#include "SqlDatabase.h"
#include "TempFolder.h"

#include <QSqlError>
#include <QThread>
#include <QtTest>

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
        QVERIFY(db.database().isOpen());
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        QVERIFY(db.tableExists("t"));
        QCOMPARE(log.texts().count(kCreating), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"
