/*
 * Exercises a SQLite-backed store of parameters, a blacklist, reference lists and transactions,
 * with a fresh temporary folder for each test. A test drives the store through its own object and
 * mostly reads the result back over a second plain connection, so that what counts is what reached
 * the file and not what the object remembers. The same connection plays the outside world: it
 * holds locks, plants rows and sets a trigger. A restart is played by destroying the object and
 * opening the same path again, because recovery of what the last run left happens while the object
 * is built. Functions ending in _data supply the rows for the test of the same name.
 */
#include "Config.h"
#include "Database.h"
#include "DatabaseConnection.h"
#include "LogCapture.h"
#include "TempFolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using Backend::Database;
using Backend::Transaction;

namespace {

// A file's permission bits as the file system has them.
unsigned modeOf(const QString &path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600. A path that cannot be read gives 0, which no expected mode here equals.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// The uuid also serves as the zoradDbId, so one argument identifies the record in both fields. The
// send details are left as the constructor makes them; tests that need others set them afterwards.
Transaction::Ptr makeTrans(const QString &uuid, Transaction::Type type = Transaction::Scan)
{
    Transaction::Ptr trans(new Transaction);
    trans->setType(type);
    trans->setUuid(uuid);
    trans->setZoradDbId(uuid);
    trans->setDeviceSerial("DEV1");
    trans->setCardUid("04AABB");
    trans->setErrorDetails(type == Transaction::ErrorReport ? "jam" : "");
    // Whole seconds on purpose: the store keeps times as text without milliseconds, and the tests
    // compare the value read back for equality.
    trans->setTimestamp(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)));
    return trans;
}

// A plain connection of the test's own on the file, beside the one under test.
class RawFile
{
public:
    // The connection outlives the local handle, since Qt keeps it registered under its name. That
    // name is fixed, so two of these must not exist at once: adding a second connection under the
    // same name would replace the first.
    explicit RawFile(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.open();
    }
    // Qt wants no handle or query left on a connection when it is removed. That holds because the
    // methods here use only local ones.
    ~RawFile() { QSqlDatabase::removeDatabase(name); }
    QSqlDatabase db() const { return QSqlDatabase::database(name); }
    // Invalid when the statement fails or gives no row. A row holding NULL gives a valid variant
    // that is null, so isValid() tells "no row" from "no value".
    QVariant value(const QString &sql) const
    {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next())
            return QVariant();
        // The query ends with the return, which finishes its statement. Outside an explicit
        // transaction the read lock goes with it, so a lookup does not block the store under test.
        return q.value(0);
    }
    bool exec(const QString &sql) const
    {
        QSqlQuery q(db());
        return q.exec(sql);
    }

private:
    const QString name = QStringLiteral("raw");
};

// How the store refuses writes, and how it is mended.
enum class Fault { Locked, Trigger, ReadOnlyAtOpen };

} // namespace

// Needed for the enum to be a test data column. The macro must stand at global scope, outside the
// unnamed namespace that holds the type.
Q_DECLARE_METATYPE(Fault)

class TestDatabase : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempFolder> folder;
    // Handed by reference to every store that open() builds, so init() must have made it first.
    std::unique_ptr<Config> config;
    QString dbPath;

    // Each call builds a new store on the same file. To play a restart, the earlier object has to
    // be destroyed first.
    std::unique_ptr<Database> open() { return std::make_unique<Database>(*config, dbPath); }

private slots:
    // Qt Test runs this before every test function and again before every data row, so no row sees
    // the files of another.
    void init()
    {
        folder = std::make_unique<TempFolder>();
        // Must come before anything creates a QSettings object, because a changed path does not
        // reach existing ones. Without it the API key test would write into the settings of the
        // user who runs the tests.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder->filePath("settings"));
        config = std::make_unique<Config>(folder->filePath("gui.conf"), QMap<QString, QVariant>{});
        dbPath = folder->filePath("terminal.db");
    }

    void cleanup()
    {
        // Done even when a test stopped halfway: an immutable file cannot be deleted, and the
        // temporary folder would stay behind.
        setImmutable(dbPath, false);
        // Released before the folder, since its file path lies inside it.
        config.reset();
        folder.reset();
    }

    void tablesAreCreatedOnce()
    {
        {
            // Installed before the store is built, because the tables are created, and logged,
            // during construction.
            LogCapture log;
            auto db = open();
            QCOMPARE(log.matching("[Backend::Database] Creating table : "),
                     QStringList({ "[Backend::Database] Creating table : Customs",
                                   "[Backend::Database] Creating table : Locations",
                                   "[Backend::Database] Creating table : Parameters",
                                   "[Backend::Database] Creating table : Blacklist",
                                   "[Backend::Database] Creating table : Transactions" }));
        }
        {
            LogCapture log;
            auto db = open();
            // The file now has all its tables, so the second start must find them and create none.
            QCOMPARE(log.count("Creating table : "), 0);
        }
        RawFile raw(dbPath);
        const auto sqlOf = [&](const QString &table) {
            return raw.value(QString("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '%1'").arg(table))
                .toString();
        };
        // SQLite keeps the text of the CREATE statement as it was given, spaces included.
        // Realigning the columns in the store's own statement is therefore enough to fail these
        // comparisons.
        QCOMPARE(sqlOf("Customs"), QStringLiteral("CREATE TABLE Customs (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))"));
        QCOMPARE(sqlOf("Locations"), QStringLiteral("CREATE TABLE Locations (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))"));
        QCOMPARE(sqlOf("Parameters"), QStringLiteral("CREATE TABLE Parameters (key     TEXT,value   TEXT,PRIMARY KEY (key))"));
        QCOMPARE(sqlOf("Blacklist"), QStringLiteral("CREATE TABLE Blacklist (uid     TEXT,PRIMARY KEY (uid))"));
        QCOMPARE(sqlOf("Transactions"),
                 QStringLiteral("CREATE TABLE Transactions (type           TEXT,uuid           TEXT,"
                                "timestamp      TEXT,deviceSerial   TEXT,cardUid        TEXT,zoradDbId      TEXT,"
                                "errorDetails   TEXT,sendDate       TEXT,sendSchedDate  TEXT,sendStatus     TEXT,"
                                "sendAttempts   INTEGER,respStatus     INTEGER,respData       BLOB,PRIMARY KEY (uuid))"));
    }

    void parameters()
    {
        auto db = open();
        QSignalSpy changed(db.get(), &Database::paramChanged);

        // The API key is valid but empty before it is set, while an unknown key gives an invalid
        // variant. Callers can tell the two apart.
        QVERIFY(db->param("apiKey").isValid());
        QCOMPARE(db->param("apiKey").toString(), QString());
        QVERIFY(!db->param("id").isValid());
        QCOMPARE(db->paramKeys(), QStringList{ "apiKey" });

        db->setParam("blacklistVer", "7");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("blacklistVer"));
        // Setting the value already held emits nothing, so the count stays at 1. The API key below
        // follows the same rule although it is stored elsewhere.
        db->setParam("blacklistVer", "7");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(db->param("blacklistVer").toString(), QStringLiteral("7"));

        db->setParam("apiKey", "k-123");
        QCOMPARE(changed.count(), 2);
        db->setParam("apiKey", "k-123");
        QCOMPARE(changed.count(), 2);
        // Both kinds of key are listed together: the one from the table first, then the API key
        // from the settings.
        QCOMPARE(db->paramKeys(), QStringList({ "blacklistVer", "apiKey" }));

        // The key is kept in its own settings store, not in the database.
        RawFile raw(dbPath);
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'apiKey'").toInt(), 0);
        // The path set in init() applies to this object too, so it reads the same redirected file
        // as the store.
        QCOMPARE(QSettings("orvo", "vexa-card-bo").value("apiKey").toString(), QStringLiteral("k-123"));
        // The first store is destroyed before the next is built, so the value below can only come
        // from what was written out.
        db.reset();
        QCOMPARE(open()->param("apiKey").toString(), QStringLiteral("k-123"));
    }

    void blacklist()
    {
        auto db = open();
        db->blacklistAdd("A");
        // Adding a uid twice must leave one row, which is why a single removal below is enough to
        // clear it.
        db->blacklistAdd("A");
        QCOMPARE(db->blacklistCount(), 1);
        QVERIFY(db->isBlacklisted("A"));
        db->blacklistRemove("A");
        QVERIFY(!db->isBlacklisted("A"));

        // Removals win over additions: the empty list plus A, B, C, less B and X, leaves A and C.
        // X was never listed, and removing it does not fail the update.
        QVERIFY(db->blacklistUpdate(QJsonArray{ "A", "B", "C" }, QJsonArray{ "B", "X" }));
        QVERIFY(db->isBlacklisted("A"));
        QVERIFY(!db->isBlacklisted("B"));
        QVERIFY(db->isBlacklisted("C"));
        QCOMPARE(db->blacklistCount(), 2);
        // A uid listed already is kept once; the rest of the answer still applies.
        QVERIFY(db->blacklistUpdate(QJsonArray{ "A", "D" }, QJsonArray{}));
        // A and C were listed; adding A again and D gives A, C, D.
        QCOMPARE(db->blacklistCount(), 3);
    }

    void blacklistUpdateThatCannotCommitChangesNothing()
    {
        auto db = open();
        db->blacklistAdd("KEEP");
        // Another connection holds a read lock for the whole update: the commit is refused.
        RawFile raw(dbPath);
        // A plain BEGIN takes no lock yet. The select after it takes the shared lock, and the open
        // transaction keeps that lock after the select has finished.
        QVERIFY(raw.exec("BEGIN"));
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Blacklist").toInt(), 1);
        // In rollback-journal mode a reader does not stop the other connection's statements, only
        // its commit. The update thus gets to its last step before it is refused, and all of it
        // has to be rolled back.
        QVERIFY(!db->blacklistUpdate(QJsonArray{ "NEW1", "NEW2" }, QJsonArray{ "KEEP" }));
        QVERIFY(raw.exec("COMMIT"));
        // KEEP was in the removals and NEW1 in the additions, so a half-applied update would show
        // in one of these checks.
        QVERIFY(db->isBlacklisted("KEEP"));
        QVERIFY(!db->isBlacklisted("NEW1"));
        QCOMPARE(db->blacklistCount(), 1);
    }

    void transAddStoresPendingDueAtOnce()
    {
        auto db = open();
        Transaction::Ptr trans = makeTrans("t1", Transaction::ErrorReport);
        // Its own send details are not what gets stored.
        trans->sendDetails().status = "OK";
        trans->sendDetails().attempts = 9;
        // Were this date stored, the transaction would not be due until tomorrow and the list read
        // below would be empty.
        trans->sendDetails().sendSchedDate = QDateTime::currentDateTime().addDays(1);
        QVERIFY(db->transAdd(trans));
        QCOMPARE(db->transCount("PENDING"), 1);

        const QList<Transaction::Ptr> due = db->transDueForSend();
        QCOMPARE(due.size(), 1);
        const Transaction::Ptr back = due.first();
        QCOMPARE(back->type(), Transaction::ErrorReport);
        QCOMPARE(back->uuid(), QStringLiteral("t1"));
        QCOMPARE(back->timestamp(), trans->timestamp());
        QCOMPARE(back->deviceSerial(), QStringLiteral("DEV1"));
        QCOMPARE(back->cardUid(), QStringLiteral("04AABB"));
        QCOMPARE(back->zoradDbId(), QStringLiteral("t1"));
        QCOMPARE(back->errorDetails(), QStringLiteral("jam"));
        QCOMPARE(back->sendDetails().status, QStringLiteral("PENDING"));
        // 0 and not the 9 set above: the counter starts with the stored row, not with the caller's
        // object.
        QCOMPARE(back->sendDetails().attempts, 0);
        QCOMPARE(back->sendDetails().respStatus, 0);
        QVERIFY(back->sendDetails().sendDate.isNull());
        QVERIFY(back->sendDetails().respData.isEmpty());

        RawFile raw(dbPath);
        // Date and time in this order and at fixed width sort as text in time order, which
        // comparisons in SQL on such columns rely on.
        QCOMPARE(raw.value("SELECT timestamp FROM Transactions").toString(), QStringLiteral("2026-05-06T07:08:09"));
        // A row never sent holds NULL here and not an empty string. SQLite treats the two as
        // different, and so does this check.
        QVERIFY(raw.value("SELECT sendDate FROM Transactions").isNull());
        QVERIFY(raw.value("SELECT respData FROM Transactions").isNull());

        // The same uuid again is refused and the stored row kept.
        Transaction::Ptr again = makeTrans("t1", Transaction::Issuance);
        // The uuid is the primary key. The second record differs in type so that the checks below
        // can tell a kept row from an overwritten one.
        QVERIFY(!db->transAdd(again));
        QCOMPARE(db->transPending().size(), 1);
        QCOMPARE(db->transPending().first()->type(), Transaction::ErrorReport);
        QVERIFY(db->transExists("t1"));
        QVERIFY(!db->transExists("t2"));
    }

    void sendOutcomes_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("schedOffsetSec"); // INT_MIN: no scheduled time
        QTest::addColumn<bool>("due");

        QTest::newRow("accepted") << "OK" << INT_MIN << false;
        QTest::newRow("given up") << "FAILED" << INT_MIN << false;
        QTest::newRow("retry later") << "PENDING" << 900 << false;
        // The two retry rows differ only in the schedule, one in the future and one in the past,
        // so the due flag depends on the time alone.
        QTest::newRow("retry due") << "PENDING" << -60 << true;
    }

    void sendOutcomes()
    {
        QFETCH(QString, status);
        QFETCH(int, schedOffsetSec);
        QFETCH(bool, due);

        auto db = open();
        Transaction::Ptr trans = makeTrans("t-out");
        QVERIFY(db->transAdd(trans));

        // Slightly in the past, so the schedules of the rows, counted from here, lie well away
        // from the present: +900 is about 895 seconds ahead and -60 about 65 seconds ago.
        const QDateTime sent = QDateTime::currentDateTime().addSecs(-5);
        Transaction::SendDetails &d = trans->sendDetails();
        d.status = status;
        // Cut to whole seconds, since the milliseconds would be lost in the stored text and the
        // equality checks below would fail.
        d.sendDate = QDateTime(sent.date(), QTime(sent.time().hour(), sent.time().minute(), sent.time().second()));
        d.sendSchedDate = schedOffsetSec == INT_MIN ? QDateTime() : d.sendDate.addSecs(schedOffsetSec);
        d.attempts = 3;
        d.respStatus = 503;
        d.respData = QJsonObject{ { "errorCode", "BUSY" } };
        QVERIFY(db->transUpdate(trans));

        QCOMPARE(db->transCount(status), 1);
        QCOMPARE(db->transDueForSend().size(), due ? 1 : 0);
        // A value the store cannot return, so the check also proves that the count is written when
        // nothing is due.
        int count = -1;
        QCOMPARE(bool(db->transNextDue(&count)), due);
        QCOMPARE(count, due ? 1 : 0);

        const QList<Transaction::Ptr> all = db->transPending();
        // Pending means by status, not by time: the row scheduled for later is listed here
        // although it is not due.
        QCOMPARE(all.size(), status == "PENDING" ? 1 : 0);
        RawFile raw(dbPath);
        QCOMPARE(raw.value("SELECT sendAttempts FROM Transactions").toInt(), 3);
        QCOMPARE(raw.value("SELECT respStatus FROM Transactions").toInt(), 503);
        // The response is stored as compact JSON, without spaces or line breaks, so the bytes can
        // be compared directly.
        QCOMPARE(raw.value("SELECT respData FROM Transactions").toByteArray(), QByteArray("{\"errorCode\":\"BUSY\"}"));
        QCOMPARE(raw.value("SELECT sendDate FROM Transactions").toString(), d.sendDate.toString("yyyy-MM-ddTHH:mm:ss"));
        // An invalid date has to arrive as NULL, not as an empty string.
        QCOMPARE(raw.value("SELECT sendSchedDate FROM Transactions").isNull(), schedOffsetSec == INT_MIN);
        // Accepted and given-up rows are not in the pending list, so only their columns can be
        // checked. For a pending row the values are also compared after the way back into an
        // object.
        if (status == "PENDING") {
            const Transaction::Ptr back = all.first();
            QCOMPARE(back->sendDetails().sendDate, d.sendDate);
            QCOMPARE(back->sendDetails().sendSchedDate, d.sendSchedDate);
            QCOMPARE(back->sendDetails().respData, d.respData);
        }
    }

    void dueOrder()
    {
        auto db = open();
        const QDateTime now = QDateTime::currentDateTime();
        const QList<QPair<QString, int>> rows = { { "at-1min", -60 }, { "at-6min", -360 }, { "future", 1800 },
                                                  { "at-6min-b", -360 } };
        for (const auto &row : rows) {
            Transaction::Ptr trans = makeTrans(row.first);
            QVERIFY(db->transAdd(trans));
            // A new row is due at once whatever the object says, so the wanted schedule can only
            // be given by an update after the insert.
            trans->sendDetails().sendSchedDate = now.addSecs(row.second);
            QVERIFY(db->transUpdate(trans));
        }
        QStringList order;
        for (const Transaction::Ptr &t : db->transDueForSend())
            order << t->uuid();
        // Three of the four: the row scheduled 1800 seconds ahead is left out.
        QCOMPARE(order.size(), 3);
        // This list runs from the latest due to the earliest, the reverse of the single lookup
        // below.
        QCOMPARE(order.first(), QStringLiteral("at-1min"));
        // Two rows share this schedule, and their order within the list is left open, so either
        // may be last.
        QVERIFY(order.last().startsWith("at-6min"));

        // The drain's query: the earliest due first, the first stored among equals.
        int count = 0;
        QCOMPARE(db->transNextDue(&count)->uuid(), QStringLiteral("at-6min"));
        QCOMPARE(count, 3);
    }

    void dueCountFollowsEveryWrite()
    {
        // The drain's count is kept without counting the table: it must agree
        // with a real count after any sequence of writes.
        auto db = open();
        RawFile raw(dbPath);
        // Counts in SQL with the present time as text. The comparison holds because the stored
        // times have the same fixed-width form.
        const auto realCount = [&]() {
            return raw.value(QString("SELECT COUNT(*) FROM Transactions WHERE sendStatus = 'PENDING' "
                                     "AND sendSchedDate <= '%1'")
                                 .arg(QDateTime::currentDateTime().toString(Qt::ISODate)))
                .toInt();
        };
        int count = -1;
        QVERIFY(!db->transNextDue(&count));
        QCOMPARE(count, 0);
        // Each new row is due at once, so twelve inserts give a count of twelve.
        for (int i = 0; i < 12; ++i)
            QVERIFY(db->transAdd(makeTrans(QString("c%1").arg(i))));
        QVERIFY(db->transNextDue(&count));
        QCOMPARE(count, 12);

        // Covers each way a send can end: a row that leaves the pending ones, one put off, and one
        // that is due again straight away.
        const QStringList outcomes = { "OK", "FAILED", "LATER", "NOW", "OK", "LATER" };
        for (int i = 0; i < outcomes.size(); ++i) {
            // Which row a pass gets does not matter to the sums; one due again may come back on
            // the next pass. Only the number of rows that leave or enter the due set counts.
            Transaction::Ptr next = db->transNextDue(&count);
            QVERIFY(next);
            QCOMPARE(count, realCount());
            Transaction::SendDetails &d = next->sendDetails();
            d.sendDate = QDateTime::currentDateTime();
            d.attempts++;
            d.status = outcomes[i] == "OK" || outcomes[i] == "FAILED" ? outcomes[i] : QString("PENDING");
            // Sixty seconds is far enough ahead that the row does not fall due again while the
            // test runs. The row put one second back stays due and must not lower the count.
            d.sendSchedDate = outcomes[i] == "LATER" ? QDateTime::currentDateTime().addSecs(60)
                              : outcomes[i] == "NOW" ? QDateTime::currentDateTime().addSecs(-1)
                                                     : QDateTime();
            QVERIFY(db->transUpdate(next));
            // Every pass also inserts a row, so the kept count has to follow inserts and updates
            // in turn and not just count down.
            QVERIFY(db->transAdd(makeTrans(QString("n%1").arg(i))));
        }
        db->transNextDue(&count);
        QCOMPARE(count, realCount());
        // Twelve at first; five of the six outcomes take a row out of the due set, all but NOW;
        // six rows were added. That makes 13.
        QCOMPARE(count, 12 - 5 + 6);
    }

    void referenceLists()
    {
        auto db = open();
        QSignalSpy locations(db.get(), &Database::locationsChanged);
        QSignalSpy customs(db.get(), &Database::customsChanged);
        db->setLocations({ { 2, "Two", "u2" }, { 3, "Three", "u3" } });
        // A second list is merged into the first: id 1 is added, id 2 is replaced, and id 3, which
        // it does not mention, stays. Hence three records.
        db->setLocations({ { 1, "One", "u1" }, { 2, "Two bis", "u2" } });
        // Even an empty list is announced, so listeners learn that the answer came although it
        // changed nothing.
        db->setCustoms({});
        QCOMPARE(locations.count(), 2);
        QCOMPARE(customs.count(), 1);

        const QList<Database::DataRecord> all = db->locations();
        QCOMPARE(all.size(), 3);
        QCOMPARE(db->findLocation(2).name, QStringLiteral("Two bis"));
        QCOMPARE(db->findLocation(3).uuid, QStringLiteral("u3"));
        const Database::DataRecord none = db->findCustoms(2);
        // An unknown id gives an empty record with id 0, not an error, and callers have to check
        // for it.
        QCOMPARE(none.id, 0);
        QVERIFY(none.name.isEmpty());
        QVERIFY(db->customs().isEmpty());
    }

    void cleanupRemovesOnlyOldAccepted()
    {
        auto db = open();
        const QDateTime old = QDateTime::currentDateTime().addDays(-10);
        const QStringList statuses = { "OK", "FAILED", "PENDING" };
        for (const QString &status : statuses) {
            // The status doubles as the uuid, which keeps the three rows apart under the primary
            // key.
            Transaction::Ptr t = makeTrans(status);
            QVERIFY(db->transAdd(t));
            t->sendDetails().status = status;
            // All three rows are ten days old and the limit is one day, so age alone would remove
            // them all. Only the status can spare the other two.
            t->sendDetails().sendDate = old;
            QVERIFY(db->transUpdate(t));
        }
        db->transCleanup(QDateTime::currentDateTime().addDays(-1));
        QCOMPARE(db->transCount("OK"), 0);
        QCOMPARE(db->transCount("FAILED"), 1);
        QCOMPARE(db->transCount("PENDING"), 1);
    }

    // The open record of a passage, as the next start finds it: what the
    // last run left (nothing, its passage's own record stored or not, a record
    // that does not read) against the one pending transaction it must leave.
    void openRecordAtTheNextStart_data()
    {
        QTest::addColumn<bool>("kept");      // an open record was kept
        QTest::addColumn<int>("stored");     // 0: not stored, 1: stored by transAdd, 2: stored, the drop lost (a kill)
        QTest::addColumn<bool>("garbled");   // the parameter holds no record
        QTest::addColumn<QString>("type");   // of the one row under the uuid; empty: no row
        // With nothing left behind, the start must not invent a row.
        QTest::newRow("none kept") << false << 0 << false << "";
        QTest::newRow("kept, own record not stored") << true << 0 << false << "ERROR_REPORT";
        QTest::newRow("kept, own record stored") << true << 1 << false << "ISSUANCE";
        QTest::newRow("kept, own record stored, drop lost") << true << 2 << false << "ISSUANCE";
        QTest::newRow("garbled") << false << 0 << true << "";
    }

    void openRecordAtTheNextStart()
    {
        QFETCH(bool, kept);
        QFETCH(int, stored);
        QFETCH(bool, garbled);
        QFETCH(QString, type);
        const QString uuid = QStringLiteral("7f0c6b1e-0000-4000-8000-000000000001");
        {
            auto db = open();
            if (kept) {
                Transaction::Ptr open = makeTrans(uuid, Transaction::ErrorReport);
                open->setErrorDetails(QStringLiteral("Lane stopped during the passage"));
                QVERIFY(db->keepOpenRecord(open));
                QCOMPARE(db->openRecord()->uuid(), uuid);
            }
            if (stored == 1) {
                // Storing a record under the open record's uuid also lets the open record go, with
                // no separate call.
                QVERIFY(db->transAdd(makeTrans(uuid, Transaction::Issuance)));
                QVERIFY(!db->openRecord());
            }
        }
        {
            RawFile raw(dbPath);
            if (stored == 2) {
                // Written past the store, so the kept open record stays in place: the state after
                // a kill between the insert and the drop. Only the columns that matter are filled;
                // the rest are NULL.
                QVERIFY(raw.exec(QStringLiteral("INSERT INTO Transactions (type, uuid, sendStatus, sendAttempts) "
                                                "VALUES ('ISSUANCE', '%1', 'PENDING', 0)").arg(uuid)));
            }
            if (garbled)
                QVERIFY(raw.exec("INSERT INTO Parameters (key, value) VALUES ('openPassage', 'not a record')"));
        }
        // The recovery and its warning happen while the store is built, so the capture has to be
        // in place first.
        LogCapture log;
        auto db = open();
        QVERIFY(!db->openRecord());
        RawFile raw(dbPath);
        // The parameter is gone in every case, the unreadable one included. Otherwise each later
        // start would meet it again.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'").toInt(), 0);
        QCOMPARE(raw.value(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE uuid = '%1'").arg(uuid)).toInt(),
                 type.isEmpty() ? 0 : 1);
        // The total is checked beside the count by uuid, so a row added under another uuid would
        // show as well.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Transactions").toInt(), type.isEmpty() ? 0 : 1);
        if (type.isEmpty())
            return;
        QCOMPARE(raw.value("SELECT type FROM Transactions").toString(), type);
        // The warning belongs to the case where the open record itself becomes a transaction. When
        // the passage's own record is there already, nothing is recovered and nothing is said.
        QCOMPARE(log.count("WARN: Passage left open by the last run"), stored == 0 ? 1 : 0);
        if (stored == 0) {
            // An ordinary pending transaction, due at once, with the record's fields.
            const QList<Transaction::Ptr> due = db->transDueForSend();
            QCOMPARE(due.size(), 1);
            QCOMPARE(due.at(0)->uuid(), uuid);
            QCOMPARE(due.at(0)->errorDetails(), QStringLiteral("Lane stopped during the passage"));
            QCOMPARE(due.at(0)->cardUid(), QStringLiteral("04AABB"));
            QCOMPARE(due.at(0)->deviceSerial(), QStringLiteral("DEV1"));
            QCOMPARE(due.at(0)->zoradDbId(), uuid);
            QCOMPARE(due.at(0)->timestamp(), QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)));
            QCOMPARE(due.at(0)->sendDetails().attempts, 0);
        }
    }

    // One open record at a time: a later one replaces it, and only its own
    // passage's record lets it go.
    void openRecordIsDroppedOnlyByItsPassage()
    {
        // Traced: b replaces a; storing a's record leaves b; dropping a changes nothing, as a is
        // no longer held; dropping b empties the slot.
        auto db = open();
        QVERIFY(db->keepOpenRecord(makeTrans("a", Transaction::ErrorReport)));
        QVERIFY(db->keepOpenRecord(makeTrans("b", Transaction::ErrorReport)));
        QVERIFY(db->transAdd(makeTrans("a")));
        QCOMPARE(db->openRecord()->uuid(), QStringLiteral("b"));
        db->dropOpenRecord("a");
        QCOMPARE(db->openRecord()->uuid(), QStringLiteral("b"));
        db->dropOpenRecord("b");
        QVERIFY(!db->openRecord());
    }

    // A store that refuses writes is out until a check write succeeds, on a
    // connection opened anew: one ERROR line naming the file when it starts,
    // none per check, one INFO line when it ends.
    void refusingStoreIsCheckedUntilItTakesWrites_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("locked by another process") << Fault::Locked;
        QTest::newRow("read-only when opened") << Fault::ReadOnlyAtOpen;
    }

    void refusingStoreIsCheckedUntilItTakesWrites()
    {
        QFETCH(Fault, fault);
        // Creates the file and its tables first, so that a store opened on a read-only file finds
        // a complete schema to read.
        open().reset();
        LogCapture log;
        RawFile raw(dbPath);
        std::unique_ptr<Database> db;
        if (fault == Fault::ReadOnlyAtOpen) {
            if (!setImmutable(dbPath, true))
                QSKIP("the file system does not take the immutable flag here");
            db = open();
            // It reads well: only the write at the start tells.
            QVERIFY(db->transCount("PENDING") == 0);
        } else {
            db = open();
            QVERIFY(db->takesWrites());
            // Takes the write lock and leaves reading possible, so the store is refused at its
            // next write and not at opening.
            QVERIFY(raw.exec("BEGIN IMMEDIATE"));
            // Seen by this branch only. The spies made further down start from zero after the
            // outage began, so they count its end alone.
            QSignalSpy changed(db.get(), &Database::takesWritesChanged);
            QVERIFY(!db->transAdd(makeTrans("a")));
            QCOMPARE(changed.size(), 1);
        }
        QVERIFY(!db->takesWrites());
        const QStringList errors = log.matching("ERROR: The local store refuses writes : ");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(QFileInfo(dbPath).absoluteFilePath()), qPrintable(errors.first()));

        // Checks while it still refuses log nothing.
        log.clear();
        // In the read-only case the store was already out when its constructor returned, too early
        // for any spy. From here on both cases are counted alike.
        QSignalSpy changed(db.get(), &Database::takesWritesChanged);
        QSignalSpy writable(db.get(), &Database::storeWritable);
        db->checkStore();
        db->checkStore();
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
        QVERIFY(!db->takesWrites());
        QCOMPARE(writable.size(), 0);

        if (fault == Fault::ReadOnlyAtOpen)
            QVERIFY(setImmutable(dbPath, false));
        else
            QVERIFY(raw.exec("ROLLBACK"));
        // By its own timer.
        db->setCheckInterval(50);
        // The fault is mended but no check is called here, so only the store's own timer can find
        // out. The macro runs the event loop while it waits, which the timer needs, and the short
        // interval keeps the wait brief.
        QTRY_VERIFY_WITH_TIMEOUT(db->takesWrites(), 5000);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(writable.size(), 1);
        QCOMPARE(log.count("The local store takes writes again : "), 1);
        QVERIFY(db->transAdd(makeTrans("b")));
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Transactions WHERE uuid = 'b'").toInt(), 1);
        // The check proves itself by a real write, and the row it uses must not stay in the table.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'storeCheck'").toInt(), 0);
        // The log was cleared after the first ERROR line, so zero means the outage was reported
        // once from start to end.
        QCOMPARE(log.count("ERROR: The local store refuses writes"), 0);
    }

    // The drop of an open record whose passage's record was taken, refused:
    // done by the check that succeeds, before the store takes writes again, so
    // that the next start does not send the record a second time.
    void refusedDropIsDoneBeforeTheStoreTakesWrites()
    {
        const QString uuid = QStringLiteral("7f0c6b1e-0000-4000-8000-0000000000d1");
        {
            auto db = open();
            QVERIFY(db->keepOpenRecord(makeTrans(uuid, Transaction::ErrorReport)));
            RawFile raw(dbPath);
            QVERIFY(raw.exec("BEGIN IMMEDIATE"));
            // An unrelated write that runs into the lock and marks the store as out; the drop
            // below then meets a store already known to refuse.
            QVERIFY(!db->transAdd(makeTrans("other")));
            QVERIFY(!db->takesWrites());
            // Taken by the back-office from memory.
            db->dropOpenRecord(uuid);
            // The record is still reported while its removal has not reached the file, so memory
            // and file agree.
            QCOMPARE(db->openRecord()->uuid(), uuid);
            QVERIFY(raw.exec("ROLLBACK"));
            // One check does both: it finds the store writable and carries out the drop still
            // owed. The record must be gone by the time takesWrites() is true.
            db->checkStore();
            QVERIFY(db->takesWrites());
            QVERIFY(!db->openRecord());
        }
        // The next start finds nothing to send.
        auto db = open();
        // Had the drop been lost, this start would have turned the record into a pending
        // transaction.
        QCOMPARE(db->transCount("PENDING"), 0);
    }

    // The last run's open record, whose insert the store refuses at the start,
    // stays in place until a check stores it.
    void openRecordRefusedAtTheStartIsKept_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("closing"); // the passage's closing record was kept beside the store
        // The two faults differ in reach: the trigger refuses inserts into one table only, while
        // the lock refuses every write to the file.
        QTest::newRow("insert refused") << Fault::Trigger << false;
        QTest::newRow("locked") << Fault::Locked << false;
        QTest::newRow("insert refused, closing record beside") << Fault::Trigger << true;
        QTest::newRow("locked, closing record beside") << Fault::Locked << true;
    }

    // Nothing of the last run's passage goes while the store refuses it: the
    // open record stays in the store, the closing record beside it; once the
    // store takes writes, one row of the passage's last known type.
    void openRecordRefusedAtTheStartIsKept()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, closing);
        const QString uuid = QStringLiteral("7f0c6b1e-0000-4000-8000-0000000000e1");
        QString kept;
        {
            auto db = open();
            QVERIFY(db->keepOpenRecord(makeTrans(uuid, Transaction::ErrorReport)));
            if (closing)
                QVERIFY(db->keepClosingRecord(makeTrans(uuid, Transaction::Issuance)));
            // Asked for while a store exists and kept for later, since the file is looked at
            // between two runs.
            kept = db->closingRecordFile();
        }
        QCOMPARE(QFile::exists(kept), closing);
        RawFile raw(dbPath);
        QVERIFY(raw.exec(fault == Fault::Trigger ? "CREATE TRIGGER refuse BEFORE INSERT ON Transactions "
                                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                                 : "BEGIN IMMEDIATE"));
        auto db = open();
        // With the trigger, other tables still take writes. The store counts as out all the same,
        // because the recovery's own insert was refused.
        QVERIFY(!db->takesWrites());
        // Read over the connection that set up the fault, which is not shut out by its own lock.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'").toInt(), 1);
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Transactions").toInt(), 0);
        db->checkStore();
        QVERIFY(!db->takesWrites());
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'").toInt(), 1);
        QCOMPARE(QFile::exists(kept), closing);

        QVERIFY(raw.exec(fault == Fault::Trigger ? "DROP TRIGGER refuse" : "ROLLBACK"));
        db->checkStore();
        QVERIFY(db->takesWrites());
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'").toInt(), 0);
        QCOMPARE(raw.value(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE uuid = '%1'").arg(uuid)).toInt(), 1);
        // With both records kept there is still one row, and the closing record's type wins over
        // the open record's.
        QCOMPARE(raw.value(QStringLiteral("SELECT type FROM Transactions WHERE uuid = '%1'").arg(uuid)).toString(),
                 closing ? QStringLiteral("ISSUANCE") : QStringLiteral("ERROR_REPORT"));
        QVERIFY(!QFile::exists(kept));
    }

    // The last run's closing record at the next start: it goes in before the
    // open record is recovered, and replaces only a row of its uuid that was
    // never sent; a row the back-office may have is left as it is.
    void closingRecordAtTheNextStart_data()
    {
        // A piece of SQL with three values: type, status and number of attempts. Empty means that
        // no row is planted.
        QTest::addColumn<QString>("row");  // the row under the uuid when the program starts again
        QTest::addColumn<QString>("type"); // of that row after the start
        QTest::addColumn<QString>("status");
        QTest::newRow("none") << "" << "ISSUANCE" << "PENDING";
        QTest::newRow("the open record, not sent") << "'ERROR_REPORT', 'PENDING', 0" << "ISSUANCE" << "PENDING";
        // Still pending, but one attempt was made: the other side may have the record although no
        // answer came, so the row must not be replaced.
        QTest::newRow("the open record, sent, no answer") << "'ERROR_REPORT', 'PENDING', 1" << "ERROR_REPORT" << "PENDING";
        QTest::newRow("the open record, taken") << "'ERROR_REPORT', 'OK', 1" << "ERROR_REPORT" << "OK";
        QTest::newRow("the open record, refused") << "'ERROR_REPORT', 'FAILED', 1" << "ERROR_REPORT" << "FAILED";
        QTest::newRow("its own record, taken") << "'ISSUANCE', 'OK', 1" << "ISSUANCE" << "OK";
    }

    void closingRecordAtTheNextStart()
    {
        QFETCH(QString, row);
        QFETCH(QString, type);
        QFETCH(QString, status);
        const QString uuid = QStringLiteral("7f0c6b1e-0000-4000-8000-0000000000c1");
        QString kept;
        {
            auto db = open();
            Transaction::Ptr openRecord = makeTrans(uuid, Transaction::ErrorReport);
            openRecord->setErrorDetails(QStringLiteral("Lane stopped during the passage"));
            QVERIFY(db->keepOpenRecord(openRecord));
            Transaction::Ptr closed = makeTrans(uuid, Transaction::Issuance);
            // Another card than the open record's, so the stored row shows which of the two it
            // came from.
            closed->setCardUid(QStringLiteral("04CCDD"));
            QVERIFY(db->keepClosingRecord(closed));
            kept = db->closingRecordFile();
        }
        QVERIFY(QFile::exists(kept));
        {
            RawFile raw(dbPath);
            // The text is split at its first comma: the type goes before the uuid, and the rest,
            // such as 'PENDING', 0, fills the last two columns. The schedule lies in the past, so
            // a pending row would be due.
            if (!row.isEmpty())
                QVERIFY(raw.exec(QStringLiteral("INSERT INTO Transactions (type, uuid, sendSchedDate, sendStatus, "
                                                "sendAttempts) VALUES (%1, '%2', '2026-01-01T00:00:00', %3)")
                                     .arg(row.section(',', 0, 0), uuid, row.section(',', 1))));
        }
        auto db = open();
        QVERIFY(db->takesWrites());
        QVERIFY(!db->openRecord());
        QVERIFY(!QFile::exists(kept));
        RawFile raw(dbPath);
        // One row in every case: open record, closing record and planted row share a uuid and must
        // never end up as two transactions.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM Transactions").toInt(), 1);
        QCOMPARE(raw.value("SELECT type FROM Transactions").toString(), type);
        QCOMPARE(raw.value("SELECT sendStatus FROM Transactions").toString(), status);
        // True for the first two data rows, where the closing record was stored. It must carry its
        // own card and be ready to send at once.
        if (type == QLatin1String("ISSUANCE") && status == QLatin1String("PENDING")) {
            QCOMPARE(raw.value("SELECT cardUid FROM Transactions").toString(), QStringLiteral("04CCDD"));
            QCOMPARE(db->transDueForSend().size(), 1);
        }
    }

    // The file beside the store holds card uids: written for this user only,
    // whole (under another name, then renamed), never through a link at
    // either name, and beside the store's real file.
    void closingRecordFileIsWrittenSafely_data()
    {
        QTest::addColumn<QString>("link"); // a link planted at this name, to a file of someone else's
        QTest::addColumn<bool>("storeLinked"); // the store reached through a link
        QTest::newRow("plain") << "" << false;
        QTest::newRow("a link at its name") << "terminal.db.closing" << false;
        QTest::newRow("a link at the name it is written under") << "terminal.db.closing.new" << false;
        QTest::newRow("the store through a link") << "" << true;
    }

    void closingRecordFileIsWrittenSafely()
    {
        QFETCH(QString, link);
        QFETCH(bool, storeLinked);
        const QString victim = folder->writeFile("victim", "not the terminal's");
        QVERIFY(QDir(folder->path()).mkdir("real"));
        // The link points to a file that does not exist yet; opening the store through it creates
        // the real one in the other folder.
        if (storeLinked)
            QVERIFY(QFile::link(folder->filePath("real/terminal.db"), dbPath));
        if (!link.isEmpty())
            QVERIFY(QFile::link(victim, folder->filePath(link)));
        // The file belongs beside the store's real file, so with a linked store it is expected in
        // the folder the link leads to.
        const QString expected = folder->filePath(storeLinked ? "real/terminal.db.closing" : "terminal.db.closing");
        auto db = open();
        QCOMPARE(QFileInfo(db->closingRecordFile()).canonicalPath(), QFileInfo(expected).canonicalPath());
        QCOMPARE(QFileInfo(db->closingRecordFile()).fileName(), QStringLiteral("terminal.db.closing"));
        // Two records of one uuid in turn: the second replaces the first, and it is also written
        // while a file from the first is already there.
        for (const Transaction::Type type : { Transaction::ErrorReport, Transaction::Issuance })
            QVERIFY(db->keepClosingRecord(makeTrans("c1", type)));
        // A write that followed the planted link would have changed this content.
        QCOMPARE(folder->readFile("victim"), QByteArray("not the terminal's"));
        const QFileInfo file(expected);
        // Where a link stood at this name, a regular file has to have taken its place.
        QVERIFY(file.exists() && !file.isSymLink());
        QCOMPARE(modeOf(expected), 0600u);
        QVERIFY(!QFile::exists(expected + ".new"));
        QFile read(expected);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QJsonArray records = QJsonDocument::fromJson(read.readAll()).object().value("records").toArray();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.at(0).toObject().value("type").toString(), QStringLiteral("ISSUANCE"));
        // Gone once the store holds the record.
        QVERIFY(db->transAdd(makeTrans("c1", Transaction::Issuance)));
        QVERIFY(!QFile::exists(expected));
    }

    // The file beside the store at the next start, in whatever state it was
    // found: read only when this store could have written it (a regular
    // file of this user's, closed to others, within the bound, a list of
    // records of known types), else moved aside once, under a name with the
    // time, for a person; never read through a link, never waited on, never
    // written over. A ".new" that the last run wrote whole takes the file's
    // place.
    void closingRecordFileIsReadSafely_data()
    {
        QTest::addColumn<QString>("plant");      // what is at the file's name (or at .new)
        QTest::addColumn<QStringList>("stored"); // types stored in that order by uuid r1, r2
        QTest::addColumn<QString>("aside");      // the name moved aside, "" when none
        QTest::addColumn<QString>("line");       // a line the start logs
        QTest::newRow("sound") << "sound" << QStringList{ "ISSUANCE", "SCAN" } << "" << "kept beside the store by the last run : 2";
        // The content is as good as in the first row, so nothing but the link itself can be the
        // reason for refusing it. The next two rows vary owner and mode in the same way.
        QTest::newRow("a link to a sound file") << "link" << QStringList() << "closing" << "(a link)";
        QTest::newRow("owned by another user") << "owner" << QStringList() << "closing" << "(owned by user 4242)";
        QTest::newRow("open to others") << "mode" << QStringList() << "closing" << "(mode 0644, open to others)";
        QTest::newRow("a FIFO") << "fifo" << QStringList() << "closing" << "(not a regular file)";
        QTest::newRow("past the bound") << "large" << QStringList() << "closing" << "(larger than 1048576 bytes)";
        QTest::newRow("not a list of records") << "garbage" << QStringList() << "closing" << "(not a list of records)";
        // One bad record does not cost the others: the second is stored. The file is still moved
        // aside so that the first is not lost.
        QTest::newRow("a record without a type") << "untyped" << QStringList{ "SCAN" } << "closing"
                                                 << "refused (no uuid or no known type)";
        QTest::newRow("a record of an unknown type") << "unknown type" << QStringList{ "SCAN" } << "closing"
                                                     << "refused (no uuid or no known type)";
        // The later of two entries counts. This is settled within the file and is no reason to
        // move it aside.
        QTest::newRow("two records of one uuid") << "twice" << QStringList{ "ERROR_REPORT", "SCAN" } << ""
                                                 << "Two passage records of r1 beside the store : the later, ERROR_REPORT, is taken, not the earlier, ISSUANCE";
        // The newer file replaces the older one and is not merged with it: only its one record is
        // stored, not the two in the file it displaces.
        QTest::newRow(".new written whole") << "new whole" << QStringList{ "COLLECTION" } << "" << "written whole by the last run";
        QTest::newRow(".new written whole, the file does not read") << "new whole, file garbled" << QStringList{ "COLLECTION" }
                                                                   << "closing" << "written whole by the last run";
        QTest::newRow(".new cut short") << "new cut" << QStringList{ "ISSUANCE", "SCAN" } << "closing.new" << "(not a list of records)";
    }

    void closingRecordFileIsReadSafely()
    {
        QFETCH(QString, plant);
        QFETCH(QStringList, stored);
        QFETCH(QString, aside);
        QFETCH(QString, line);
        // An empty type leaves the member out altogether, which is how a record without a type is
        // made.
        const auto record = [](const QString &uuid, const QString &type) {
            QJsonObject o{ { "uuid", uuid }, { "cardUid", "04AABB" }, { "timestamp", "2026-05-06T07:08:09" } };
            if (!type.isEmpty())
                o.insert("type", type);
            return o;
        };
        const auto records = [](const QList<QJsonObject> &list) {
            QJsonArray a;
            for (const QJsonObject &o : list)
                a.append(o);
            return QJsonDocument(QJsonObject{ { "records", a } }).toJson(QJsonDocument::Compact);
        };
        const QByteArray sound = records({ record("r1", "ISSUANCE"), record("r2", "SCAN") });
        const QString file = folder->filePath("terminal.db.closing");
        // The file is closed within the condition, so the data is written out before the mode is
        // set. Setting it explicitly makes the result independent of the umask.
        const auto put = [&](const QString &path, const QByteArray &data, mode_t mode = 0600) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && (f.close(), true)
                   && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
        };
        // Holds the bytes expected in the file that is moved aside, so the branches below change
        // it whenever they plant something else there.
        QByteArray planted = sound;
        if (plant == "sound") {
            QVERIFY(put(file, sound));
        } else if (plant == "link") {
            const QString target = folder->filePath("elsewhere");
            QVERIFY(put(target, sound));
            QVERIFY(QFile::link(target, file));
        } else if (plant == "owner") {
            QVERIFY(put(file, sound));
            // Giving a file to another user takes root rights on Linux, so this row needs them.
            QCOMPARE(::chown(QFile::encodeName(file).constData(), 4242, 4242), 0);
        } else if (plant == "mode") {
            QVERIFY(put(file, sound, 0644));
        } else if (plant == "fifo") {
            // Opening a FIFO for reading blocks until a writer appears, and none ever does here. A
            // store that simply opened it would hang at the start.
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (plant == "large") {
            planted = sound;
            // Inserted before the closing brace, so the result is still valid JSON with two sound
            // records. Only its size can be the reason to refuse it.
            planted.insert(planted.size() - 1, QByteArray(",\"pad\":\"") + QByteArray(1024 * 1024, 'x') + "\"");
            QVERIFY(put(file, planted));
        } else if (plant == "garbage") {
            planted = "records: r1 ISSUANCE";
            QVERIFY(put(file, planted));
        } else if (plant == "untyped" || plant == "unknown type") {
            planted = records({ record("r1", plant == "untyped" ? "" : "CARD_GIFT"), record("r2", "SCAN") });
            QVERIFY(put(file, planted));
        } else if (plant == "twice") {
            QVERIFY(put(file, records({ record("r1", "ISSUANCE"), record("r2", "SCAN"), record("r1", "ERROR_REPORT") })));
        } else if (plant == "new whole") {
            QVERIFY(put(file, sound));
            QVERIFY(put(file + ".new", records({ record("r1", "COLLECTION") })));
        } else if (plant == "new whole, file garbled") {
            planted = "{\"records\":[{\"uuid\":";
            QVERIFY(put(file, planted));
            QVERIFY(put(file + ".new", records({ record("r1", "COLLECTION") })));
        } else if (plant == "new cut") {
            QVERIFY(put(file, sound));
            // Cuts the last three characters, }]}, so the record, the list and the object are all
            // left unclosed, as after a write that broke off.
            planted = records({ record("r1", "COLLECTION") }).chopped(3);
            QVERIFY(put(file + ".new", planted));
        }

        LogCapture log;
        auto db = open();
        QVERIFY2(log.contains(line), qPrintable(log.texts().join('\n')));
        RawFile raw(dbPath);
        QStringList types;
        // Asked for in this fixed order, and a uuid without a row adds nothing, so the list can be
        // compared with the expected one directly.
        for (const QString &uuid : { "r1", "r2" }) {
            const QVariant type = raw.value(QStringLiteral("SELECT type FROM Transactions WHERE uuid = '%1'").arg(uuid));
            if (type.isValid())
                types << type.toString();
        }
        QCOMPARE(types, stored);
        // One record per uuid taken from the file.
        if (!stored.isEmpty())
            QCOMPARE(log.count("kept beside the store by the last run : " + QString::number(stored.size())), 1);
        QVERIFY(!QFile::exists(file + ".new"));
        // The System filter is needed for the FIFO, which Qt does not list among ordinary files.
        const QStringList moved = QDir(folder->path()).entryList({ "terminal.db.closing*.unread-*" }, QDir::AllEntries | QDir::System);
        if (aside.isEmpty()) {
            QCOMPARE(moved, QStringList());
            // exists() follows a link and is false for a dangling one, so the link itself is asked
            // about separately.
            QVERIFY(!QFileInfo::exists(file) && !QFileInfo(file).isSymLink());
            return;
        }
        // Moved aside once, as it was, with its ERROR line.
        QCOMPARE(moved.size(), 1);
        // The full prefix matters: it tells the file's own name from the .new one, which the
        // search pattern above matches both.
        QVERIFY2(moved.at(0).startsWith("terminal.db." + aside + ".unread-"), qPrintable(moved.at(0)));
        QCOMPARE(log.count("moved aside for a person to look at"), 1);
        const QString movedPath = folder->filePath(moved.at(0));
        // The link is moved and not its target, so it has to be a link still. The FIFO is not
        // read, since that would block.
        if (plant == "link")
            QVERIFY(QFileInfo(movedPath).isSymLink());
        else if (plant != "fifo")
            QCOMPARE(folder->readFile(moved.at(0)), planted);
        // A record kept in this run leaves it be.
        QVERIFY(db->keepClosingRecord(makeTrans("r3", Transaction::Issuance)));
        QCOMPARE(QDir(folder->path()).entryList({ "terminal.db.closing*.unread-*" }, QDir::AllEntries | QDir::System), moved);
        if (plant != "link" && plant != "fifo")
            QCOMPARE(folder->readFile(moved.at(0)), planted);
        if (plant == "link")
            QCOMPARE(folder->readFile("elsewhere"), sound);
        QVERIFY(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
    }

    // The file beside the store is bounded at writing as at reading: a keep
    // that would pass the bound is refused with its line, and what was kept
    // before reads at the next start.
    void closingRecordFileIsBounded()
    {
        {
            auto db = open();
            QVERIFY(db->keepClosingRecord(makeTrans("b1", Transaction::Issuance)));
            Transaction::Ptr huge = makeTrans("b2", Transaction::ErrorReport);
            // 1024 * 1024 characters are 1048576 bytes by themselves, so the record passes the
            // bound whatever the JSON around them adds.
            huge->setErrorDetails(QString(1024 * 1024, QLatin1Char('x')));
            LogCapture log;
            QVERIFY(!db->keepClosingRecord(huge));
            QCOMPARE(log.count("the file would pass 1048576 bytes"), 1);
            // One more record still fits beside the first.
            QVERIFY(db->keepClosingRecord(makeTrans("b3", Transaction::Scan)));
            QFile f(db->closingRecordFile());
            QVERIFY(f.open(QIODevice::ReadOnly));
            // b1 and b3. The refused record must not leave a trace, either in the file or in what
            // the store writes out next.
            QCOMPARE(QJsonDocument::fromJson(f.readAll()).object().value("records").toArray().size(), 2);
        }
        auto db = open();
        RawFile raw(dbPath);
        // The inner select fixes the order, so the joined text is predictable. It also shows that
        // b2 reached no row.
        QCOMPARE(raw.value("SELECT group_concat(uuid) FROM (SELECT uuid FROM Transactions ORDER BY uuid)").toString(),
                 QStringLiteral("b1,b3"));
    }

    // Another process holds the store: a statement waits the busy bound once
    // and fails. After that, a reference record read before is given as last
    // read, with no wait, and a check of the store waits the bound once, not
    // again on a connection opened anew.
    void lockedStoreWaitsTheBoundOnceAtMost()
    {
        auto db = open();
        db->setCustoms({ { 7, QStringLiteral("Port"), QStringLiteral("u7") } });
        // This read is needed before the lock: it gives the store the value it can answer with
        // later.
        QCOMPARE(db->findCustoms(7).name, QStringLiteral("Port"));
        RawFile raw(dbPath);
        // Shuts out readers as well as writers in rollback-journal mode, so even a lookup would
        // have to wait.
        QVERIFY(raw.exec("BEGIN EXCLUSIVE"));
        // This write waits out the bound and fails, and from it the store learns that the file is
        // locked.
        db->setParam(QStringLiteral("x"), QStringLiteral("1"));
        QVERIFY(db->isLocked());
        QVERIFY(!db->takesWrites());

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(db->findCustoms(7).name, QStringLiteral("Port"));
        // A lookup that touched the file would take the whole bound, so half of it separates the
        // two cases with room for a slow machine.
        QVERIFY2(timer.elapsed() < DatabaseConnection::BusyTimeoutMsec / 2, qPrintable(QString::number(timer.elapsed())));

        timer.restart();
        db->checkStore();
        const qint64 check = timer.elapsed();
        QVERIFY(db->isLocked());
        // One wait passes and two do not: a check that tried again on a new connection would take
        // at least twice the bound.
        QVERIFY2(check < 2 * DatabaseConnection::BusyTimeoutMsec, qPrintable(QString::number(check)));
        QVERIFY(raw.exec("ROLLBACK"));
        db->checkStore();
        QVERIFY(!db->isLocked());
        QVERIFY(db->takesWrites());
    }

    // A file damaged while the program was stopped is refused and left as it is.
    void damagedFileIsLeftAsItIs()
    {
        // The header text is 15 characters and SQLite's is 16 bytes with its closing zero, which a
        // QByteArray made from a literal leaves out. With 4080 bytes of filler that makes 4096.
        // The file thus begins like a database and is none.
        const QByteArray damaged = QByteArray("SQLite format 3").append('\0').append(QByteArray(4080, 'x'));
        folder->writeFile("terminal.db", damaged);
        LogCapture log;
        {
            auto db = open();
            QVERIFY(!db->takesWrites());
            db->checkStore();
            // The results are not looked at here. What matters is that none of these calls
            // repairs, replaces or extends the file.
            db->keepOpenRecord(makeTrans("a", Transaction::ErrorReport));
            db->transAdd(makeTrans("a"));
            QVERIFY(!db->takesWrites());
        }
        QCOMPARE(log.count("ERROR: The local store refuses writes : "), 1);
        QFile file(dbPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), damaged);
        // No journal, renamed copy or newly created database may appear beside it.
        QCOMPARE(QDir(folder->path()).entryList({ "terminal.db*" }, QDir::Files), QStringList{ "terminal.db" });
    }

    // A store that takes no writes refuses the open record.
    void readOnlyStoreRefusesTheOpenRecord()
    {
        // A read-only connection cannot create a file or its tables, so an ordinary store does
        // that first.
        open().reset();
        Database db(*config, dbPath, nullptr, QStringLiteral("QSQLITE_OPEN_READONLY"));
        QVERIFY(!db.keepOpenRecord(makeTrans("a", Transaction::ErrorReport)));
        // The refusal must show here too: a record that was not stored must not be reported as
        // held in memory.
        QVERIFY(!db.openRecord());
    }
};

// Provides a main with an event loop but no GUI, which the signals and the check timer need. The
// .moc include after it is required because the test class, with its Q_OBJECT, is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
