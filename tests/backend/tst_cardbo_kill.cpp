// A client killed (SIGKILL) in the middle of draining its backlog and started
// again on the same database file loses no transaction and makes no
// transaction a new record twice at the back-office.
#include "tst_cardbo/CardBOFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <cstdio>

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
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VT_DRAIN_CHILD"))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCardBOKill test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cardbo_kill.moc"
