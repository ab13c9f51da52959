/*
 * Keeps customs, locations, parameters, the blacklist and the transaction queue in a local SQLite
 * file, and tracks whether that file takes writes. A refused statement reaches onRefused, which
 * starts a timer; checkStore then tries a write, brings in what waited elsewhere and only after
 * that reports the store as writable. Transactions enter as PENDING through transAdd, are picked
 * by transNextDue and get their outcome from transUpdate, all three sharing a cached count of due
 * rows. A passage's record may also wait as a parameter row or in a file beside the store, until a
 * transaction row with its uuid exists.
 */
#include "Database.h"

#include "Config.h"
#include "LogText.h"
#include "StoreLock.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Backend {

namespace {

const char *const Tag = "[Backend::Database] ";
const QString ApiKey = QStringLiteral("apiKey");

// The API key lives outside the configuration file and outside the database.
QSettings apiKeyStore()
{
    // QSettings can be neither copied nor moved, so this return works only because the object is
    // built directly in the caller's place, as C++17 guarantees.
    return QSettings(QStringLiteral("orvo"), QStringLiteral("vexa-card-bo"));
}

// Local time to the second. Due dates are compared as text in SQL and in C++, which works because
// this format sorts by time: "T09:59:59" comes before "T10:00:00". Dates stored for comparison
// must keep the same format.
QString nowText()
{
    return QDateTime::currentDateTime().toString(Qt::ISODate);
}

} // namespace

// Shared by Customs and Locations. findRecord and records read the columns by position, so their
// order must stay; the key on id lets setRecords replace a row.
const QStringList Database::RecordSchema = {
    QStringLiteral("id      INTEGER"),
    QStringLiteral("name    TEXT"),
    QStringLiteral("uuid    TEXT"),
    QStringLiteral("PRIMARY KEY (id)"),
};

// The key on "key" is what makes INSERT OR REPLACE overwrite a parameter instead of adding a
// second row.
const QStringList Database::ParametersSchema = {
    QStringLiteral("key     TEXT"),
    QStringLiteral("value   TEXT"),
    QStringLiteral("PRIMARY KEY (key)"),
};

// The key on uid lets blacklistWrite pass over uids that are listed already and count them as
// such.
const QStringList Database::BlacklistSchema = {
    QStringLiteral("uid     TEXT"),
    QStringLiteral("PRIMARY KEY (uid)"),
};

// transFromRow reads these columns by position from SELECT *, so a reordered or inserted column
// would shift its values. The key on uuid stops one transaction from being stored twice.
const QStringList Database::TransactionsSchema = {
    QStringLiteral("type           TEXT"),
    QStringLiteral("uuid           TEXT"),
    QStringLiteral("timestamp      TEXT"),
    QStringLiteral("deviceSerial   TEXT"),
    QStringLiteral("cardUid        TEXT"),
    QStringLiteral("zoradDbId      TEXT"),
    QStringLiteral("errorDetails   TEXT"),
    QStringLiteral("sendDate       TEXT"),
    QStringLiteral("sendSchedDate  TEXT"),
    QStringLiteral("sendStatus     TEXT"),
    QStringLiteral("sendAttempts   INTEGER"),
    QStringLiteral("respStatus     INTEGER"),
    QStringLiteral("respData       BLOB"),
    QStringLiteral("PRIMARY KEY (uuid)"),
};

Database::Database(Config &config, QObject *parent)
    : Database(config, QStringLiteral("terminal.db"), parent)
{
}

// The signals are connected before the first statement runs, so that a refusal while the tables
// are created already counts. Then come a trial write, the records kept beside the file and last
// the open record; an early failure leaves the later steps marked as pending for checkStore.
Database::Database(Config &config, const QString &fileName, QObject *parent, const QString &connectOptions)
    : QObject(parent)
    , mConfig(config)
    , mFileName(fileName)
    , mSql(fileName, nullptr, connectOptions)
{
    Q_UNUSED(mConfig)
    // Refusals met on another thread (a blacklist download) come in queued.
    connect(&mSql, &SqlDatabase::refused, this, &Database::onRefused);
    // Stays set until a trial write succeeds in checkStore. Meanwhile findRecord answers from what
    // it read before.
    connect(&mSql, &SqlDatabase::waitedOut, this, [this] { mLocked = true; });
    mCheckTimer.setInterval(CheckIntervalMsec);
    connect(&mCheckTimer, &QTimer::timeout, this, &Database::checkStore);
    createTables();
    // A file that cannot be written is opened read-only, and reads well: only
    // a write tells.
    QString error;
    if (!mRefusing && !checkWrite(&error))
        onRefused(error);
    // What the last run kept beside the store goes in first: the open record
    // of its passage is then dropped as stored.
    mClosingFile = StoreLock::realPath(fileName) + QStringLiteral(".closing");
    loadClosingRecords();
    // With no kept records nothing is pending. With some, they stay pending if the store already
    // refuses or if storing them fails part way.
    mClosingPending = !mClosingRecords.isEmpty() && (mRefusing || !storeClosingRecords());
    // The open record is not looked at while closing records wait, because the closing record
    // holds the passage's outcome and must reach the table first.
    mRecoverPending = mClosingPending || !recoverOpenRecord();
}

// Runs at start and again in each trial write, so every step must do no harm when the table or
// index exists already.
void Database::createTables()
{
    createTable(QStringLiteral("Customs"), RecordSchema);
    createTable(QStringLiteral("Locations"), RecordSchema);
    createTable(QStringLiteral("Parameters"), ParametersSchema);
    createTable(QStringLiteral("Blacklist"), BlacklistSchema);
    createTable(QStringLiteral("Transactions"), TransactionsSchema);
    // Finds the next due transaction without reading the backlog; an index
    // leaves the table as stored files know it.
    mSql.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS TransactionsDue ON Transactions (sendStatus, sendSchedDate)"));
}

// ---- health ----

void Database::onRefused(const QString &error)
{
    // Counted even while the store is known to refuse. Callers compare the number before and after
    // a call to tell a refusal from a query that merely matched nothing. The log entry, the timer
    // start and the signal below come once per outage.
    ++mRefusals;
    if (mRefusing)
        return;
    mRefusing = true;
    // The file is never moved, replaced or removed here: it holds what the
    // lane has not sent yet; it is used again once it takes writes.
    qCritical().noquote().nospace() << Tag << "ERROR: The local store refuses writes : "
                                    << LogText::line(QFileInfo(mFileName).absoluteFilePath()) << " ("
                                    << LogText::line(error) << ") : out of service until it takes them again";
    mCheckTimer.start();
    emit takesWritesChanged();
}

// Proves that the store takes writes by adding a row, deleting it and committing, so a success
// leaves no trace of the test row. The caller passes an empty error text, as later failures fill
// it only while it is empty. busy is set only when the transaction cannot begin.
bool Database::checkWrite(QString *error, bool *busy)
{
    // Held until the method returns, so that no other thread's work lands inside the trial
    // transaction.
    QMutexLocker gate(mSql.gate());
    QSqlDatabase db = mSql.database();
    QSqlQuery q(db);
    // IMMEDIATE asks for the write lock at once. A lock held by another process therefore shows up
    // here, as busy, and not half way through the trial.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        *error = q.lastError().text();
        if (busy)
            *busy = SqlDatabase::isBusy(q.lastError());
        return false;
    }
    // A file mended by an empty one gets its tables.
    createTables();
    const QString key = QStringLiteral("storeCheck");
    bool ok = true;
    for (const QString &sql : { QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, '')"),
                                QStringLiteral("DELETE FROM Parameters WHERE key = ?") }) {
        QSqlQuery write(db);
        // Once a step has failed, ok keeps the following prepare and exec from running, and the
        // first error text is the one reported.
        ok = ok && write.prepare(sql);
        write.addBindValue(key);
        ok = ok && write.exec();
        if (!ok && error->isEmpty())
            *error = write.lastError().text();
    }
    if (ok && q.exec(QStringLiteral("COMMIT")))
        return true;
    if (error->isEmpty())
        *error = q.lastError().text();
    // A failed statement or commit can leave the transaction open; it is ended here so that the
    // next BEGIN can succeed.
    q.exec(QStringLiteral("ROLLBACK"));
    return false;
}

// Brings a refusing store back in a fixed order: trial write, closing records, open record, a
// waiting drop, then what others hold in memory. The store counts as writable only if none of
// these steps was refused. The timer keeps running until then, so an incomplete recovery is taken
// up again at the next check.
void Database::checkStore()
{
    if (!mRefusing)
        return;
    // Any refusal during the steps below raises mRefusals. If it was 4 here and is 5 at the end,
    // the method leaves the store marked as refusing although the trial write went through.
    const int before = mRefusals;
    // A file that could not be written when it was opened stays read-only on
    // that connection: a failed check opens it anew and tries once more.
    // Another process's lock is waited out once per check, not twice.
    QString error;
    bool busy = false;
    // A successful write goes straight on. A busy store ends the check at once; any other failure
    // gets one reopening and a second trial write.
    if (!checkWrite(&error, &busy) && (busy || !(mSql.reopen() && checkWrite(&error))))
        return;
    // A write went through, so findRecord may read from the store again.
    mLocked = false;
    if (mClosingPending)
        mClosingPending = !storeClosingRecords();
    if (mRecoverPending && !mClosingPending)
        mRecoverPending = !recoverOpenRecord();
    if (mDropPending)
        dropOpenRecord(mOpenUuid);
    // Sent while mRefusing is still set. Slots connected directly run inside this call, so a write
    // refused to them shows in the comparison of mRefusals below.
    emit storeWritable();
    // What was held in memory went in, its open record waiting to go.
    if (mDropPending)
        dropOpenRecord(mOpenUuid);
    if (mRefusals != before || mClosingPending || mRecoverPending || mDropPending)
        return;
    mRefusing = false;
    mCheckTimer.stop();
    qInfo().noquote().nospace() << Tag << "The local store takes writes again : "
                                << LogText::line(QFileInfo(mFileName).absoluteFilePath());
    emit takesWritesChanged();
}

// An existing table is left as it is, so a change to one of the schema lists does not reach files
// that already have the table. Name and columns go into the text because SQL cannot bind
// identifiers.
void Database::createTable(const QString &name, const QStringList &schema)
{
    if (mSql.tableExists(name))
        return;
    qInfo().noquote().nospace() << Tag << "Creating table : " << name;
    mSql.execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(name, schema.join(QLatin1Char(','))));
}

// An invalid date becomes a null string and is stored as NULL. The queries rely on this: a NULL
// sendSchedDate never matches "<= ?", and transCleanup skips rows without a sendDate.
QVariant Database::dateToText(const QDateTime &date)
{
    if (!date.isValid())
        return QVariant(QVariant::String);
    return date.toString(Qt::ISODate);
}

// The reverse of dateToText: null gives an invalid date, and so does text that is not an ISO date.
QDateTime Database::textToDate(const QVariant &text)
{
    if (text.isNull())
        return QDateTime();
    return QDateTime::fromString(text.toString(), Qt::ISODate);
}

// Parameters

QVariant Database::param(const QString &key) const
{
    // The API key is not in the Parameters table. A key still waiting to be written wins over the
    // one in the settings, so callers see the new key at once.
    if (key == ApiKey)
        return mUnsavedApiKey.isValid() ? mUnsavedApiKey.toString() : apiKeyStore().value(ApiKey).toString();
    QSqlQuery q = mSql.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    q.addBindValue(key);
    return firstValue(q);
}

// Hands the first row to take and ignores the rest. With no row, take is not called at all and the
// caller keeps its starting value.
void Database::firstRow(QSqlQuery &query, const std::function<void(const QSqlQuery &)> &take) const
{
    bool first = true;
    mSql.select(query, [&](const QSqlQuery &row) {
        if (first)
            take(row);
        first = false;
    });
}

// The result is invalid when no row was delivered. A row whose column is NULL gives a valid but
// null value instead, and recountDue depends on that difference.
QVariant Database::firstValue(QSqlQuery &query) const
{
    QVariant value;
    firstRow(query, [&](const QSqlQuery &row) { value = row.value(0); });
    return value;
}

void Database::setParam(const QString &key, const QVariant &value)
{
    // An unchanged value is neither written nor announced. For an API key that could not be saved,
    // param returns the waiting key, so setting the same one again ends here and the retry is left
    // to writeUnsavedApiKey.
    if (param(key) == value)
        return;
    if (key == ApiKey) {
        // A key that cannot be written is still used in this run, and written
        // again at every heartbeat until its store takes it.
        if (writeApiKey(value.toString())) {
            mUnsavedApiKey = QVariant();
        } else {
            // Logged only for the first failure; later ones find the waiting key already set.
            if (!mUnsavedApiKey.isValid())
                qCritical().noquote().nospace() << Tag << "ERROR: API key could not be written to its store "
                                                << "(kept for this run, written again at every heartbeat)";
            mUnsavedApiKey = value.toString();
        }
        // Announced even when the write failed, because param already returns the new key from
        // memory.
        emit paramChanged(key, value);
        return;
    }
    QSqlQuery q = mSql.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    q.addBindValue(key);
    q.addBindValue(value);
    if (mSql.execute(q))
        emit paramChanged(key, value);
}

// setValue alone only changes memory and the file is written later. sync forces the write now, so
// that status can tell whether it worked.
bool Database::writeApiKey(const QString &key)
{
    QSettings store = apiKeyStore();
    store.setValue(ApiKey, key);
    store.sync();
    return store.status() == QSettings::NoError;
}

// Returns true when nothing waits as well as after a successful write. Once the waiting key is
// cleared, param reads it from the settings again.
bool Database::writeUnsavedApiKey()
{
    if (!mUnsavedApiKey.isValid())
        return true;
    if (!writeApiKey(mUnsavedApiKey.toString()))
        return false;
    mUnsavedApiKey = QVariant();
    qCritical().noquote().nospace() << Tag << "API key written to its store";
    return true;
}

// The API key is added by hand since it has no row in the table. While a passage's record is kept
// open, its row "openPassage" is in the list too.
QStringList Database::paramKeys() const
{
    QStringList keys;
    mSql.select(QStringLiteral("SELECT key FROM Parameters"), [&](const QSqlQuery &row) { keys << row.value(0).toString(); });
    keys << ApiKey;
    return keys;
}

// Blacklist

void Database::blacklistAdd(const QString &uid)
{
    QSqlQuery q = mSql.query(QStringLiteral("INSERT INTO Blacklist (uid) VALUES (?)"));
    q.addBindValue(uid);
    mSql.execute(q);
}

void Database::blacklistRemove(const QString &uid)
{
    QSqlQuery q = mSql.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    q.addBindValue(uid);
    mSql.execute(q);
}

// The uid must equal the stored text exactly, upper and lower case included.
bool Database::isBlacklisted(const QString &uid) const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    q.addBindValue(uid);
    return firstValue(q).isValid();
}

// Writes everything in one transaction: a budget of 0 switches the time limit off, and the empty
// version leaves "blacklistVer" as it is.
bool Database::blacklistUpdate(const QJsonArray &added, const QJsonArray &removed)
{
    BlacklistChange change;
    for (const QJsonValue &uid : added)
        change.added << uid.toString();
    for (const QJsonValue &uid : removed)
        change.removed << uid.toString();
    bool stored = false;
    return blacklistWrite(change, 0, QString(), &stored);
}

// Only sends the signal. The row was written by blacklistWrite, which may run on a download's
// thread and therefore announces nothing itself.
void Database::blacklistVersionStored(const QString &version)
{
    emit paramChanged(QStringLiteral("blacklistVer"), version);
}

// Writes one part of a change in one transaction, starting at change.written. Additions and
// removals share one running index: with 300 added and 50 removed uids, index 299 is the last
// addition and index 300 is removed.at(0). A return of true means that this part is committed, not
// that the change is complete; with a budget, the caller compares written with the size and calls
// again.
bool Database::blacklistWrite(BlacklistChange &change, int budgetMsec, const QString &version, bool *versionStored)
{
    if (versionStored)
        *versionStored = false;
    // No other thread reaches the store while this part's transaction is open.
    QMutexLocker gate(mSql.gate());
    QSqlDatabase db = mSql.database();
    if (!db.transaction()) {
        qCritical().noquote().nospace() << Tag << "ERROR: Could not begin blacklist update : "
                                        << db.lastError().text();
        mSql.reportFailure(db.lastError());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // One prepared statement per kind, bound again for every uid. A uid that
    // is listed already is passed over, not an error.
    QSqlQuery add = mSql.query(QStringLiteral("INSERT OR IGNORE INTO Blacklist (uid) VALUES (?)"));
    QSqlQuery remove = mSql.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    const int additions = int(change.added.size());
    const int total = change.size();
    int written = change.written;
    int newlyListed = 0;
    int alreadyListed = 0;
    int unlisted = 0;
    QString error;
    while (written < total) {
        const bool adding = written < additions;
        QSqlQuery &q = adding ? add : remove;
        q.bindValue(0, adding ? change.added.at(written) : change.removed.at(written - additions));
        if (!q.exec()) {
            error = q.lastError().text();
            mSql.reportFailure(q.lastError());
            break;
        }
        const bool changed = q.numRowsAffected() > 0;
        // For an insert, no affected row means that the uid was listed already. For a delete it
        // means that the uid was not listed, which is not counted.
        if (adding)
            ++(changed ? newlyListed : alreadyListed);
        else if (changed)
            ++unlisted;
        ++written;
        // The clock is read only at multiples of 256 uids, to keep the loop cheap. A budget that
        // runs out at uid 300 therefore ends the part at 512.
        if (budgetMsec > 0 && written % 256 == 0 && clock.elapsed() >= budgetMsec)
            break;
    }

    // The version goes in with the last part and in the same transaction, so a stored version
    // means that all its uids are stored too. A version that is stored already is not written
    // again and leaves versionStored false.
    const bool storeVersion = error.isEmpty() && written == total && !version.isEmpty()
                              && param(QStringLiteral("blacklistVer")).toString() != version;
    if (storeVersion) {
        QSqlQuery q = mSql.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
        q.addBindValue(QStringLiteral("blacklistVer"));
        q.addBindValue(version);
        if (!q.exec()) {
            error = q.lastError().text();
            mSql.reportFailure(q.lastError());
        }
    }
    add.finish();
    remove.finish();
    // The change is altered only after the commit. When anything fails, its position and counts
    // stand as before this part, so the same uids can be written again.
    if (error.isEmpty() && db.commit()) {
        // The uids written go now, part by part, rather than all at once at the end.
        for (int i = change.written; i < written; ++i) {
            // Entries are emptied but not removed, because the next part still finds its uids by
            // the old indexes.
            if (i < additions)
                change.added[i] = QString();
            else
                change.removed[i - additions] = QString();
        }
        change.written = written;
        change.newlyListed += newlyListed;
        change.alreadyListed += alreadyListed;
        change.unlisted += unlisted;
        if (versionStored)
            *versionStored = storeVersion;
        return true;
    }
    // No error text up to here means that the commit itself failed, and that has not been reported
    // yet.
    if (error.isEmpty()) {
        error = db.lastError().text();
        mSql.reportFailure(db.lastError());
    }
    qCritical().noquote().nospace() << Tag << "ERROR: Could not store blacklist update : " << error;
    db.rollback();
    return false;
}

int Database::blacklistCount() const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT COUNT(*) FROM Blacklist"));
    return firstValue(q).toInt();
}

// Transactions

bool Database::transAdd(const Transaction::Ptr &trans)
{
    // Stores the record as new whatever its send details say: PENDING, due now, no attempts.
    // Outcomes of earlier sends have to be written over it with transUpdate. A uuid that is stored
    // already makes the insert fail.
    QSqlQuery q = mSql.query(QStringLiteral(
        "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, zoradDbId, errorDetails, "
        "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(Transaction::typeToStr(trans->type()));
    q.addBindValue(trans->uuid());
    q.addBindValue(dateToText(trans->timestamp()));
    q.addBindValue(trans->deviceSerial());
    q.addBindValue(trans->cardUid());
    q.addBindValue(trans->zoradDbId());
    q.addBindValue(trans->errorDetails());
    q.addBindValue(QVariant(QVariant::String));
    q.addBindValue(nowText());
    q.addBindValue(QStringLiteral("PENDING"));
    q.addBindValue(0);
    q.addBindValue(0);
    q.addBindValue(QVariant(QVariant::ByteArray));
    if (!mSql.execute(q))
        return false;
    // A negative count means unknown and must stay so until recountDue runs.
    if (mDueCount >= 0)
        ++mDueCount; // due at once
    // The other copies go only once the row is in. If the program ends in between, a copy with the
    // same uuid is left over and sorted out at the next start, rather than the record being lost.
    dropOpenRecord(trans->uuid());
    dropClosingRecord(trans->uuid());
    return true;
}

// Writes the outcome of a send and corrects the cached due count without counting the table again.
// It returns false both for a refused statement and for a uuid with no row; callers tell the two
// apart by the refusal count.
bool Database::transUpdate(const Transaction::Ptr &trans)
{
    const QString now = nowText();
    bool wasDue = false;
    if (mDueCount >= 0) {
        QSqlQuery old = mSql.query(QStringLiteral(
            "SELECT sendStatus, sendSchedDate FROM Transactions WHERE uuid = ?"));
        old.addBindValue(trans->uuid());
        // The old state has to be read before the update overwrites it. If that read fails, the
        // count is marked unknown.
        const bool read = mSql.select(old, [&](const QSqlQuery &row) {
            wasDue = row.value(0).toString() == QLatin1String("PENDING") && !row.value(1).isNull()
                     && row.value(1).toString() <= now;
        });
        if (!read)
            mDueCount = -1;
    }

    const Transaction::SendDetails &details = trans->sendDetails();
    QSqlQuery q = mSql.query(QStringLiteral(
        "UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, sendAttempts = ?, "
        "respStatus = ?, respData = ? WHERE uuid = ?"));
    q.addBindValue(dateToText(details.sendDate));
    q.addBindValue(details.status);
    q.addBindValue(dateToText(details.sendSchedDate));
    q.addBindValue(details.attempts);
    q.addBindValue(details.respStatus);
    q.addBindValue(QJsonDocument(details.respData).toJson(QJsonDocument::Compact));
    q.addBindValue(trans->uuid());
    if (!mSql.execute(q)) {
        mDueCount = -1;
        return false;
    }
    // No row was changed, so the cached count may not fit the table; it is marked unknown and the
    // next use counts again.
    if (q.numRowsAffected() < 1) {
        mDueCount = -1;
        return false;
    }

    if (mDueCount >= 0) {
        const QString sched = dateToText(details.sendSchedDate).toString();
        const bool pending = details.status == QLatin1String("PENDING") && !sched.isEmpty();
        const bool isDue = pending && sched <= now;
        // Takes the difference between the states before and after. If 3 rows were due and this
        // one is put off by a minute, it goes from due to not due: 3 + 0 - 1 = 2.
        mDueCount += int(isDue) - int(wasDue);
        // Remembers the earliest future date, since the count grows by itself when that moment
        // comes.
        if (pending && !isDue && (mNextFutureDue.isEmpty() || sched < mNextFutureDue))
            mNextFutureDue = sched;
        // A negative result, or a future date already reached, shows that the count no longer
        // holds.
        if (mDueCount < 0 || (!mNextFutureDue.isEmpty() && mNextFutureDue <= now))
            mDueCount = -1;
    }
    return true;
}

// Open record

const QString Database::OpenRecordKey = QStringLiteral("openPassage");

namespace {

// Leaves out the send details, as a record kept this way later enters the table as a new one. The
// same form is used for the parameter row and for the file beside the store.
QJsonObject openRecordJson(const Transaction &trans)
{
    return QJsonObject{
        {QStringLiteral("type"), Transaction::typeToStr(trans.type())},
        {QStringLiteral("uuid"), trans.uuid()},
        {QStringLiteral("timestamp"), Database::dateToText(trans.timestamp()).toString()},
        {QStringLiteral("deviceSerial"), trans.deviceSerial()},
        {QStringLiteral("cardUid"), trans.cardUid()},
        {QStringLiteral("zoradDbId"), trans.zoradDbId()},
        {QStringLiteral("errorDetails"), trans.errorDetails()},
    };
}

// A record as kept outside the transaction table; null without a uuid.
Transaction::Ptr recordFromJson(const QJsonObject &o)
{
    // The uuid is the one field that must be present, because rows are found by it. Other missing
    // texts read as empty.
    const QString uuid = o.value(QStringLiteral("uuid")).toString();
    if (uuid.isEmpty())
        return {};
    Transaction::Ptr trans(new Transaction);
    trans->setType(Transaction::strToType(o.value(QStringLiteral("type")).toString()));
    trans->setUuid(uuid);
    trans->setTimestamp(Database::textToDate(o.value(QStringLiteral("timestamp")).toString()));
    trans->setDeviceSerial(o.value(QStringLiteral("deviceSerial")).toString());
    trans->setCardUid(o.value(QStringLiteral("cardUid")).toString());
    trans->setZoradDbId(o.value(QStringLiteral("zoradDbId")).toString());
    trans->setErrorDetails(o.value(QStringLiteral("errorDetails")).toString());
    return trans;
}

// The bound of a file beside the store, at writing as at reading: a keep
// that would pass it is refused, and a larger file is not one of ours.
constexpr qint64 MaxClosingFileBytes = 1024 * 1024;

// write may take only part of the data, so the loop goes on from what was taken, and an
// interrupted call is repeated. A result of 0 counts as a failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// What a file beside the store held when it was read.
struct KeptFile
{
    // Missing means that there is no file. Read can still go with refused records, which is why
    // whole() tests both.
    enum State { Missing, Read, Unread };
    State state = Missing;
    QString why; // Unread: what is wrong with the file
    QList<Transaction::Ptr> records;
    // Records that do not read (no uuid, no known type), as they stand.
    QList<QByteArray> refused;

    bool whole() const { return state == Read && refused.isEmpty(); }
};

// A record's type as written by this store; false for any other text.
bool knownType(const QJsonValue &type, Transaction::Type *out)
{
    // Converts the text to a type and back and accepts it only if the same text returns. out is
    // set in either case, so it may be used only after a true result.
    const QString text = type.toString();
    *out = Transaction::strToType(text);
    return !text.isEmpty() && Transaction::typeToStr(*out) == text;
}

// Reads a file beside the store as this store wrote it, and nothing else: no
// link is followed, nothing waits on a FIFO or a device, and only a regular
// file of this user's, closed to group and others and within the bound, is
// read. Of two records of one uuid the later is taken.
KeptFile readKeptFile(const QString &file)
{
    KeptFile kept;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A file that does not exist is the normal case and stays Missing. ELOOP is what
        // O_NOFOLLOW yields when the name is a link.
        if (errno != ENOENT) {
            kept.state = KeptFile::Unread;
            kept.why = errno == ELOOP ? QStringLiteral("a link") : QString::fromLocal8Bit(std::strerror(errno));
        }
        return kept;
    }
    // Unread from here on, so that each early return below reports a failure; the state turns to
    // Read only after the list of records has been recognised.
    kept.state = KeptFile::Unread;
    struct stat st;
    QByteArray data;
    // The checks use the open descriptor, not the name, so the file that is checked is the one
    // that is read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        kept.why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        kept.why = QStringLiteral("not a regular file");
    else if (st.st_uid != ::geteuid())
        kept.why = QStringLiteral("owned by user %1").arg(st.st_uid);
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        kept.why = QStringLiteral("mode %1, open to others").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else {
        // One byte past the bound tells a file that grew past it.
        data.resize(int(MaxClosingFileBytes + 1));
        qint64 done = 0;
        // read may deliver less than asked for, so it is repeated until the end of the file, an
        // error or a full buffer. A full buffer means 1048577 bytes, one more than allowed.
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                kept.why = QString::fromLocal8Bit(std::strerror(errno));
            if (n <= 0)
                break;
            done += n;
        }
        data.truncate(int(done));
        if (done > MaxClosingFileBytes)
            kept.why = QStringLiteral("larger than %1 bytes").arg(MaxClosingFileBytes);
    }
    ::close(fd);
    if (!kept.why.isEmpty())
        return kept;
    const QJsonValue records = QJsonDocument::fromJson(data).object().value(QStringLiteral("records"));
    // An empty list is refused as well: writeClosingRecords removes the file when nothing is left
    // to keep, so it does not write such a list.
    if (!records.isArray() || records.toArray().isEmpty()) {
        kept.why = QStringLiteral("not a list of records");
        return kept;
    }
    kept.state = KeptFile::Read;
    for (const QJsonValue &value : records.toArray()) {
        const QJsonObject o = value.toObject();
        Transaction::Type type;
        const Transaction::Ptr trans = recordFromJson(o);
        // Refused records are kept as JSON text so that loadClosingRecords can log them; the
        // others still count.
        if (!trans || !knownType(o.value(QStringLiteral("type")), &type)) {
            kept.refused << QJsonDocument(o).toJson(QJsonDocument::Compact);
            continue;
        }
        trans->setType(type);
        for (int i = 0; i < kept.records.size(); ++i) {
            const Transaction::Ptr &earlier = kept.records.at(i);
            if (earlier->uuid() != trans->uuid())
                continue;
            qWarning().noquote().nospace() << Tag << "WARN: Two passage records of " << LogText::line(trans->uuid())
                                           << " beside the store : the later, " << Transaction::typeToStr(type)
                                           << ", is taken, not the earlier, "
                                           << Transaction::typeToStr(earlier->type());
            // The index steps back because removal moves the next record into this place.
            kept.records.removeAt(i--);
        }
        kept.records << trans;
    }
    return kept;
}

// Moves a file that a person must look at out of the way, under a name with
// the time that nothing else uses; never over another file. The new name, or
// empty when it could not be moved.
QString moveAside(const QString &file)
{
    const QByteArray from = QFile::encodeName(file);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The first try has no number; "-1", "-2" and so on follow while the name is taken.
    // RENAME_NOREPLACE makes the test for a free name and the rename one step. Any error other
    // than a taken name ends the search.
    for (int n = 0; n < 100; ++n) {
        const QString aside = file + QStringLiteral(".unread-") + stamp + (n ? QStringLiteral("-%1").arg(n) : QString());
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(aside).constData(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            break;
    }
    return QString();
}

// A rename or removal changes the folder, and it is sure to outlast a power cut only once the
// folder itself is synced. A failure is not reported to the caller.
void syncFolder(const QString &file)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// There is one fixed key, so at most one open record exists and a new passage replaces the old
// one. mOpenUuid names the record of this run and changes only after a successful write.
bool Database::keepOpenRecord(const Transaction::Ptr &trans)
{
    const QByteArray json = QJsonDocument(openRecordJson(*trans)).toJson(QJsonDocument::Compact);
    QSqlQuery q = mSql.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    q.addBindValue(OpenRecordKey);
    q.addBindValue(QString::fromUtf8(json));
    if (!mSql.execute(q))
        return false;
    // It replaced the record whose drop waited.
    mOpenUuid = trans->uuid();
    mDropPending = false;
    return true;
}

void Database::dropOpenRecord(const QString &uuid)
{
    // Only the record kept in this run is dropped here. One left by an earlier run does not match
    // mOpenUuid and is removed by recoverOpenRecord.
    if (uuid.isEmpty() || uuid != mOpenUuid)
        return;
    // Its passage's record is stored or taken: left in the store, it would be
    // sent again under the same uuid after a restart. A refused drop is done
    // by the first check that succeeds, before the store counts as writable.
    if (mRefusing && !mDropPending) {
        // While the store refuses, the first call only leaves a mark. checkStore calls again with
        // the mark set, which passes this test although mRefusing is still true, and the delete is
        // really tried.
        mDropPending = true;
        return;
    }
    const int before = mRefusals;
    if (deleteOpenRecord()) {
        mOpenUuid.clear();
        mDropPending = false;
    } else if (mRefusals != before) {
        // Only a refusal sets the mark again for the next check.
        mDropPending = true;
    }
}

bool Database::deleteOpenRecord()
{
    QSqlQuery q = mSql.query(QStringLiteral("DELETE FROM Parameters WHERE key = ?"));
    q.addBindValue(OpenRecordKey);
    return mSql.execute(q);
}

QVariant Database::openRecordValue() const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    q.addBindValue(OpenRecordKey);
    return firstValue(q);
}

// A missing row gives empty JSON and so a null pointer, just like a record without a uuid.
Transaction::Ptr Database::openRecord() const
{
    return recordFromJson(QJsonDocument::fromJson(openRecordValue().toString().toUtf8()).object());
}

// Moves the record left open by the last run into the transaction table. False means that the
// store refused something and the next check must try again; true means that nothing is left to
// do.
bool Database::recoverOpenRecord()
{
    const int before = mRefusals;
    // No value can mean no row or a failed read. An unchanged refusal count shows that there
    // simply was no row.
    if (!openRecordValue().isValid())
        return mRefusals == before;
    const Transaction::Ptr trans = openRecord();
    // The record of this run's passage is not the last run's.
    if (trans && trans->uuid() == mOpenUuid)
        return true;
    if (trans && !transExists(trans->uuid())) {
        // transExists also says no when its read fails. Without this test a refused read would be
        // taken for a record that is not stored yet.
        if (mRefusals != before)
            return false;
        qWarning().noquote().nospace() << Tag << "WARN: Passage left open by the last run : "
                                       << LogText::line(trans->toString());
        // Left in place when the store refuses it: the store's next check tries again.
        if (!transAdd(trans) && !transExists(trans->uuid()))
            return false;
    }
    // Now stored, or its passage's own record was, or it does not read.
    return deleteOpenRecord();
}

// Closing records kept beside the store

bool Database::keepClosingRecord(const Transaction::Ptr &trans)
{
    // Copied so that the list can be put back if the file cannot be written; list and file must
    // name the same records.
    const QList<Transaction::Ptr> before = mClosingRecords;
    for (int i = 0; i < mClosingRecords.size(); ++i) {
        if (mClosingRecords.at(i)->uuid() == trans->uuid())
            mClosingRecords.removeAt(i--);
    }
    // Any earlier record of the same uuid was taken out above, so the latest outcome is the one
    // kept.
    mClosingRecords << trans;
    if (!writeClosingRecords()) {
        // The file holds what it held: so does the list.
        mClosingRecords = before;
        return false;
    }
    qWarning().noquote().nospace() << Tag << "WARN: Passage record kept beside the store until it takes it : "
                                   << LogText::line(mClosingFile) << " : " << LogText::line(trans->toString());
    return true;
}

void Database::dropClosingRecord(const QString &uuid)
{
    bool dropped = false;
    for (int i = 0; i < mClosingRecords.size(); ++i) {
        if (mClosingRecords.at(i)->uuid() == uuid) {
            mClosingRecords.removeAt(i--);
            dropped = true;
        }
    }
    // The file is rewritten only when something was removed. If that fails, the record stays in
    // the file, and the next start finds its row in the table and drops it then.
    if (dropped)
        writeClosingRecords();
}

// Makes the file match mClosingRecords: an empty list removes it, any other list replaces it as a
// whole. On failure the old file stays at its name.
bool Database::writeClosingRecords()
{
    const QByteArray path = QFile::encodeName(mClosingFile);
    // Checked first, so that neither the removal nor the rename below touches a file that could
    // not be read or moved away.
    if (mClosingBlocked) {
        qCritical().noquote().nospace() << Tag << "ERROR: Could not keep the passage records beside the store : "
                                        << LogText::line(mClosingFile) << " : a file that does not read is at its name";
        return false;
    }
    if (mClosingRecords.isEmpty()) {
        // The store holds them all now.
        if (::unlink(path.constData()) != 0 && errno != ENOENT) {
            qCritical().noquote().nospace() << Tag << "ERROR: Could not remove " << LogText::line(mClosingFile)
                                            << " : " << std::strerror(errno);
            return false;
        }
        // Without this the removed file could be back after a power cut.
        syncFolder(mClosingFile);
        return true;
    }
    QJsonArray records;
    for (const Transaction::Ptr &trans : qAsConst(mClosingRecords))
        records.append(openRecordJson(*trans));
    const QByteArray json = QJsonDocument(QJsonObject{ { QStringLiteral("records"), records } }).toJson(QJsonDocument::Compact);
    // The reader refuses larger files, so one written past the bound would be lost to the next
    // start.
    if (json.size() > MaxClosingFileBytes) {
        qCritical().noquote().nospace() << Tag << "ERROR: Could not keep the passage record beside the store : "
                                        << LogText::line(mClosingFile) << " : the file would pass " << MaxClosingFileBytes
                                        << " bytes";
        return false;
    }

    // Written whole under another name, then renamed over the last one: a
    // reader finds the old file or the new one. Made afresh and never through
    // a link; readable by this user only, as it holds card uids.
    const QByteArray next = path + ".new";
    ::unlink(next.constData());
    // O_EXCL insists on a new file; a leftover was removed just above. The data is synced before
    // the rename, as otherwise the name could point to incomplete content after a power cut.
    const int fd = ::open(next.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && writeAll(fd, json) && ::fsync(fd) == 0;
    // Saved at once, since the close and unlink calls below may overwrite errno before the message
    // is written.
    const int why = ok ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && ok)
        ok = false;
    if (ok && ::rename(next.constData(), path.constData()) != 0)
        ok = false;
    if (!ok) {
        qCritical().noquote().nospace() << Tag << "ERROR: Could not keep the passage record beside the store : "
                                        << LogText::line(mClosingFile) << " : " << std::strerror(why ? why : errno);
        ::unlink(next.constData());
        return false;
    }
    syncFolder(mClosingFile);
    return true;
}

void Database::setAside(const QString &file, const QString &why)
{
    // Used for the file itself and for its ".new" neighbour. If either cannot be moved,
    // mClosingBlocked stops writeClosingRecords for the rest of the run.
    const QString aside = moveAside(file);
    if (aside.isEmpty()) {
        // Left at its name, it is never written over: nothing is kept beside
        // the store in this run.
        mClosingBlocked = true;
        qCritical().noquote().nospace() << Tag << "ERROR: Passage records beside the store do not read (" << why
                                        << ") and cannot be moved aside : " << LogText::line(file) << " : "
                                        << std::strerror(errno) << " : nothing is kept beside the store in this run";
        return;
    }
    qCritical().noquote().nospace() << Tag << "ERROR: Passage records beside the store do not read (" << why
                                    << "); moved aside for a person to look at : " << LogText::line(file) << " -> "
                                    << LogText::line(aside);
}

// Settles what the last run left: the file, a ".new" file, both or neither. A ".new" file that
// reads as a whole replaces the other one; anything that does not read in full is moved aside. The
// records that could be read end up in mClosingRecords.
void Database::loadClosingRecords()
{
    mClosingRecords.clear();
    mClosingBlocked = false;
    const QString next = mClosingFile + QStringLiteral(".new");
    // Both files are read before either is moved, so the decisions below rest on the state as
    // found.
    KeptFile kept = readKeptFile(mClosingFile);
    const KeptFile written = readKeptFile(next);
    const auto why = [](const KeptFile &file) {
        return file.state == KeptFile::Unread ? file.why : QStringLiteral("records that do not read");
    };
    // What does not read goes aside first, for a person; what of it reads goes in.
    for (const QByteArray &record : qAsConst(kept.refused))
        qCritical().noquote().nospace() << Tag << "ERROR: Passage record beside the store refused (no uuid or no known type) : "
                                        << LogText::line(QString::fromUtf8(record));
    if (kept.state != KeptFile::Missing && !kept.whole())
        setAside(mClosingFile, why(kept));
    if (written.whole()) {
        // The last run ended between writing the file whole and renaming it:
        // it holds everything, as the writer rewrites the whole file.
        if (!mClosingBlocked && ::rename(QFile::encodeName(next).constData(), QFile::encodeName(mClosingFile).constData()) == 0) {
            qWarning().noquote().nospace() << Tag << "WARN: Passage records written whole by the last run take the place of "
                                           << LogText::line(mClosingFile);
            // The records of the replaced file are let go, not merged, as the newer file lists
            // everything that was to be kept.
            kept = written;
        } else {
            setAside(next, QStringLiteral("cannot take the place of the file"));
        }
    } else if (written.state != KeptFile::Missing) {
        setAside(next, why(written));
    }
    mClosingRecords = kept.records;
    if (mClosingRecords.isEmpty())
        return;
    qWarning().noquote().nospace() << Tag << "WARN: Passage records kept beside the store by the last run : "
                                   << mClosingRecords.size();
    // Those that read stay kept at the file's name.
    if (!kept.whole())
        writeClosingRecords();
}

// Brings the kept records into the table one by one. Each has three cases: no row yet, a row that
// was not sent, or a row that was sent before. Returning false leaves the remaining records in the
// file, and checkStore calls again.
bool Database::storeClosingRecords()
{
    // A copy, because transAdd and dropClosingRecord take records out of mClosingRecords while the
    // loop runs.
    const QList<Transaction::Ptr> records = mClosingRecords;
    for (const Transaction::Ptr &trans : records) {
        bool found = false;
        QString status;
        int attempts = 0;
        QSqlQuery row = mSql.query(QStringLiteral("SELECT sendStatus, sendAttempts FROM Transactions WHERE uuid = ?"));
        row.addBindValue(trans->uuid());
        // A failed read must not pass for a missing row, so it ends the run here.
        if (!mSql.select(row, [&](const QSqlQuery &r) {
                found = true;
                status = r.value(0).toString();
                attempts = r.value(1).toInt();
            }))
            return false;
        if (!found) {
            qWarning().noquote().nospace() << Tag << "WARN: Passage record kept beside the store goes in : "
                                           << LogText::line(trans->toString());
            // Dropped from the file once stored.
            if (!transAdd(trans))
                return false;
            continue;
        }
        // A row that is PENDING with 0 attempts has not been sent, so its content may still
        // change. With PENDING and 2 attempts the back-office may already know it, and the row is
        // left alone.
        if (status == QLatin1String("PENDING") && attempts == 0) {
            // The passage's open record, stored by an earlier start and not
            // sent yet: the passage's own outcome takes its place.
            QSqlQuery q = mSql.query(QStringLiteral(
                "UPDATE Transactions SET type = ?, timestamp = ?, deviceSerial = ?, cardUid = ?, zoradDbId = ?, "
                "errorDetails = ? WHERE uuid = ?"));
            q.addBindValue(Transaction::typeToStr(trans->type()));
            q.addBindValue(dateToText(trans->timestamp()));
            q.addBindValue(trans->deviceSerial());
            q.addBindValue(trans->cardUid());
            q.addBindValue(trans->zoradDbId());
            q.addBindValue(trans->errorDetails());
            q.addBindValue(trans->uuid());
            if (!mSql.execute(q))
                return false;
            qWarning().noquote().nospace() << Tag << "WARN: Passage record kept beside the store replaces its open record : "
                                           << LogText::line(trans->toString());
        } else {
            // Sent already under its uuid: it stays as the back-office has it.
            qWarning().noquote().nospace() << Tag << "WARN: Passage record kept beside the store was sent already as "
                                           << status << " : " << LogText::line(trans->toString());
        }
        dropClosingRecord(trans->uuid());
    }
    return true;
}

// The answer is also false when the read failed; recoverOpenRecord compares mRefusals to notice
// that.
bool Database::transExists(const QString &uuid) const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT uuid FROM Transactions WHERE uuid = ?"));
    q.addBindValue(uuid);
    return firstValue(q).isValid();
}

// Expects a SELECT * row in the column order of TransactionsSchema. The numbers here must change
// together with that list.
Transaction::Ptr Database::transFromRow(const QSqlQuery &query)
{
    Transaction::Ptr trans(new Transaction);
    trans->setType(Transaction::strToType(query.value(0).toString()));
    trans->setUuid(query.value(1).toString());
    trans->setTimestamp(textToDate(query.value(2)));
    trans->setDeviceSerial(query.value(3).toString());
    trans->setCardUid(query.value(4).toString());
    trans->setZoradDbId(query.value(5).toString());
    trans->setErrorDetails(query.value(6).toString());
    Transaction::SendDetails &details = trans->sendDetails();
    details.sendDate = textToDate(query.value(7));
    details.sendSchedDate = textToDate(query.value(8));
    details.status = query.value(9).toString();
    details.attempts = query.value(10).toInt();
    details.respStatus = query.value(11).toInt();
    details.respData = query.value(12).isNull() ? QJsonObject()
                                                : QJsonDocument::fromJson(query.value(12).toByteArray()).object();
    return trans;
}

QList<Transaction::Ptr> Database::transactions(QSqlQuery &query) const
{
    QList<Transaction::Ptr> list;
    mSql.select(query, [&](const QSqlQuery &row) { list << transFromRow(row); });
    return list;
}

// Reads all due rows at once, the latest due date first. transNextDue goes the other way, oldest
// first, and fetches only a few rows.
QList<Transaction::Ptr> Database::transDueForSend() const
{
    QSqlQuery q = mSql.query(QStringLiteral(
        "SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ? ORDER BY sendSchedDate DESC"));
    q.addBindValue(nowText());
    return transactions(q);
}

QList<Transaction::Ptr> Database::transPending() const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    return transactions(q);
}

int Database::transCount(const QString &status) const
{
    QSqlQuery q = mSql.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    q.addBindValue(status);
    return firstValue(q).toInt();
}

// Removes only rows taken by the back-office; PENDING and FAILED ones stay however old they are.
// The limit is compared as ISO text and is itself not included.
void Database::transCleanup(const QDateTime &before)
{
    QSqlQuery q = mSql.query(QStringLiteral(
        "DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    q.addBindValue(dateToText(before));
    mSql.execute(q);
}

// Refreshes the cached pair: the number of rows due now and the earliest date after now. Both
// queries use the same moment, so a scheduled row falls on one side or the other. The count is set
// last, and any failure on the way leaves it unknown.
void Database::recountDue(const QString &now)
{
    mDueCount = -1;
    mNextFutureDue.clear();
    QSqlQuery count = mSql.query(QStringLiteral(
        "SELECT COUNT(*) FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ?"));
    count.addBindValue(now);
    const QVariant due = firstValue(count);
    if (!due.isValid())
        return;
    QSqlQuery next = mSql.query(QStringLiteral(
        "SELECT MIN(sendSchedDate) FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate > ?"));
    next.addBindValue(now);
    const QVariant nextDue = firstValue(next);
    // MIN over no rows still yields one row holding NULL, which is a valid value and leaves an
    // empty text: nothing is scheduled. An invalid value therefore means a failed read.
    if (!nextDue.isValid())
        return;
    mNextFutureDue = nextDue.toString();
    mDueCount = due.toInt();
}

// Finds the oldest due transaction that is not in skip, and tells through dueCount how many are
// left to send. Callers pass the uuids they already hold in memory.
Transaction::Ptr Database::transNextDue(int *dueCount, const QStringList &skip)
{
    const QString now = nowText();
    // With "T10:01:00" as the next future date and "T10:01:05" as now, another row has become due,
    // so the cached count is too low.
    if (mDueCount < 0 || (!mNextFutureDue.isEmpty() && mNextFutureDue <= now))
        recountDue(now);

    // One row more than there are uuids to skip is enough: with 2 to skip, at least one of 3 rows
    // is another transaction. rowid settles equal dates in the order of storing.
    QSqlQuery q = mSql.query(QStringLiteral(
        "SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ? "
        "ORDER BY sendSchedDate ASC, rowid ASC LIMIT ?"));
    q.addBindValue(now);
    q.addBindValue(int(skip.size()) + 1);
    Transaction::Ptr trans;
    int skipped = 0;
    bool rows = false;
    mSql.select(q, [&](const QSqlQuery &row) {
        if (trans)
            return;
        rows = true;
        if (skip.contains(row.value(1).toString()))
            ++skipped;
        else
            trans = transFromRow(row);
    });

    // The count and the rows disagree only after a failure above: count again.
    if (mDueCount < 0 || rows != (mDueCount > 0))
        recountDue(now);
    // Skipped rows met before the chosen one are not counted: 5 due and 2 skipped gives 3. The
    // chosen one always counts, hence at least 1.
    if (dueCount)
        *dueCount = trans ? qMax(mDueCount - skipped, 1) : 0;
    return trans;
}

// Customs and locations

void Database::setRecords(const QString &table, const QList<DataRecord> &list)
{
    // Emptied for both tables, so that findRecord does not go on answering with values from before
    // this write.
    mFoundRecords.clear();
    // A record replaces the row with the same id; rows whose id is not in the list stay.
    for (const DataRecord &record : list) {
        QSqlQuery q = mSql.query(QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
        q.addBindValue(record.id);
        q.addBindValue(record.name);
        q.addBindValue(record.uuid);
        mSql.execute(q);
    }
}

void Database::setCustoms(const QList<DataRecord> &list)
{
    setRecords(QStringLiteral("Customs"), list);
    emit customsChanged();
}

void Database::setLocations(const QList<DataRecord> &list)
{
    setRecords(QStringLiteral("Locations"), list);
    emit locationsChanged();
}

Database::DataRecord Database::findRecord(const QString &table, int id) const
{
    // Read at every state change of the terminal: while another process holds
    // the store locked, the record as last read, rather than a wait of the
    // busy bound each time.
    const QString key = table + QLatin1Char('/') + QString::number(id);
    // Table and id form the key, such as "Customs/12", so equal ids in the two tables do not mix.
    if (mLocked && mFoundRecords.contains(key))
        return mFoundRecords.value(key);
    QSqlQuery q = mSql.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    q.addBindValue(id);
    DataRecord record;
    bool first = true;
    const bool read = mSql.select(q, [&](const QSqlQuery &row) {
        if (first)
            record = DataRecord{ row.value(0).toInt(), row.value(1).toString(), row.value(2).toString() };
        first = false;
    });
    // An id without a row is remembered too, as an empty record, so it is also answered without
    // waiting later. If the lock is first met during this very read, the last known record is
    // returned instead.
    if (read)
        mFoundRecords.insert(key, record);
    else if (mLocked && mFoundRecords.contains(key))
        return mFoundRecords.value(key);
    return record;
}

Database::DataRecord Database::findCustoms(int id) const
{
    return findRecord(QStringLiteral("Customs"), id);
}

Database::DataRecord Database::findLocation(int id) const
{
    return findRecord(QStringLiteral("Locations"), id);
}

// The query sets no order, so callers must not rely on one.
QList<Database::DataRecord> Database::records(const QString &table) const
{
    QList<DataRecord> list;
    mSql.select(QStringLiteral("SELECT * FROM %1").arg(table), [&](const QSqlQuery &row) {
        list << DataRecord{ row.value(0).toInt(), row.value(1).toString(), row.value(2).toString() };
    });
    return list;
}

QList<Database::DataRecord> Database::customs() const
{
    return records(QStringLiteral("Customs"));
}

QList<Database::DataRecord> Database::locations() const
{
    return records(QStringLiteral("Locations"));
}

} // namespace Backend
