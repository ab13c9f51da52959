#include "tst_cardbo/CardBOFixture.h"

#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using Backend::CardBO;
using Backend::Transaction;

namespace {

const QString TransPath = QStringLiteral("/api/v1/device/transaction");
const QString HeartbeatPath = QStringLiteral("/api/v1/device/heartbeat");
const QString RegisterPath = QStringLiteral("/api/v1/device/register");
const QString BlacklistPath = QStringLiteral("/api/v1/device/blacklist");
const QString UpdateDataPath = QStringLiteral("/api/v1/device/updateData");

QJsonArray uids(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
    return list;
}

Transaction::Ptr makeTrans(const QString &uuid)
{
    Transaction::Ptr trans(new Transaction);
    trans->setType(Transaction::Issuance);
    trans->setUuid(uuid);
    trans->setZoradDbId(uuid);
    trans->setDeviceSerial("DEV-0001");
    trans->setCardUid("04A1B2");
    trans->setTimestamp(QDateTime::currentDateTime());
    return trans;
}

// The stored row of a transaction, read on a connection of the test's own.
struct Row
{
    bool found = false;
    QString status;
    int attempts = 0;
    int respStatus = 0;
    QDateTime sched;
    QByteArray respData;
};

class RawFile
{
public:
    explicit RawFile(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(path);
        db.open();
    }
    ~RawFile() { QSqlDatabase::removeDatabase("raw"); }
    bool exec(const QString &sql) const
    {
        QSqlQuery q(QSqlDatabase::database("raw"));
        return q.exec(sql);
    }
    Row row(const QString &uuid) const
    {
        QSqlQuery q(QSqlDatabase::database("raw"));
        q.prepare("SELECT sendStatus, sendAttempts, respStatus, sendSchedDate, respData FROM Transactions WHERE uuid = ?");
        q.addBindValue(uuid);
        Row r;
        if (q.exec() && q.next()) {
            r.found = true;
            r.status = q.value(0).toString();
            r.attempts = q.value(1).toInt();
            r.respStatus = q.value(2).toInt();
            r.sched = q.value(3).isNull() ? QDateTime() : QDateTime::fromString(q.value(3).toString(), Qt::ISODate);
            r.respData = q.value(4).toByteArray();
        }
        return r;
    }
};

} // namespace

class TestCardBO : public QObject
{
    Q_OBJECT

    TlsFixture tls; // made once: key generation is slow
    std::unique_ptr<CardBOFixture> f;

    // Makes a stored transaction due again, as the passing of its back-off would.
    void makeDue(const QString &uuid)
    {
        for (const Transaction::Ptr &t : f->db->transPending()) {
            if (t->uuid() == uuid) {
                t->sendDetails().sendSchedDate = QDateTime::currentDateTime().addSecs(-1);
                QVERIFY(f->db->transUpdate(t));
            }
        }
    }

    RawFile raw() const { return RawFile(f->folder.filePath("terminal.db")); }

    // The folder refuses the file beside the store as well (a read-only or
    // full file system): a folder at the name it is written under.
    bool refuseFileBesideTheStore() const { return QDir(f->folder.path()).mkdir("terminal.db.closing.new"); }

    // The transaction posts that carried this uid, whatever the answer.
    int posts(const QString &uid) const
    {
        int count = 0;
        for (const auto &request : f->sim.requests(TransPath))
            count += request.json().value("transactionUid").toString() == uid;
        return count;
    }

    // The pendingTransactions figure of a heartbeat sent now.
    int reportedPending()
    {
        const auto done = std::make_shared<bool>(false);
        f->bo->heartbeat().done([done] { *done = true; });
        if (!QTest::qWaitFor([done] { return *done; }, 15000))
            return -1;
        return f->sim.requests(HeartbeatPath).last().json().value("pendingTransactions").toInt(-1);
    }

private slots:
    void initTestCase() { QVERIFY2(tls.create(), qPrintable(tls.lastError())); }

    void init()
    {
        f = std::make_unique<CardBOFixture>(tls);
        QVERIFY(f->setUp());
    }

    void cleanup() { f.reset(); }

    // --- Transactions ---

    void transactionIsStoredBeforeTheCallReturnsAndSent()
    {
        f->registerKey();
        LogCapture log;
        f->bo->sendTransaction(makeTrans("t-1"));
        {
            const Row stored = raw().row("t-1");
            QVERIFY(stored.found);
            QCOMPARE(stored.status, QStringLiteral("PENDING"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("t-1").status, QStringLiteral("OK"), 15000);
        const Row sent = raw().row("t-1");
        QCOMPARE(sent.attempts, 1);
        QCOMPARE(sent.respStatus, 201);
        QVERIFY(sent.sched.isNull());
        QCOMPARE(log.count("[Backend::CardBO] Sending transaction (remaining=0) : t-1 (type=ISSUANCE, cardUid=04A1B2"), 1);
        QCOMPARE(log.count("[Backend::CardBO] Transaction sent successfully : t-1 "), 1);

        const auto posts = f->sim.requests(TransPath);
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().json().value("transactionUid").toString(), QStringLiteral("t-1"));
        QCOMPARE(posts.first().header("X-API-Key"), QByteArray("key-1"));
        QVERIFY(posts.first().clientCertificate);
    }

    void answerOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("location"); // a redirect's target
        QTest::addColumn<int>("recorded");         // the status the row keeps
        QTest::addColumn<QString>("outcome");
        // Any 2xx is an acceptance (202 and 204 used to be marked FAILED).
        QTest::newRow("200") << 200 << QByteArray() << 200 << "OK";
        QTest::newRow("201") << 201 << QByteArray() << 201 << "OK";
        QTest::newRow("202") << 202 << QByteArray() << 202 << "OK";
        QTest::newRow("204") << 204 << QByteArray() << 204 << "OK";
        QTest::newRow("400") << 400 << QByteArray() << 400 << "FAILED";
        QTest::newRow("404") << 404 << QByteArray() << 404 << "FAILED";
        QTest::newRow("409") << 409 << QByteArray() << 409 << "FAILED";
        QTest::newRow("422") << 422 << QByteArray() << 422 << "FAILED";
        QTest::newRow("401") << 401 << QByteArray() << 401 << "PENDING";
        QTest::newRow("403") << 403 << QByteArray() << 403 << "PENDING";
        // Not taken by the back-office: retried (used to be FAILED for ever).
        QTest::newRow("408") << 408 << QByteArray() << 408 << "PENDING";
        QTest::newRow("429") << 429 << QByteArray() << 429 << "PENDING";
        QTest::newRow("500") << 500 << QByteArray() << 500 << "PENDING";
        QTest::newRow("503") << 503 << QByteArray() << 503 << "PENDING";
        QTest::newRow("599") << 599 << QByteArray() << 599 << "PENDING";
        // A redirect that the HTTP client refuses never reached the back-office.
        QTest::newRow("redirect to ftp") << 302 << QByteArray("ftp://127.0.0.1/x") << -1 << "PENDING";
        QTest::newRow("redirect to http") << 307 << QByteArray("http://127.0.0.1:1/x") << -1 << "PENDING";
    }

    void answerOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(int, recorded);
        QFETCH(QString, outcome);
        f->registerKey();
        const QJsonObject body{ { "reason", "test" } };
        f->sim.queueAnswer(TransPath, location.isEmpty() ? BackOfficeSimulator::status(status, body)
                                                         : BackOfficeSimulator::redirect(status, location));
        LogCapture log;
        const QDateTime before = QDateTime::currentDateTime();
        f->bo->sendTransaction(makeTrans("t-a"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("t-a").attempts, 1, 15000);
        const Row r = raw().row("t-a");
        QCOMPARE(r.status, outcome);
        QCOMPARE(r.respStatus, recorded);
        if (status != 204 && location.isEmpty())
            QCOMPARE(QJsonDocument::fromJson(r.respData).object(), body);
        if (outcome == "PENDING") {
            QVERIFY(r.sched.isValid());
            const qint64 delay = before.secsTo(r.sched);
            QVERIFY2(delay >= 59 && delay <= 62, qPrintable(QString::number(delay)));
            QCOMPARE(log.count("Scheduling re-transmit at " + r.sched.toString("yyyy-MM-ddTHH:mm:ss") + " (attempts=1) : t-a"), 1);
            QCOMPARE(log.count("ERROR: Operation failed : (" + QString::number(recorded) + ")"), 1);
        } else {
            QVERIFY(r.sched.isNull());
        }
        if (outcome == "FAILED")
            QCOMPARE(log.count("WARN: Transaction will not be re-transmitted : t-a"), 1);
    }

    void backOffSchedule()
    {
        const QList<QPair<int, int>> rows = { { 1, 60 },   { 2, 60 },   { 3, 60 },     { 4, 900 },
                                              { 5, 900 },  { 6, 900 },  { 7, 3600 },   { 9, 3600 },
                                              { 10, 21600 }, { 11, 21600 }, { 500, 21600 } };
        for (const auto &row : rows) {
            Transaction::Ptr t = makeTrans("b");
            t->sendDetails().attempts = row.first;
            const QDateTime before = QDateTime::currentDateTime();
            const qint64 delay = before.secsTo(f->bo->nextSendDate(t));
            QVERIFY2(delay >= row.second - 1 && delay <= row.second + 1,
                     qPrintable(QString("%1 attempts: %2 s").arg(row.first).arg(delay)));
        }
    }

    void retriesFollowTheBackOff()
    {
        // Four 503 answers in a row: 60, 60, 60 and then 900 s.
        f->registerKey();
        f->sim.setAnswer(TransPath, BackOfficeSimulator::status(503));
        const QList<int> delays = { 60, 60, 60, 900 };
        f->bo->sendTransaction(makeTrans("t-r"));
        for (int i = 0; i < delays.size(); ++i) {
            if (i > 0) {
                makeDue("t-r");
                f->bo->processPendingTransactions();
            }
            QTRY_COMPARE_WITH_TIMEOUT(raw().row("t-r").attempts, i + 1, 15000);
            const Row r = raw().row("t-r");
            QCOMPARE(r.status, QStringLiteral("PENDING"));
            const qint64 delay = QDateTime::currentDateTime().secsTo(r.sched);
            QVERIFY2(qAbs(delay - delays[i]) <= 2, qPrintable(QString::number(delay)));
        }
        // Accepted at last.
        f->sim.clearAnswers();
        makeDue("t-r");
        f->bo->processPendingTransactions();
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("t-r").status, QStringLiteral("OK"), 15000);
        QCOMPARE(raw().row("t-r").attempts, 5);
        QCOMPARE(f->db->transCount("PENDING"), 0);
    }

    void backlogGoesOutOldestFirstOneAtATime()
    {
        f->registerKey();
        const QDateTime now = QDateTime::currentDateTime();
        const QStringList uuids = { "due-10:02", "due-10:00", "due-10:01" };
        const QList<int> offsets = { -60, -180, -120 };
        for (int i = 0; i < uuids.size(); ++i) {
            Transaction::Ptr t = makeTrans(uuids[i]);
            QVERIFY(f->db->transAdd(t));
            t->sendDetails().sendSchedDate = now.addSecs(offsets[i]);
            QVERIFY(f->db->transUpdate(t));
        }
        LogCapture log;
        f->bo->processPendingTransactions();
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.transactions().size(), 3, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(f->db->transCount("OK"), 3, 15000);
        const QStringList lines = log.matching("Sending transaction (remaining=");
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].contains("(remaining=2) : due-10:00"));
        QVERIFY(lines[1].contains("(remaining=1) : due-10:01"));
        QVERIFY(lines[2].contains("(remaining=0) : due-10:02"));
        const auto posts = f->sim.requests(TransPath);
        QCOMPARE(posts[0].json().value("transactionUid").toString(), QStringLiteral("due-10:00"));
        QCOMPARE(posts[2].json().value("transactionUid").toString(), QStringLiteral("due-10:02"));
    }

    void noSecondSendWhileOneIsInFlight()
    {
        f->registerKey();
        f->sim.queueAnswer(TransPath, BackOfficeSimulator::silence());
        f->bo->sendTransaction(makeTrans("first"));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(TransPath).size(), 1, 15000);
        f->bo->sendTransaction(makeTrans("second"));
        f->bo->processPendingTransactions();
        QVERIFY(raw().row("second").found);
        // The first is refused at last; the second follows it.
        QCOMPARE(f->sim.requests(TransPath).size(), 1);
        f->sim.answerSilent(BackOfficeSimulator::status(503));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("second").status, QStringLiteral("OK"), 15000);
        const Row first = raw().row("first");
        QCOMPARE(first.status, QStringLiteral("PENDING"));
        QCOMPARE(first.respStatus, 503);
        const auto posts = f->sim.requests(TransPath);
        QCOMPARE(posts.last().json().value("transactionUid").toString(), QStringLiteral("second"));
    }

    void pendingTimerFollowsStartAndStop()
    {
        f->registerKey();
        // Before start: the send happens, the timer stays stopped.
        f->bo->sendTransaction(makeTrans("early"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("early").status, QStringLiteral("OK"), 15000);
        QVERIFY(!f->bo->isPendingTimerActive());

        f->bo->start();
        QVERIFY(f->bo->isPendingTimerActive());
        f->bo->sendTransaction(makeTrans("running"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("running").status, QStringLiteral("OK"), 15000);
        QVERIFY(f->bo->isPendingTimerActive());

        // A send that completes after stop leaves the timer of the stopped client stopped.
        f->sim.queueAnswer(TransPath, BackOfficeSimulator::silence());
        f->bo->sendTransaction(makeTrans("late"));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(TransPath).size(), 3, 15000);
        f->bo->stop();
        f->sim.answerSilent(BackOfficeSimulator::status(201));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("late").attempts, 1, 15000);
        QVERIFY(!f->bo->isPendingTimerActive());
    }

    void outcomeThatCannotBeStoredIsNotSentAgain()
    {
        f->registerKey();
        f->bo->start();
        QVERIFY(raw().exec("CREATE TRIGGER refuse BEFORE UPDATE ON Transactions "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        LogCapture log;
        f->bo->sendTransaction(makeTrans("stuck"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Transaction sent successfully : stuck"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("WARN: Transaction outcome kept in memory : stuck"), 15000);
        // Its stored row still says pending, but it is neither sent again nor counted.
        QCOMPARE(raw().row("stuck").status, QStringLiteral("PENDING"));
        for (int i = 0; i < 3; ++i)
            f->bo->processPendingTransactions();
        QCOMPARE(reportedPending(), 0);
        QCOMPARE(f->sim.transactionPosts("stuck"), 1);
        // Not tried again while the store refuses; one critical line for the fault.
        QCOMPARE(log.count("ERROR: Could not execute query : UPDATE Transactions"), 1);
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);
        QVERIFY(f->bo->isPendingTimerActive());

        // Once the database takes updates, the store's next check stores the outcome.
        QVERIFY(raw().exec("DROP TRIGGER refuse"));
        f->db->setCheckInterval(200);
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("stuck").status, QStringLiteral("OK"), 15000);
        QCOMPARE(raw().row("stuck").attempts, 1);
        QCOMPARE(f->sim.transactionPosts("stuck"), 1);
        QCOMPARE(log.count("The local store takes writes again"), 1);
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);
    }

    void refusedInsertIsSentFromMemory_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("taken");
        QTest::newRow("taken") << 201 << true;
        QTest::newRow("not taken") << 503 << false;
    }

    // Where the record cannot be kept beside the store either, it is sent
    // from memory while the store refuses it.
    void refusedInsertIsSentFromMemory()
    {
        QFETCH(int, answer);
        QFETCH(bool, taken);
        f->registerKey();
        QVERIFY(refuseFileBesideTheStore());
        QVERIFY(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON Transactions "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        f->sim.queueAnswer(TransPath, BackOfficeSimulator::status(answer));
        LogCapture log;
        f->bo->sendTransaction(makeTrans("kept"));
        QVERIFY(!raw().row("kept").found);
        QVERIFY(!f->db->isLocked()); // refused, not locked: the drain goes on
        QCOMPARE(log.count("WARN: Transaction kept in memory : kept"), 1);
        // Sent all the same, with its own uuid.
        QTRY_COMPARE_WITH_TIMEOUT(posts("kept"), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count(taken ? "Transaction kept in memory was taken : kept" : "Scheduling re-transmit at "),
                                  1, 15000);
        QCOMPARE(reportedPending(), taken ? 0 : 1);
        // A later transaction is held as well while the store refuses, and sent.
        f->bo->sendTransaction(makeTrans("later"));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.transactions().contains("later"), true, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Transaction kept in memory was taken : later"), 1, 15000);
        for (int i = 0; i < 3; ++i)
            f->bo->processPendingTransactions();
        QCOMPARE(log.count("ERROR: Could not execute query : INSERT INTO Transactions"), 1);
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);

        // The database takes inserts again: what it refused and the back-office
        // did not take is stored with its attempts; what was taken never is.
        // (The store's checks come often here.)
        QVERIFY(raw().exec("DROP TRIGGER refuse"));
        f->db->setCheckInterval(50);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("The local store takes writes again"), 15000);
        f->bo->sendTransaction(makeTrans("after"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("after").status, QStringLiteral("OK"), 15000);
        QVERIFY(!raw().row("later").found);
        if (taken) {
            QVERIFY(!raw().row("kept").found);
        } else {
            const Row kept = raw().row("kept");
            QVERIFY(kept.found);
            QCOMPARE(kept.status, QStringLiteral("PENDING"));
            QCOMPARE(kept.attempts, 1);
            QCOMPARE(kept.respStatus, 503);
        }
        QCOMPARE(posts("kept"), 1);
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 1);
    }

    // A record that the store refused is not sent from memory: ended then,
    // the program would lose it (or, for a passage's record whose open
    // record is in the store, leave the open record to be sent again under
    // the same uuid by the next start). Kept beside the store, it waits for
    // the store, goes in once the store takes writes (an open record of its
    // passage dropped) and is sent from there, once, also after a restart;
    // a record with no open record in the store (a boxed card's) as well.
    void recordWithItsOpenRecordWaitsForTheStore()
    {
        const QString uuid = QStringLiteral("5b1d7c2e-0000-4000-8000-0000000000a1");
        f->registerKey();
        Transaction::Ptr open = makeTrans(uuid);
        open->setType(Transaction::ErrorReport);
        open->setErrorDetails("Lane stopped during the passage");
        QVERIFY(f->db->keepOpenRecord(open));
        LogCapture log;
        // The store refuses the records (not locked: the drain goes on).
        QVERIFY(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON Transactions "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        f->bo->sendTransaction(makeTrans(uuid));
        QCOMPARE(log.count("WARN: Transaction kept in memory : " + uuid), 1);
        f->bo->sendTransaction(makeTrans("boxed"));
        QCOMPARE(log.count("Passage record kept beside the store until it takes it"), 2);
        for (int i = 0; i < 3; ++i)
            f->bo->processPendingTransactions();
        QVERIFY(!f->db->takesWrites());
        QVERIFY(f->bo->holdsTransactions());
        QCOMPARE(posts(uuid), 0);
        QCOMPARE(posts("boxed"), 0);
        QCOMPARE(reportedPending(), 2);
        QCOMPARE(f->db->openRecord()->uuid(), uuid);
        QVERIFY(raw().exec("DROP TRIGGER refuse"));
        // The store's next check: stored, its open record dropped, then sent.
        f->db->checkStore();
        QVERIFY(f->db->takesWrites());
        QVERIFY(!f->bo->holdsTransactions());
        QVERIFY(!f->db->openRecord());
        QVERIFY(raw().row(uuid).found);
        QTRY_COMPARE_WITH_TIMEOUT(raw().row(uuid).status, QStringLiteral("OK"), 15000);
        QCOMPARE(f->sim.transactions().value(uuid).value("type").toString(), QStringLiteral("ISSUANCE"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("boxed").status, QStringLiteral("OK"), 15000);
        QVERIFY(!QFile::exists(f->db->closingRecordFile()));

        // Ended and started again on the same file: nothing is sent again.
        f->bo.reset();
        f->db.reset();
        f->db = std::make_unique<Backend::Database>(*f->config, f->folder.filePath("terminal.db"));
        f->bo = std::make_unique<CardBO>(*f->config, f->db.get(), &f->terminal);
        f->bo->sendTransaction(makeTrans("later"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("later").status, QStringLiteral("OK"), 15000);
        QCOMPARE(posts(uuid), 1);
        QCOMPARE(posts("boxed"), 1);
    }

    // Another process holds the store locked (a backup, an operator's
    // session): once a statement has waited the busy bound, the drain reads
    // nothing (each read would wait as long on the main thread) until a check
    // finds the store sound again; then what waited goes out at once, a
    // record the store refused during the lock with it, once.
    void drainWaitsForTheCheckWhileTheStoreIsLocked()
    {
        f->registerKey();
        f->sim.setAnswer(TransPath, BackOfficeSimulator::status(201));
        QVERIFY(f->db->transAdd(makeTrans("due")));
        {
            RawFile lock(f->folder.filePath("terminal.db"));
            QVERIFY(lock.exec("BEGIN EXCLUSIVE"));
            QVERIFY(!f->db->isLocked());
            f->bo->processPendingTransactions(); // waits the bound once
            QVERIFY(f->db->isLocked());
            QVERIFY(!f->db->takesWrites());
            const int refusals = f->db->refusals();
            f->bo->sendTransaction(makeTrans("boxed"));
            QVERIFY(f->bo->holdsTransactions());
            for (int i = 0; i < 3; ++i)
                f->bo->processPendingTransactions();
            QCOMPARE(f->db->refusals(), refusals); // nothing read
            QCOMPARE(posts("due"), 0);
            QCOMPARE(posts("boxed"), 0);
            // A failed check leaves it so.
            f->db->checkStore();
            QVERIFY(f->db->isLocked());
            QVERIFY(lock.exec("ROLLBACK"));
        }
        QCOMPARE(posts("due"), 0);
        f->db->checkStore();
        QVERIFY(!f->db->isLocked());
        QTRY_COMPARE_WITH_TIMEOUT(posts("due"), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(posts("boxed"), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("due").status, QStringLiteral("OK"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("boxed").status, QStringLiteral("OK"), 15000);
        QCOMPARE(posts("boxed"), 1);
    }

    // At the close, what the store refused is offered to it once more; each
    // transaction that it still refuses leaves one log line with its record.
    void heldTransactionsAtClose_data()
    {
        QTest::addColumn<QString>("refused"); // the statement that the store refuses
        QTest::addColumn<int>("answer");       // the back-office's answer to the transactions
        QTest::addColumn<bool>("takesAtClose");
        QTest::addColumn<QString>("line");
        QTest::newRow("record, still refused") << "INSERT" << 0 << false << "ERROR: Transaction not stored at exit : ";
        QTest::newRow("record, taken at the close") << "INSERT" << 0 << true << QString();
        QTest::newRow("outcome, still refused")
            << "UPDATE" << 503 << false << "ERROR: Transaction outcome not stored at exit (status=PENDING, attempts=1) : ";
        QTest::newRow("outcome, taken at the close") << "UPDATE" << 503 << true << QString();
    }

    void heldTransactionsAtClose()
    {
        QFETCH(QString, refused);
        QFETCH(int, answer);
        QFETCH(bool, takesAtClose);
        QFETCH(QString, line);
        f->registerKey();
        // Records that cannot be kept beside the store either.
        QVERIFY(refuseFileBesideTheStore());
        QVERIFY(raw().exec(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 ON Transactions "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END").arg(refused)));
        f->sim.setAnswer(TransPath, answer ? BackOfficeSimulator::status(answer) : BackOfficeSimulator::silence());
        LogCapture log;
        Transaction::Ptr first = makeTrans("held-1");
        first->setType(Transaction::ErrorReport);
        first->setErrorDetails("line one\nline two");
        f->bo->sendTransaction(first);
        f->bo->sendTransaction(makeTrans("held-2"));
        if (answer)
            QTRY_COMPARE_WITH_TIMEOUT(log.count("WARN: Transaction outcome kept in memory : "), 2, 15000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(TransPath).size(), 1, 15000);
        if (takesAtClose)
            QVERIFY(raw().exec("DROP TRIGGER refuse"));
        const QJsonObject firstJson = first->toJson();

        f->bo.reset();
        f->sim.dropSilent();
        const QStringList lines = log.matching("at exit");
        if (takesAtClose) {
            QCOMPARE(lines, QStringList());
            for (const QString uuid : { "held-1", "held-2" }) {
                const Row row = raw().row(uuid);
                QVERIFY(row.found);
                QCOMPARE(row.status, QStringLiteral("PENDING"));
                QCOMPARE(row.attempts, answer ? 1 : 0);
            }
            return;
        }
        QCOMPARE(lines.size(), 2);
        for (const QString &text : lines) {
            QVERIFY2(text.contains(line), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1Char('\n')), qPrintable(text));
        }
        QCOMPARE(log.texts(QtCriticalMsg).filter("at exit").size(), 2);
        // Each line carries the record as sent, escaped into one line.
        const QString record = lines.first().mid(lines.first().indexOf(QLatin1String(" : {")) + 3);
        QCOMPARE(QJsonDocument::fromJson(record.toUtf8()).object(), firstJson);
        QVERIFY(lines.last().contains("\"transactionUid\":\"held-2\""));
    }

    void readOnlyDatabaseSendsAndKeeps()
    {
        // The file as a file system remounted read-only leaves it: readable, not writable.
        f->registerKey();
        f->bo.reset();
        f->db.reset();
        f->db = std::make_unique<Backend::Database>(*f->config, f->folder.filePath("terminal.db"), nullptr,
                                                    QStringLiteral("QSQLITE_OPEN_READONLY"));
        f->bo = std::make_unique<CardBO>(*f->config, f->db.get(), &f->terminal);
        // Known at the start: a file opened read-only reads well, a write tells.
        QVERIFY(!f->db->takesWrites());
        // Its folder too.
        QVERIFY(refuseFileBesideTheStore());
        f->sim.queueAnswer(TransPath, BackOfficeSimulator::status(503));
        LogCapture log;
        f->bo->sendTransaction(makeTrans("ro-1"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Scheduling re-transmit at "), 15000);
        f->bo->sendTransaction(makeTrans("ro-2"));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.transactions().contains("ro-2"), true, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Transaction kept in memory was taken : ro-2"), 1, 15000);
        QCOMPARE(posts("ro-1"), 1);
        // ro-1 is kept in memory until the back-office takes it.
        QCOMPARE(reportedPending(), 1);
        QVERIFY(f->bo->holdsTransactions());

        // Neither the drain nor the store's checks, which still fail, log the
        // fault again or try the held record against the store.
        for (int i = 0; i < 3; ++i) {
            f->bo->processPendingTransactions();
            f->db->checkStore();
        }
        QCOMPARE(log.count("ERROR: Could not execute query : INSERT INTO Transactions"), 0);
        QCOMPARE(log.texts(QtCriticalMsg).filter("ERROR: The local store refuses writes").size(), 0);
        QVERIFY(!f->db->takesWrites());
        QCOMPARE(reportedPending(), 1);
    }

    void refusedUrlWithLargeBacklogDoesNotRecurse()
    {
        // Every send fails at once; the backlog is walked from the event loop,
        // one transaction per turn, instead of one nested drain per transaction.
        f->config->set("card-bo/url", "");
        const int backlog = 400;
        {
            RawFile file = raw();
            QVERIFY(file.exec("BEGIN"));
            for (int i = 0; i < backlog; ++i) {
                QVERIFY(file.exec(QString("INSERT INTO Transactions VALUES ('SCAN', 'bulk-%1', '2026-01-01T00:00:00', "
                                          "'D', 'C', 'bulk-%1', '', NULL, '2026-01-01T00:00:00', 'PENDING', 0, 0, NULL)")
                                      .arg(i, 5, 10, QChar('0'))));
            }
            QVERIFY(file.exec("COMMIT"));
        }
        LogCapture log;
        f->bo->processPendingTransactions();
        QCOMPARE(log.count("Scheduling re-transmit at "), 1);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Scheduling re-transmit at "), backlog, 60000);
        QCOMPARE(log.count("ERROR: Operation failed : (0) Invalid URL"), backlog);
        QCOMPARE(raw().row("bulk-00399").attempts, 1);
        QCOMPARE(raw().row("bulk-00399").status, QStringLiteral("PENDING"));
    }

    void disabledAnswerToATransaction()
    {
        f->registerKey();
        f->sim.queueAnswer(TransPath, BackOfficeSimulator::status(403, QJsonObject{ { "errorCode", "DEVICE_DISABLED" } }));
        f->bo->sendTransaction(makeTrans("dis"));
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("dis").attempts, 1, 15000);
        QCOMPARE(f->bo->state(), CardBO::Disabled);
        QCOMPARE(f->bo->reason(), QStringLiteral("Terminal disabled from BO"));
        QCOMPARE(raw().row("dis").status, QStringLiteral("PENDING"));
    }

    void clientGoneWithSendInFlight()
    {
        f->registerKey();
        f->sim.setAnswer(TransPath, BackOfficeSimulator::silence());
        f->bo->sendTransaction(makeTrans("orphan"));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(TransPath).size(), 1, 15000);
        f->bo.reset();
        f->sim.dropSilent();
        // Still pending in the store for the next process.
        QCOMPARE(raw().row("orphan").status, QStringLiteral("PENDING"));
        QCOMPARE(raw().row("orphan").attempts, 0);
    }

    // --- State machine ---

    void startAndStop()
    {
        QSignalSpy changed(f->bo.get(), &CardBO::stateChanged);
        LogCapture log;
        f->bo->stop();
        QCOMPARE(log.count("[Backend::CardBO]"), 0);
        f->bo->start();
        f->bo->start();
        QCOMPARE(log.count("Starting Card BO engine"), 1);
        QCOMPARE(f->bo->state(), CardBO::Init);
        QCOMPARE(f->bo->reason(), QStringLiteral("User request"));
        QCOMPARE(log.count("[Backend::CardBO] State changed : (0) Init (reason=User request)"), 1);
        f->bo->stop();
        f->bo->stop();
        QCOMPARE(log.count("Stopping Card BO engine"), 1);
        QCOMPARE(f->bo->state(), CardBO::Stopped);
        QCOMPARE(changed.count(), 2);
    }

    void registration()
    {
        LogCapture log;
        f->sim.setRegistration("77", "fresh-key");
        f->bo->start();
        // First tick, 500 ms after start.
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::NotRegistered, 5000);
        QCOMPARE(f->bo->reason(), QStringLiteral("Missing API key"));
        QCOMPARE(log.count("WARN: API key is missing. Terminal is not registered."), 1);
        QCOMPARE(f->bo->tickInterval(), 30000);
        QVERIFY(f->sim.requests().isEmpty());

        f->bo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Init, 15000);
        QCOMPARE(f->bo->reason(), QString());
        const auto reg = f->sim.requests(RegisterPath);
        QCOMPARE(reg.size(), 1);
        const QJsonObject body = reg.first().json();
        QCOMPARE(body.value("serialNumber").toString(), QStringLiteral("DEV-0001"));
        QCOMPARE(body.value("type").toString(), QStringLiteral("CARD_VENDING_MACHINE"));
        QVERIFY(body.value("name").isNull());
        QCOMPARE(body.value("customsId").toString(), QStringLiteral("11"));
        QCOMPARE(body.value("locationId").toString(), QStringLiteral("22"));
        QCOMPARE(f->db->param("apiKey").toString(), QStringLiteral("fresh-key"));
        QCOMPARE(f->db->param("id").toString(), QStringLiteral("77"));
        QCOMPARE(log.count("|      TERMINAL REGISTERED      |"), 1);
        QCOMPARE(log.count("WARN: API Key changed"), 1);
        QVERIFY(!log.contains("fresh-key"));

        // The next requests carry the new key and take the link online.
        f->bo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
        QCOMPARE(f->sim.requests(HeartbeatPath).first().header("X-API-Key"), QByteArray("fresh-key"));
    }

    void missingIds_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("reason");
        QTest::newRow("device") << "serial" << "ERROR: Device ID is empty" << "Missing Device ID";
        QTest::newRow("customs") << "customs" << "ERROR: Customs ID is empty" << "Missing Customs ID";
        QTest::newRow("location") << "location" << "ERROR: Location ID is empty" << "Missing Location ID";
    }

    void missingIds()
    {
        QFETCH(QString, missing);
        QFETCH(QString, logLine);
        QFETCH(QString, reason);
        f->registerKey();
        if (missing == "serial")
            f->terminal.serial.clear();
        else if (missing == "customs")
            f->terminal.customs.clear();
        else
            f->terminal.location.clear();
        LogCapture log;
        f->bo->start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Error, 5000);
        QCOMPARE(f->bo->reason(), reason);
        QCOMPARE(log.count(logLine), 1);
        QVERIFY(f->sim.requests().isEmpty());
        // Error recovers through Init 5 s later.
        f->bo->onTick();
        QCOMPARE(f->bo->state(), CardBO::Init);
        QCOMPARE(f->bo->reason(), QStringLiteral("Recovering from error"));
        QCOMPARE(f->bo->tickInterval(), 5000);
    }

    void onlineWithReferenceDataAndHeartbeat()
    {
        f->registerKey();
        f->sim.setReferenceData(QJsonArray{ QJsonObject{ { "id", 5 }, { "name", "Customs Five" } },
                                            QJsonObject{ { "id", "6" }, { "name", "Text id" } } },
                                QJsonValue());
        f->db->setLocations({ { 9, "Kept", "Kept" } });
        f->terminal.devices.rfidActive = true;
        f->terminal.devices.barrierActive = false;
        f->terminal.devices.barrierReason = "Disconnected";
        f->terminal.devices.dispenserActive = false;
        f->terminal.devices.ntpSynced = false;
        f->terminal.cams = { { "alpr1", "ON" }, { "ccr1", "OFF" } };
        f->config->set("cameras/alpr1", "http://cam:secret@127.0.0.1/");
        f->config->set("terminal/collectTimeoutSec", "30");
        f->config->set("barrier/host", "127.0.0.1");
        QSignalSpy comms(f->bo.get(), &CardBO::lastCommsChanged);
        LogCapture log;
        f->bo->start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
        // The body goes out with the camera address as it is configured, but
        // no log line may show the address's password.
        QVERIFY(f->sim.requests(HeartbeatPath).first().body.contains("cam:secret@"));
        QVERIFY(!log.matching("[Backend::CardBO]").join('\n').contains("secret"));
        QVERIFY2(!log.texts().join('\n').contains("cam:secret@"), "a camera password reached the log");
        QCOMPARE(f->bo->reason(), QString());
        QCOMPARE(comms.count(), 1);
        QVERIFY(f->bo->lastComms().isValid());

        QCOMPARE(f->db->findCustoms(5).name, QStringLiteral("Customs Five"));
        QCOMPARE(f->db->findCustoms(0).name, QStringLiteral("Text id"));
        QCOMPARE(f->db->findLocation(9).name, QStringLiteral("Kept"));
        QCOMPARE(f->db->locations().size(), 1);

        const QJsonObject hb = f->sim.requests(HeartbeatPath).first().json();
        QCOMPARE(hb.value("deviceSerial").toString(), QStringLiteral("DEV-0001"));
        QCOMPARE(hb.value("softwareVersion").toString(), QStringLiteral("1.0.0"));
        QCOMPARE(hb.value("blacklistVersion").toString(), QString());
        QCOMPARE(hb.value("cardLevel").toString(), QStringLiteral("OK"));
        QCOMPARE(hb.value("pendingTransactions").toInt(), 0);
        QCOMPARE(hb.value("uptimeSec").toInt(), 4242);
        QVERIFY(hb.value("reportTime").toString().endsWith('Z'));
        QCOMPARE(hb.value("configUpdatedAt").toString(),
                 f->config->lastModified().toUTC().toString("yyyy-MM-ddTHH:mm:ss") + "Z");
        QCOMPARE(hb.value("network").toObject(),
                 QJsonObject({ { "ipv4", "192.168.1.10" }, { "gway", "192.168.1.1" }, { "dns", QJsonArray{ "8.8.8.8", "8.8.4.4" } } }));
        const QJsonArray status = hb.value("status").toArray();
        QCOMPARE(status.size(), 6);
        const auto entry = [](const QString &n, const QString &s, const QString &t) {
            return QJsonObject{ { "name", n }, { "status", s }, { "statusText", t } };
        };
        QCOMPARE(status[0].toObject(), entry("RFID", "OK", "OK"));
        QCOMPARE(status[1].toObject(), entry("Dispenser", "ERROR", "Dispenser is inactive"));
        QCOMPARE(status[2].toObject(), entry("Barrier", "ERROR", "Disconnected"));
        QCOMPARE(status[3].toObject(), entry("NTP", "WARNING", "Clock not synchronized"));
        QCOMPARE(status[4].toObject(), entry("ALPR1", "OK", "OK"));
        QCOMPARE(status[5].toObject(), entry("CCR1", "ERROR", "Camera disconnected"));

        QMap<QString, QJsonObject> config;
        for (const QJsonValue &v : hb.value("config").toArray())
            config.insert(v.toObject().value("name").toString(), v.toObject());
        QCOMPARE(config.keys(), QStringList({ "barrier/host", "cameras/alpr1", "card-bo/hbIntervalSec",
                                              "card-bo/hbPolicy", "terminal/collectTimeoutSec" }));
        QCOMPARE(config.value("card-bo/hbIntervalSec").value("type").toString(), QStringLiteral("NUM"));
        QCOMPARE(config.value("card-bo/hbIntervalSec").value("value").toInt(), 60);
        QCOMPARE(config.value("terminal/collectTimeoutSec").value("type").toString(), QStringLiteral("STR"));
        QCOMPARE(config.value("cameras/alpr1").value("value").toString(), QStringLiteral("http://cam:secret@127.0.0.1/"));

        // Online ticks follow the heartbeat period.
        f->bo->onTick();
        QCOMPARE(f->bo->tickInterval(), 60000);
        f->config->set("card-bo/hbIntervalSec", 10);
        f->bo->onTick();
        QCOMPARE(f->bo->tickInterval(), 10000);
        f->config->set("card-bo/hbIntervalSec", 0);
        f->bo->onTick();
        QCOMPARE(f->bo->tickInterval(), 30000);
    }

    void failedReferenceDataKeepsInit()
    {
        f->registerKey();
        f->sim.setAnswer(UpdateDataPath, BackOfficeSimulator::status(500, QJsonObject{ { "errorCode", "X" } }));
        LogCapture log;
        f->bo->start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Operation failed : (500) {\"errorCode\":\"X\"}"), 15000);
        QCOMPARE(f->bo->state(), CardBO::Init);
        QVERIFY(f->sim.requests(HeartbeatPath).isEmpty());
    }

    void disabledAndBack()
    {
        f->registerKey();
        f->bo->start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
        f->sim.setDisabled(true);
        f->bo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Disabled, 15000);
        QCOMPARE(f->bo->tickInterval(), 60000);
        // A failed heartbeat in Disabled never sets Error, even when the link counts as lost.
        f->config->set("card-bo/hbIntervalSec", 0);
        LogCapture log;
        f->bo->onTick();
        QCOMPARE(f->bo->tickInterval(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("ERROR: Operation failed : (403)"), 1, 15000);
        QCOMPARE(f->bo->state(), CardBO::Disabled);
        f->sim.setDisabled(false);
        f->bo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
    }

    void communicationLoss()
    {
        f->registerKey();
        f->bo->start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
        // Right after a success the link is not lost yet.
        f->sim.setAnswer(HeartbeatPath, BackOfficeSimulator::status(503));
        LogCapture log;
        f->bo->onTick();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Operation failed : (503)"), 15000);
        QCOMPARE(f->bo->state(), CardBO::Online);
        // With a period of 0 the first failure counts as a loss.
        f->config->set("card-bo/hbIntervalSec", 0);
        f->bo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Error, 15000);
        QCOMPARE(f->bo->reason(), QStringLiteral("Communication error"));
        f->bo->onTick();
        QCOMPARE(f->bo->state(), CardBO::Init);
        QCOMPARE(f->bo->reason(), QStringLiteral("Recovering from error"));
    }

    void noClientCertificateNoAnswer()
    {
        CardBOFixture bare(tls);
        QVERIFY(bare.setUp(false));
        bare.registerKey();
        LogCapture log;
        bool failed = false;
        bare.bo->heartbeat().fail([&] { failed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(failed, 15000);
        QVERIFY(log.contains("ERROR: Operation failed : (0)"));
        QVERIFY(bare.sim.requests().isEmpty());
    }

    void removedClientCertificateIsNoLongerSent()
    {
        f->registerKey();
        bool ok = false;
        f->bo->heartbeat().done([&] { ok = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ok, 15000);
        // The certificate goes from the configuration: the next request is refused
        // (a new connection, as kept-alive ones would go on with their set-up).
        f->config->set("card-bo/pubCert", QString());
        f->config->set("card-bo/privKey", QString());
        f->sim.dropConnections();
        f->sim.clearRequests();
        LogCapture log;
        bool failed = false;
        f->bo->heartbeat().fail([&] { failed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(failed, 15000);
        QVERIFY(log.contains("ERROR: Operation failed : (0)"));
        QVERIFY(f->sim.requests().isEmpty());
    }

    void communicationLossAfterThreePeriods_data()
    {
        QTest::addColumn<int>("failureAfterMsec");
        QTest::addColumn<int>("state");
        QTest::newRow("1.5 s after, period 1 s") << 1500 << int(CardBO::Online);
        QTest::newRow("3 s after, period 1 s") << 3000 << int(CardBO::Error);
    }

    void communicationLossAfterThreePeriods()
    {
        QFETCH(int, failureAfterMsec);
        QFETCH(int, state);
        f->registerKey();
        f->config->set("card-bo/hbIntervalSec", 1);
        f->bo->start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->state(), CardBO::Online, 15000);
        const QDateTime last = f->bo->lastComms();
        // From now on a heartbeat fails at once.
        f->config->set("card-bo/url", QString());
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() >= last.addMSecs(failureAfterMsec), 10000);
        LogCapture log;
        f->bo->onTick();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Operation failed : (0) Invalid URL"), 15000);
        QCOMPARE(int(f->bo->state()), state);
        QCOMPARE(f->bo->lastComms(), last);
    }

    void apiKeyThatItsStoreRefuses()
    {
        // A regular file stands where the store's folder would be made.
        const QString blocker = f->folder.writeFile("blocked", "not a folder");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker);
        f->sim.setApiKey("fresh-key");
        QSignalSpy changed(f->db.get(), &Backend::Database::paramChanged);
        LogCapture log;
        f->db->setParam("apiKey", "fresh-key");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.count("ERROR: API key could not be written to its store"), 1);
        // Used in this run all the same.
        QCOMPARE(f->db->param("apiKey").toString(), QStringLiteral("fresh-key"));
        bool ok = false;
        f->bo->heartbeat().done([&] { ok = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ok, 15000);
        QCOMPARE(f->sim.requests(HeartbeatPath).last().header("X-API-Key"), QByteArray("fresh-key"));
        QCOMPARE(log.count("ERROR: API key could not be written to its store"), 1);
        QVERIFY(!log.texts().join('\n').contains("fresh-key"));

        // Written by the first heartbeat after the store can be written again.
        QVERIFY(QFile::remove(blocker));
        ok = false;
        f->bo->heartbeat().done([&] { ok = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ok, 15000);
        QCOMPARE(log.count("API key written to its store"), 1);
        Backend::Database other(*f->config, f->folder.filePath("other.db"));
        QCOMPARE(other.param("apiKey").toString(), QStringLiteral("fresh-key"));
    }

    void wrongApiKeyIsRefused()
    {
        f->sim.setApiKey("the-right-one");
        f->db->setParam("apiKey", "a-wrong-one");
        bool failed = false;
        f->bo->heartbeat().fail([&] { failed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(failed, 15000);
        QCOMPARE(f->sim.requests().first().header("X-API-Key"), QByteArray("a-wrong-one"));
        // The key renewed through the parameter goes out with the next request.
        f->db->setParam("apiKey", "the-right-one");
        bool ok = false;
        f->bo->heartbeat().done([&] { ok = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ok, 15000);
    }

    // --- Heartbeat reactions ---

    void blacklistDownload()
    {
        f->registerKey();
        f->db->setParam("blacklistVer", "v1");
        f->sim.setBlacklist("v2", QJsonArray{ "A", "B" }, QJsonArray{ "B" });
        // The first download fails: nothing is stored.
        f->sim.queueAnswer(BlacklistPath, BackOfficeSimulator::invalidJson(500));
        LogCapture log;
        bool done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(log.count("WARN: New blacklist version available : v2 "), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(BlacklistPath).size(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Operation failed : (500)"), 15000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v1"));
        QVERIFY(!f->db->isBlacklisted("A"));

        // The next answer still announces it: downloaded and stored.
        done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_COMPARE_WITH_TIMEOUT(log.count("New blacklist avaliable : v2"), 1, 15000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v2"));
        QVERIFY(f->db->isBlacklisted("A"));
        QVERIFY(!f->db->isBlacklisted("B"));
        QCOMPARE(f->sim.requests(BlacklistPath).last().query, QStringLiteral("after=v2"));

        // Announcing the stored version starts nothing.
        f->bo->heartbeat();
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(HeartbeatPath).size(), 3, 15000);
        bool again = false;
        f->bo->heartbeat().done([&] { again = true; });
        QTRY_VERIFY_WITH_TIMEOUT(again, 15000);
        QCOMPARE(f->sim.requests(BlacklistPath).size(), 2);

        // No version: no query.
        bool plain = false;
        f->bo->updateBlacklist(QString()).done([&] { plain = true; });
        QTRY_VERIFY_WITH_TIMEOUT(plain, 15000);
        QCOMPARE(f->sim.requests(BlacklistPath).last().query, QString());
    }

    void blacklistThatCannotBeStoredFailsTheDownload_data()
    {
        QTest::addColumn<bool>("versionRefused");
        QTest::newRow("another connection reads the table") << false;
        // The version goes in the uids' database transaction: refused, no uid stays.
        QTest::newRow("version refused") << true;
    }

    void blacklistThatCannotBeStoredFailsTheDownload()
    {
        QFETCH(bool, versionRefused);
        f->registerKey();
        f->sim.setBlacklist("v9", QJsonArray{ "X1", "X2" }, QJsonArray{});
        LogCapture log;
        {
            RawFile lock = raw();
            if (versionRefused) {
                QVERIFY(lock.exec("CREATE TRIGGER refuse BEFORE INSERT ON Parameters WHEN NEW.key = 'blacklistVer' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            } else {
                // Another connection reads the blacklist all along: the commit is refused.
                QVERIFY(lock.exec("BEGIN"));
                QVERIFY(lock.exec("SELECT COUNT(*) FROM Blacklist"));
            }
            f->bo->heartbeat();
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Blacklist could not be stored"), 30000);
            QVERIFY(lock.exec(versionRefused ? "DROP TRIGGER refuse" : "COMMIT"));
        }
        // The announced version is not stored over a blacklist that was not written.
        QCOMPARE(f->bo->blacklistVer(), QString());
        QVERIFY(!f->db->isBlacklisted("X1"));
        // The next announcement downloads it again, now with success.
        f->bo->heartbeat();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Blacklist applied (version=v9) : 2 added"), 15000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v9"));
        QVERIFY(f->db->isBlacklisted("X1"));
    }

    void blacklistBodyThatIsNoObject_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<bool>("keepsVersion");
        QTest::newRow("html page") << 200 << QJsonValue("<html><body>Service maintenance</body></html>") << true;
        QTest::newRow("plain text") << 200 << QJsonValue("OK") << true;
        QTest::newRow("json array") << 200 << QJsonValue(QJsonArray{ "A" }) << true;
        // No content: nothing changed, and the version is taken.
        QTest::newRow("204") << 204 << QJsonValue() << false;
    }

    void blacklistBodyThatIsNoObject()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(bool, keepsVersion);
        f->registerKey();
        f->db->setParam("blacklistVer", "v1");
        f->sim.setBlacklist("v2", QJsonArray{ "A" }, QJsonArray{});
        f->sim.queueAnswer(BlacklistPath, BackOfficeSimulator::status(status, body));
        LogCapture log;
        f->bo->heartbeat();
        if (keepsVersion) {
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Blacklist answer is not a JSON object : status=200"), 15000);
            QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v1"));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(log.count("Blacklist applied (version=v2) : 0 added, 0 already listed, 0 removed"), 1, 15000);
            QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v2"));
        }
        QVERIFY(!f->db->isBlacklisted("A"));
    }

    void listedUidsAreSkippedQuietly()
    {
        f->registerKey();
        QVERIFY(f->db->blacklistUpdate(QJsonArray{ "A", "B" }, QJsonArray{}));
        f->sim.setBlacklist("v2", QJsonArray{ "A", "B", "C" }, QJsonArray{ "B", "Z" });
        LogCapture log;
        f->bo->heartbeat();
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Blacklist applied (version=v2) : 1 added, 2 already listed, 1 removed"), 1, 15000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v2"));
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
        QVERIFY(f->db->isBlacklisted("A"));
        QVERIFY(!f->db->isBlacklisted("B"));
        QVERIFY(f->db->isBlacklisted("C"));
        QCOMPARE(f->db->blacklistCount(), 2);
    }

    void oneBlacklistDownloadAtATime()
    {
        f->registerKey();
        f->sim.setBlacklist("v2", QJsonArray{ "A" }, QJsonArray{});
        f->sim.queueAnswer(BlacklistPath, BackOfficeSimulator::silence());
        LogCapture log;
        const auto beat = [&]() {
            const auto done = std::make_shared<bool>(false);
            f->bo->heartbeat().done([done] { *done = true; });
            return QTest::qWaitFor([done] { return *done; }, 15000);
        };
        QVERIFY(beat());
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests(BlacklistPath).size(), 1, 15000);
        // The same version announced again while it downloads: no second download.
        QVERIFY(beat());
        // Another version announced meanwhile is remembered.
        f->sim.setBlacklist("v3", QJsonArray{ "C" }, QJsonArray{});
        QVERIFY(beat());
        QCOMPARE(log.count("Blacklist download under way (version=v2), version v3 follows it"), 1);
        QCOMPARE(f->sim.requests(BlacklistPath).size(), 1);

        // The first download ends: its uids are applied, but its version is not
        // stored, as another was announced since; that one is fetched next.
        QSignalSpy params(f->db.get(), &Backend::Database::paramChanged);
        f->sim.answerSilent(BackOfficeSimulator::status(200, QJsonObject{ { "added", QJsonArray{ "A" } } }));
        QTRY_COMPARE_WITH_TIMEOUT(params.count(), 1, 15000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("v3"));
        const auto downloads = f->sim.requests(BlacklistPath);
        QCOMPARE(downloads.size(), 2);
        QCOMPARE(downloads[0].query, QStringLiteral("after=v2"));
        QCOMPARE(downloads[1].query, QStringLiteral("after=v3"));
        QVERIFY(f->db->isBlacklisted("A"));
        QVERIFY(f->db->isBlacklisted("C"));
        QCOMPARE(params.first().value(1).toString(), QStringLiteral("v3"));
    }

    void transactionDuringMillionUidApplyIsStoredAndSent()
    {
        f->registerKey();
        const int count = 1000000;
        f->sim.setBlacklist("big", uids(count), QJsonArray{});
        LogCapture log;
        f->bo->heartbeat();
        // The apply has begun: its first parts are stored, the version not yet.
        QTRY_VERIFY_WITH_TIMEOUT(f->db->blacklistCount() > 0, 300000);
        QVERIFY(f->bo->blacklistVer().isEmpty());
        f->bo->sendTransaction(makeTrans("during"));
        QVERIFY(raw().row("during").found);
        QTRY_COMPARE_WITH_TIMEOUT(raw().row("during").status, QStringLiteral("OK"), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Blacklist applied (version=big) : 1000000 added, 0 already listed, 0 removed"),
                                  1, 300000);
        QCOMPARE(f->bo->blacklistVer(), QStringLiteral("big"));
        QCOMPARE(f->db->blacklistCount(), count);
    }

    // The client goes during the apply: its download's thread stops after
    // the part it is writing, and the version is not stored.
    void destroyedDuringTheApply()
    {
        f->registerKey();
        const int count = 300000;
        f->sim.setBlacklist("big", uids(count), QJsonArray{});
        f->bo->heartbeat();
        QTRY_VERIFY_WITH_TIMEOUT(f->db->blacklistCount() > 0, 120000);
        QElapsedTimer clock;
        clock.start();
        f->bo.reset();
        const qint64 took = clock.elapsed();
        const int listed = f->db->blacklistCount();
        qInfo("client destroyed during the apply in %lld ms, %d of %d uids written", took, listed, count);
        QVERIFY2(listed < count, qPrintable(QString::number(listed)));
        QVERIFY(f->db->param("blacklistVer").toString().isEmpty());
        // One part of about 10 ms and its commit, on a loaded machine.
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    }

    // The main thread inserts a transaction and reads the blacklist every
    // 5 ms for the whole of an apply: the store serves every one of them.
    void storeServesTheMainThreadDuringTheApply()
    {
        f->registerKey();
        QVERIFY(f->db->blacklistUpdate(QJsonArray{ "KNOWN" }, QJsonArray{}));
        const int count = 300000;
        f->sim.setBlacklist("big", uids(count), QJsonArray{});
        LogCapture log;
        f->bo->heartbeat();
        QTRY_VERIFY_WITH_TIMEOUT(f->db->blacklistCount() > 1, 120000);

        int samples = 0;
        int refusedInserts = 0;
        int unansweredReads = 0;
        QTimer probe;
        probe.setInterval(5);
        connect(&probe, &QTimer::timeout, this, [&] {
            ++samples;
            if (!f->db->transAdd(makeTrans(QStringLiteral("probe-%1").arg(samples))))
                ++refusedInserts;
            if (!f->db->isBlacklisted("KNOWN"))
                ++unansweredReads;
        });
        probe.start();
        QTRY_COMPARE_WITH_TIMEOUT(f->bo->blacklistVer(), QStringLiteral("big"), 120000);
        probe.stop();
        qInfo("%d samples during the apply", samples);
        QCOMPARE(refusedInserts, 0);
        QCOMPARE(unansweredReads, 0);
        QCOMPARE(f->db->transCount("PENDING"), samples);
        QCOMPARE(f->db->blacklistCount(), count + 1);
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
        QVERIFY(samples >= 10);
    }

    void softwareUpdate()
    {
        f->registerKey();
        f->sim.setSoftware("2.0.0", "https://127.0.0.1/fw.bin", "abc123");
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            bool done = false;
            f->bo->heartbeat().done([&] { done = true; });
            QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        }
        QCOMPARE(f->terminal.triggered, QStringList({ "2.0.0|https://127.0.0.1/fw.bin|abc123", "2.0.0|https://127.0.0.1/fw.bin|abc123" }));
        QCOMPARE(log.count("WARN: New software version available : 2.0.0"), 2);
        f->terminal.software = "2.0.0";
        bool done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(f->terminal.triggered.size(), 2);
    }

    void configurationAppliedOnce()
    {
        f->registerKey();
        const QDateTime file = f->config->lastModified();
        // Same time as the file: nothing applied.
        f->sim.setConfig(file, QJsonArray{ QJsonObject{ { "name", "card-bo/hbIntervalSec" }, { "value", 30 } } });
        bool done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(f->config->get("card-bo/hbIntervalSec").toInt(), 60);

        f->sim.setConfig(file.addSecs(60), QJsonArray{ QJsonObject{ { "name", "card-bo/hbIntervalSec" }, { "value", 30 } },
                                                       QJsonObject{ { "name", "mqtt/password" }, { "value", "hunter2" } } });
        QSignalSpy changes(f->config.get(), &Config::configChanged);
        LogCapture log;
        done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(log.count("WARN: New configuration received (backend="), 1);
        QCOMPARE(f->config->get("card-bo/hbIntervalSec"), QVariant(30.0));
        QCOMPARE(f->config->get("mqtt/password").toString(), QStringLiteral("hunter2"));
        QCOMPARE(log.count("WARN: Configuration changed. Applying."), 1);
        QCOMPARE(log.count("  card-bo/hbIntervalSec : 30"), 1);
        QVERIFY2(!log.texts().join('\n').contains("hunter2"), "a password reached the log");
        // The whole array is one change.
        QCOMPARE(changes.count(), 1);
        const QList<QString> keys = changes.at(0).at(0).value<QMap<QString, QVariant>>().keys();
        QCOMPARE(keys, (QList<QString>{ "card-bo/hbIntervalSec", "mqtt/password" }));

        // The file now is newer than the back-office's time (when the clock has
        // passed it); with an equal or later file nothing is applied again.
        f->sim.setConfig(f->config->lastModified(), QJsonArray{ QJsonObject{ { "name", "card-bo/hbIntervalSec" }, { "value", 45 } } });
        done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(f->config->get("card-bo/hbIntervalSec"), QVariant(30.0));

        // The next heartbeat reports the key as a number.
        QJsonObject reported;
        for (const QJsonValue &v : f->sim.requests(HeartbeatPath).last().json().value("config").toArray())
            if (v.toObject().value("name") == "card-bo/hbIntervalSec")
                reported = v.toObject();
        QCOMPARE(reported.value("type").toString(), QStringLiteral("NUM"));
    }

    // A value that does not suit its key is refused and the old value stays;
    // as nothing is written, the next heartbeat brings the array again, and
    // the refusal is logged once, not at every heartbeat.
    void refusedConfigurationLoggedOnce()
    {
        f->registerKey();
        f->sim.setConfig(f->config->lastModified().addSecs(3600),
                         QJsonArray{ QJsonObject{ { "name", "card-bo/hbIntervalSec" }, { "value", "abc" } },
                                     QJsonObject{ { "name", "terminal/collectTimeoutSec" }, { "value", 0 } } });
        QSignalSpy changes(f->config.get(), &Config::configChanged);
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            bool done = false;
            f->bo->heartbeat().done([&] { done = true; });
            QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        }
        QCOMPARE(log.count("WARN: New configuration received (backend="), 2);
        QCOMPARE(log.count(R"([Config] WARN: Value refused (not a number) : card-bo/hbIntervalSec = "abc")"), 1);
        QCOMPARE(log.count("[Config] WARN: Value refused (out of range 1 to 3600) : terminal/collectTimeoutSec = 0"), 1);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(f->config->get("card-bo/hbIntervalSec").toInt(), 60);
    }

    void commandsInOrderBeforeLastComms()
    {
        f->registerKey();
        f->sim.addCommand("c1", "resetBox");
        f->sim.addCommand("c2", "systemReboot");
        QStringList seen;
        connect(f->bo.get(), &CardBO::commandReceived, this, [&](const QString &id, const QString &command) {
            seen << id + ":" + command + (f->bo->lastComms().isValid() ? ":after" : ":before");
        });
        bool done = false;
        f->bo->heartbeat().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(seen, QStringList({ "c1:resetBox:before", "c2:systemReboot:before" }));

        LogCapture log;
        f->bo->sendCommandResult("c2", "systemReboot", false, "busy");
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.commandResults().size(), 1, 15000);
        QCOMPARE(log.count("Sending command status : id=c2 command=systemReboot, result=FAILED, error=busy"), 1);
        const QJsonObject result = f->sim.commandResults().first();
        QCOMPARE(result.value("id").toString(), QStringLiteral("c2"));
        QCOMPARE(result.value("command").toString(), QStringLiteral("systemReboot"));
        QCOMPARE(result.value("result"), QJsonValue(false));
        QCOMPARE(result.value("error").toString(), QStringLiteral("busy"));
        const QDateTime at = QDateTime::fromString(result.value("executedAt").toString(), Qt::ISODate);
        QVERIFY(at.isValid());
        QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTime())) < 60);
        QVERIFY(QRegularExpression("T\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$").match(result.value("executedAt").toString()).hasMatch());
    }

    void progressReports()
    {
        f->registerKey();
        f->terminal.emitProgress("Downloading", 45);
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests("/api/v1/device/operation/status").size(), 1, 15000);
        const auto put = f->sim.requests("/api/v1/device/operation/status").first();
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.query, QStringLiteral("progress=45&operation=Downloading"));
        QVERIFY(put.body.isEmpty());

        // A status text with delimiters arrives as it was.
        f->terminal.emitProgress("Installation failed: a+b & c=d", 100);
        QTRY_COMPARE_WITH_TIMEOUT(f->sim.requests("/api/v1/device/operation/status").size(), 2, 15000);
        const QUrlQuery failed(f->sim.requests("/api/v1/device/operation/status").last().query);
        QCOMPARE(failed.queryItemValue("operation", QUrl::FullyDecoded), QStringLiteral("Installation failed: a+b & c=d"));
        QCOMPARE(failed.queryItemValue("progress"), QStringLiteral("100"));

        bool done = false;
        f->bo->clearProgress().done([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        const auto del = f->sim.requests("/api/v1/device/operation/status").last();
        QCOMPARE(del.method, QByteArray("DELETE"));
        QVERIFY(del.query.isEmpty());
    }

    void configChangeRenewsTheClient()
    {
        LogCapture log;
        QMap<QString, QVariant> changes{ { "card-bo/url", f->sim.url().toString() },
                                         { "mqtt/password", "s3cret" },
                                         { "cameras/alpr1", "http://admin:campass@127.0.0.1/" } };
        f->config->fromJson(QJsonObject{ { "card-bo", QJsonObject{ { "hbPolicy", "always" } } },
                                         { "mqtt", QJsonObject{ { "password", "s3cret" } } },
                                         { "cameras", QJsonObject{ { "alpr1", "http://admin:campass@127.0.0.1/" } } } });
        QCOMPARE(log.count("WARN: Configuration changed. Applying."), 1);
        QCOMPARE(log.count("  card-bo/hbPolicy : always"), 1);
        const QString all = log.texts().join('\n');
        QVERIFY2(!all.contains("s3cret"), "a password reached the log");
        QVERIFY2(!all.contains("campass"), "a URL password reached the log");
        // A change without a card-bo key does not concern the client.
        log.clear();
        f->config->set("barrier/host", "127.0.0.9");
        QCOMPARE(log.count("Configuration changed. Applying."), 0);
    }
};

QTEST_GUILESS_MAIN(TestCardBO)
#include "tst_cardbo.moc"
