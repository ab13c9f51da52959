#include "SqlDatabase.h"
#include "TempFolder.h"

#include <QMutex>
#include <QSqlError>
#include <QThread>
#include <QtTest>

namespace {

// Collects the lines of the database wrapper, from any thread.
class SqlLog
{
public:
    SqlLog() : m_previous(qInstallMessageHandler(&SqlLog::handle)) { s_current = this; }
    ~SqlLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QList<QPair<QtMsgType, QString>> lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    int count(const QString &text) const
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.second == text;
        return n;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        if (!s_current || !msg.startsWith("[SqlDatabase] "))
            return;
        QMutexLocker lock(&s_current->m_mutex);
        s_current->m_lines.append({ type, msg });
    }
    static inline SqlLog *s_current = nullptr;
    QtMessageHandler m_previous;
    mutable QMutex m_mutex;
    QList<QPair<QtMsgType, QString>> m_lines;
};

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
        SqlLog log;
        SqlDatabase db(dir.filePath("terminal.db"));
        const QString mainName = db.database().connectionName();
        QCOMPARE(db.database().connectionName(), mainName);
        QCOMPARE(log.count(kCreating), 1);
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
        QCOMPARE(log.count(kCreating), 2);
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
        SqlLog log;

        QSqlQuery ok = db.query(QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)"));
        ok.addBindValue(1);
        ok.addBindValue("a");
        QVERIFY(db.execute(ok));
        auto lines = log.lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].first, QtDebugMsg);
        QCOMPARE(lines[0].second, "[SqlDatabase] Executed query : " + ok.executedQuery());
        QVERIFY(ok.executedQuery().startsWith("INSERT INTO t (id, v) VALUES ("));
        QCOMPARE(lines[1].first, QtDebugMsg);
        QVERIFY(QRegularExpression("^\\[SqlDatabase\\] Operation completed in : \\d+ msec\\(s\\)$")
                    .match(lines[1].second)
                    .hasMatch());

        log.clear();
        QSqlQuery dup = db.query(QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)"));
        dup.addBindValue(1);
        dup.addBindValue("b");
        QVERIFY(!db.execute(dup));
        lines = log.lines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].first, QtDebugMsg);
        QCOMPARE(lines[0].second, "[SqlDatabase] Executed query : " + dup.executedQuery());
        QCOMPARE(lines[1].first, QtCriticalMsg);
        QCOMPARE(lines[1].second, "[SqlDatabase] ERROR: Could not execute query : " + dup.executedQuery());
        QCOMPARE(lines[2].first, QtCriticalMsg);
        QCOMPARE(lines[2].second, "[SqlDatabase] ERROR: " + dup.lastError().text());
        QVERIFY(lines[2].second.contains("UNIQUE"));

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
        SqlLog log;
        SqlDatabase db(path);
        QVERIFY(!db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        const auto lines = log.lines();
        QCOMPARE(lines.value(1).first, QtCriticalMsg);
        QVERIFY(lines.value(1).second.startsWith("[SqlDatabase] ERROR: Database open failed : "));
        QCOMPARE(log.count(kCreating), 1);
        // The statement could not even be prepared on the closed connection.
        QCOMPARE(log.count("[SqlDatabase] ERROR: Could not execute query : "), 1);

        dir.makeDir("later");
        QVERIFY(db.database().isOpen());
        QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)")).isActive());
        QVERIFY(db.tableExists("t"));
        QCOMPARE(log.count(kCreating), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"
