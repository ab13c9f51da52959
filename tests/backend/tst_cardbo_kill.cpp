// A client killed (SIGKILL) in the middle of draining its backlog and started
// again on the same database file loses no transaction and makes no
// transaction a new record twice at the back-office. And a passage's record
// that waits in memory while another process holds the store, its open record
// in the store, when the client is ended (SIGKILL, SIGTERM) during the
// refusal or just after it: one record under its uuid at the back-office, of
// the passage's own type.
#include "tst_cardbo/CardBOFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using Backend::Transaction;

namespace {

const int Backlog = 60;

// The child: queues the backlog (when asked to) and drains it, then exits.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = qEnvironmentVariable("VT_DRAIN_FOLDER");
    const int queue = qEnvironmentVariableIntValue("VT_DRAIN_QUEUE");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder + "/settings");
    const QMap<QString, QVariant> defaults = {
        { "card-bo/url", qEnvironmentVariable("VT_DRAIN_URL") },
        { "card-bo/ignoreSslErrors", false },
        { "card-bo/rootCA", qEnvironmentVariable("VT_DRAIN_CA") },
        { "card-bo/pubCert", qEnvironmentVariable("VT_DRAIN_CERT") },
        { "card-bo/privKey", qEnvironmentVariable("VT_DRAIN_KEY") },
    };
    Config config(folder + "/gui.conf", defaults);
    Backend::Database db(config, folder + "/terminal.db");
    db.setParam("apiKey", "kill-key");
    FakeTerminal terminal;
    Backend::CardBO bo(config, &db, &terminal);

    for (int i = 0; i < queue; ++i) {
        Transaction::Ptr trans = Transaction::create(Transaction::Scan, "DEV-0001", QString("card-%1").arg(i));
        bo.sendTransaction(trans);
    }
    std::printf("QUEUED\n");
    std::fflush(stdout);
    // The first drain after a start.
    bo.processPendingTransactions();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&]() {
        if (db.transCount("PENDING") == 0) {
            std::printf("DONE\n");
            std::fflush(stdout);
            app.quit();
        }
    });
    poll.start(20);
    return app.exec();
}

int quitSocket[2] = { -1, -1 };

void onQuitSignal(int)
{
    const char byte = 1;
    ssize_t written = ::write(quitSocket[0], &byte, 1);
    Q_UNUSED(written)
}

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The child of the refusal cases. "passage": keeps the passage's open record,
// waits for the store to refuse, closes the passage (its record held in
// memory) and sends a record of a card boxed (held likewise), then waits
// for the test to end it or to mend the store. "restart":
// drains what the store holds, then exits. SIGTERM quits as the program does:
// what is held waits a while for the store ("QUITTING" once it waits).
int runRefusalChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = qEnvironmentVariable("VT_DRAIN_FOLDER");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder + "/settings");
    const QMap<QString, QVariant> defaults = {
        { "card-bo/url", qEnvironmentVariable("VT_DRAIN_URL") },
        { "card-bo/ignoreSslErrors", false },
        { "card-bo/rootCA", qEnvironmentVariable("VT_DRAIN_CA") },
        { "card-bo/pubCert", qEnvironmentVariable("VT_DRAIN_CERT") },
        { "card-bo/privKey", qEnvironmentVariable("VT_DRAIN_KEY") },
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitSocket) != 0)
        return 2;
    QSocketNotifier quit(quitSocket[1], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onQuitSignal);

    Config config(folder + "/gui.conf", defaults);
    Backend::Database db(config, folder + "/terminal.db");
    db.setCheckInterval(100);
    FakeTerminal terminal;
    Backend::CardBO bo(config, &db, &terminal);
    const QString uuid = qEnvironmentVariable("VT_REFUSAL_UUID");

    QTimer poll;
    int step = 0;
    if (qEnvironmentVariable("VT_REFUSAL_PHASE") == QLatin1String("restart")) {
        bo.processPendingTransactions();
        QObject::connect(&poll, &QTimer::timeout, &app, [&]() {
            if (db.transCount("PENDING") == 0 && !db.openRecord()) {
                say("DONE");
                app.quit();
            }
        });
    } else {
        db.setParam("apiKey", "kill-key");
        Transaction::Ptr open = Transaction::create(Transaction::ErrorReport, "DEV-0001", "04A1B2");
        open->setUuid(uuid);
        open->setErrorDetails("Lane stopped during the passage");
        if (!db.keepOpenRecord(open))
            return 3;
        say("OPEN");
        QObject::connect(&poll, &QTimer::timeout, &app, [&]() {
            if (step == 0 && QFile::exists(folder + "/refusing")) {
                ++step;
                const auto type = Transaction::strToType(qEnvironmentVariable("VT_REFUSAL_TYPE"));
                Transaction::Ptr record = Transaction::create(type, "DEV-0001", "04A1B2");
                record->setUuid(uuid);
                bo.sendTransaction(record);
                // A record with no open record in the store.
                Transaction::Ptr boxed = Transaction::create(Transaction::ErrorReport, "DEV-0001", "04A1B3");
                boxed->setUuid(uuid + "-boxed");
                bo.sendTransaction(boxed);
            } else if (step == 1 && bo.holdsTransactions() && bo.pendingCount() == 2) {
                ++step;
                say("HELD");
            } else if (step == 2 && !bo.holdsTransactions() && !db.openRecord()) {
                ++step;
                say("STORED");
            } else if (step == 3 && db.transCount("PENDING") == 0) {
                ++step;
                say("SENT");
            }
        });
    }
    poll.start(20);
    const int code = app.exec();
    say("QUITTING");
    bo.storeHeldWithin(Backend::CardBO::StoreWaitAtQuitMsec);
    return code;
}

} // namespace

class TestCardBOKill : public QObject
{
    Q_OBJECT

    TempFolder folder;
    TlsFixture tls;
    BackOfficeSimulator sim;

    QProcess *startChild(int queue)
    {
        auto *child = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VT_DRAIN_CHILD", "1");
        env.insert("VT_DRAIN_FOLDER", folder.path());
        env.insert("VT_DRAIN_QUEUE", QString::number(queue));
        env.insert("VT_DRAIN_URL", sim.url().toString());
        env.insert("VT_DRAIN_CA", tls.caCertPath());
        env.insert("VT_DRAIN_CERT", tls.clientCertPath());
        env.insert("VT_DRAIN_KEY", tls.clientKeyPath());
        env.insert("QT_LOGGING_RULES", "*.debug=false");
        child->setProcessEnvironment(env);
        child->setStandardErrorFile(QProcess::nullDevice());
        child->start(QCoreApplication::applicationFilePath(), QStringList());
        return child;
    }

    int storedRows() const
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(folder.filePath("terminal.db"));
        int count = -1;
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("SELECT COUNT(*) FROM Transactions") && q.next())
                count = q.value(0).toInt();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("check");
        return count;
    }

    int rowsWithStatus(const QString &status) const
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(folder.filePath("terminal.db"));
        int count = -1;
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?");
            q.addBindValue(status);
            if (q.exec() && q.next())
                count = q.value(0).toInt();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("check");
        return count;
    }

    QProcess *startRefusalChild(const QString &phase, const QString &uuid, const QString &type)
    {
        auto *child = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VT_REFUSAL_CHILD", "1");
        env.insert("VT_REFUSAL_PHASE", phase);
        env.insert("VT_REFUSAL_UUID", uuid);
        env.insert("VT_REFUSAL_TYPE", type);
        env.insert("VT_DRAIN_FOLDER", folder.path());
        env.insert("VT_DRAIN_URL", sim.url().toString());
        env.insert("VT_DRAIN_CA", tls.caCertPath());
        env.insert("VT_DRAIN_CERT", tls.clientCertPath());
        env.insert("VT_DRAIN_KEY", tls.clientKeyPath());
        env.insert("QT_LOGGING_RULES", "*.debug=false");
        child->setProcessEnvironment(env);
        child->setStandardErrorFile(QProcess::nullDevice());
        child->start(QCoreApplication::applicationFilePath(), QStringList());
        return child;
    }

    static bool waitLine(QProcess *child, const QByteArray &line)
    {
        return QTest::qWaitFor([&] {
            while (child->canReadLine()) {
                if (child->readLine().trimmed() == line)
                    return true;
            }
            return child->state() == QProcess::NotRunning;
        }, 30000) && child->state() == QProcess::Running;
    }

    bool execute(const QString &sql) const
    {
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "other");
            db.setDatabaseName(folder.filePath("terminal.db"));
            ok = db.open() && QSqlQuery(db).exec(sql);
        }
        QSqlDatabase::removeDatabase("other");
        return ok;
    }

    // The store's rows under the uuid ("type status"), and whether an open record is left.
    QStringList stored(const QString &uuid, bool *openLeft) const
    {
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
            db.setDatabaseName(folder.filePath("terminal.db"));
            if (db.open()) {
                QSqlQuery q(db);
                q.prepare("SELECT type, sendStatus FROM Transactions WHERE uuid = ?");
                q.addBindValue(uuid);
                q.exec();
                while (q.next())
                    rows << q.value(0).toString() + " " + q.value(1).toString();
                *openLeft = q.exec("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'") && q.next()
                            && q.value(0).toInt() > 0;
            }
        }
        QSqlDatabase::removeDatabase("check");
        return rows;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(tls.create(), qPrintable(tls.lastError()));
        sim.setTls(tls.serverConfiguration(true));
        sim.setApiKey("kill-key");
        QVERIFY(sim.listen());
    }

    void killedMidDrainAndRestarted()
    {
        // Killed three times at different points of the drain, then let finish.
        const QList<int> killPoints = { 8, 25, 45 };
        for (int round = 0; round < killPoints.size(); ++round) {
            QProcess *child = startChild(round == 0 ? Backlog : 0);
            QVERIFY(child->waitForStarted(10000));
            QTRY_VERIFY_WITH_TIMEOUT(child->canReadLine() || child->state() != QProcess::Running, 30000);
            QCOMPARE(child->readLine().trimmed(), QByteArray("QUEUED"));
            // Everything queued is on disk before the queueing returned.
            QCOMPARE(storedRows(), Backlog);
            QTRY_VERIFY_WITH_TIMEOUT(sim.transactions().size() >= killPoints[round], 60000);
            child->kill();
            QVERIFY(child->waitForFinished(10000));
            QCOMPARE(child->exitStatus(), QProcess::CrashExit);
            QCOMPARE(storedRows(), Backlog);
        }

        QProcess *child = startChild(0);
        QVERIFY(child->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 120000);
        QCOMPARE(child->exitCode(), 0);
        QVERIFY(child->readAll().contains("DONE"));

        QCOMPARE(storedRows(), Backlog);
        QCOMPARE(rowsWithStatus("OK"), Backlog);
        // Every transaction is one record at the back-office; a send cut short
        // by a kill may have gone out once more with the same uid, no more.
        QCOMPARE(sim.transactions().size(), Backlog);
        int posts = 0;
        for (const QString &uid : sim.transactions().keys()) {
            QVERIFY2(sim.transactionPosts(uid) <= 2, qPrintable(uid));
            posts += sim.transactionPosts(uid);
        }
        QVERIFY2(posts <= Backlog + killPoints.size(), qPrintable(QString::number(posts)));
    }

    void endedDuringAStoreRefusal_data()
    {
        QTest::addColumn<QString>("type");  // of the passage's own record (entry lane, exit lane)
        QTest::addColumn<bool>("locked");   // another connection holds the store, or a trigger refuses
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("mend");  // "after the end", "during the quit's wait", "before the end"

        for (const QString &type : { QStringLiteral("ISSUANCE"), QStringLiteral("SCAN") }) {
            const QByteArray lane = type == QLatin1String("ISSUANCE") ? "entry" : "exit";
            // The lock on one lane type: the type changes nothing in how a lock is met.
            for (const bool locked : { false, true }) {
                if (locked && type != QLatin1String("ISSUANCE"))
                    continue;
                const QByteArray how = locked ? ", locked" : ", refused";
                QTest::newRow(lane + how + ", SIGKILL during the refusal") << type << locked << SIGKILL << "after the end";
                QTest::newRow(lane + how + ", SIGTERM, the refusal outlasts the wait")
                    << type << locked << SIGTERM << "after the end";
                QTest::newRow(lane + how + ", SIGTERM, mended during the wait")
                    << type << locked << SIGTERM << "during the quit's wait";
                QTest::newRow(lane + how + ", SIGKILL just after the mend") << type << locked << SIGKILL << "before the end";
            }
        }
    }

    // Sent from memory during the refusal, the record would be sent again by
    // the next start as the passage's open record. Kept only in memory, an
    // end would leave the open record ("Lane stopped during the passage") as
    // the passage's record: it is kept beside the store, and the next start
    // stores it first. The passage's own type reaches the back-office once.
    void endedDuringAStoreRefusal()
    {
        QFETCH(QString, type);
        QFETCH(bool, locked);
        QFETCH(int, signal);
        QFETCH(QString, mend);
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString kept = folder.filePath("terminal.db.closing");
        QFile::remove(folder.filePath("refusing"));
        QFile::remove(kept);

        QProcess *child = startRefusalChild("passage", uuid, type);
        QVERIFY(child->waitForStarted(10000));
        QVERIFY(waitLine(child, "OPEN"));
        // The store refuses the records (a statement of another process
        // fails them, or another connection holds its write lock), and takes
        // them again once mended.
        QSqlDatabase lock;
        if (locked) {
            lock = QSqlDatabase::addDatabase("QSQLITE", "lock");
            lock.setDatabaseName(folder.filePath("terminal.db"));
            QVERIFY(lock.open());
            QVERIFY(QSqlQuery(lock).exec("BEGIN IMMEDIATE"));
        } else {
            QVERIFY(execute("CREATE TRIGGER refuse BEFORE INSERT ON Transactions BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        }
        const auto mendStore = [&] {
            if (!locked)
                return execute("DROP TRIGGER refuse");
            const bool ok = QSqlQuery(lock).exec("ROLLBACK");
            lock.close();
            lock = QSqlDatabase();
            QSqlDatabase::removeDatabase("lock");
            return ok;
        };
        QVERIFY(QFile(folder.filePath("refusing")).open(QIODevice::WriteOnly));
        QVERIFY(waitLine(child, "HELD"));
        // The passage's own record and the boxed card's, which has no open
        // record, kept beside the store for this user only, and not sent
        // while the store refuses them.
        QVERIFY(QFile::exists(kept));
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(kept).constData(), &st) == 0);
        QCOMPARE(unsigned(st.st_mode & 07777), 0600u);
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QStringList keptUuids;
        for (const QJsonValue &record : QJsonDocument::fromJson(keptFile.readAll()).object().value("records").toArray())
            keptUuids << record.toObject().value("uuid").toString();
        QCOMPARE(keptUuids, (QStringList{ uuid, uuid + "-boxed" }));
        QCOMPARE(sim.transactionPosts(uuid), 0);
        QCOMPARE(sim.transactionPosts(uuid + "-boxed"), 0);

        if (mend == QLatin1String("before the end")) {
            QVERIFY(mendStore());
            QVERIFY(waitLine(child, "STORED"));
            QVERIFY(!QFile::exists(kept));
            QVERIFY(waitLine(child, "SENT"));
            ::kill(child->processId(), signal);
            QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 30000);
        } else {
            ::kill(child->processId(), signal);
            if (mend == QLatin1String("during the quit's wait")) {
                QVERIFY(waitLine(child, "QUITTING"));
                QVERIFY(mendStore());
                QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 30000);
                // Stored by the quit itself, nothing left beside the store.
                bool openLeft = true;
                QCOMPARE(stored(uuid, &openLeft), QStringList{ type + " PENDING" });
                QVERIFY(!openLeft);
                QVERIFY(!QFile::exists(kept));
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 30000);
                QVERIFY(QFile::exists(kept));
                QVERIFY(mendStore());
            }
        }
        QCOMPARE(child->exitStatus(), signal == SIGKILL ? QProcess::CrashExit : QProcess::NormalExit);

        QProcess *restart = startRefusalChild("restart", uuid, type);
        QVERIFY(restart->waitForStarted(10000));
        // The back-office answers on this thread's event loop.
        QTRY_VERIFY_WITH_TIMEOUT(restart->state() == QProcess::NotRunning, 60000);
        QVERIFY(restart->readAll().contains("DONE"));

        QCOMPARE(sim.transactionPosts(uuid), 1);
        QCOMPARE(sim.transactionPosts(uuid + "-boxed"), 1);
        QCOMPARE(sim.transactions().value(uuid).value("type").toString(), type);
        bool openLeft = true;
        QCOMPARE(stored(uuid, &openLeft), QStringList{ type + " OK" });
        QVERIFY(!openLeft);
        QVERIFY(!QFile::exists(kept));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VT_REFUSAL_CHILD"))
        return runRefusalChild(argc, argv);
    if (qEnvironmentVariableIsSet("VT_DRAIN_CHILD"))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCardBOKill test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cardbo_kill.moc"
