#pragma once

#include "SqlDatabase.h"
#include "Transaction.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>

class Config;

namespace Backend {

// The terminal's own store: the transaction queue, the card blacklist,
// parameters and the reference lists handed down by the card back-office.
class Database : public QObject
{
    Q_OBJECT

public:
    struct DataRecord
    {
        qint32 id = 0;
        QString name;
        QString uuid;
    };

    // A blacklist change written part by part: all additions, then all removals.
    struct BlacklistChange
    {
        QStringList added;
        QStringList removed;
        int written = 0;       // uids written so far, additions first
        int newlyListed = 0;   // additions that were not listed before
        int alreadyListed = 0; // additions that were listed already (skipped)
        int unlisted = 0;      // removals that were listed

        int size() const { return int(added.size() + removed.size()); }
        bool finished() const { return written >= size(); }
    };

    static const QStringList RecordSchema;
    static const QStringList ParametersSchema;
    static const QStringList BlacklistSchema;
    static const QStringList TransactionsSchema;

    explicit Database(Config &config, QObject *parent = nullptr);
    // The same store on another file (tools and tests), with further SQLite
    // connection options if given (e.g. "QSQLITE_OPEN_READONLY").
    Database(Config &config, const QString &fileName, QObject *parent = nullptr,
             const QString &connectOptions = QString());

    // ---- health ----
    // Whether the store takes writes. It stops when the file cannot be opened
    // or a statement fails other than by a constraint of its own table (the
    // file read-only, full, locked past the busy wait, damaged); from then on
    // a small write checks it every CheckIntervalMsec, on a connection opened
    // anew, and once one succeeds the store first drops an open record whose
    // drop it refused, then lets its users store what they hold in memory
    // (storeWritable), and takes writes again unless it refused any of that.
    bool takesWrites() const { return !mRefusing; }
    // Whether a statement waited the whole busy bound on another process's
    // lock, and no check found the store sound since: every read would wait
    // as long, so its users keep what they read last or wait for the check.
    bool isLocked() const { return mLocked; }
    // Refusals met so far, to tell a refused statement from one that failed by design.
    int refusals() const { return mRefusals; }
    QString fileName() const { return mFileName; }
    static constexpr int CheckIntervalMsec = 10000;
    void setCheckInterval(int msec) { mCheckTimer.setInterval(msec); }
    // A check now (otherwise run by the timer while the store refuses).
    void checkStore();

    QVariant param(const QString &key) const;
    void setParam(const QString &key, const QVariant &value);
    QStringList paramKeys() const;
    // Writes an API key that its store refused before; true when none is left unwritten.
    bool writeUnsavedApiKey();

    void blacklistAdd(const QString &uid);
    void blacklistRemove(const QString &uid);
    bool isBlacklisted(const QString &uid) const;
    // Adds then removes the uids (array elements read as texts) in one database
    // transaction; false when it could not be committed (nothing is then changed).
    bool blacklistUpdate(const QJsonArray &added, const QJsonArray &removed);
    // Writes the next part of the change in one database transaction: for
    // about budgetMsec, or all of it when budgetMsec is 0. The part that ends
    // the change also stores a non-empty version as "blacklistVer" in that same
    // transaction (versionStored tells whether it did). Listed uids added again
    // are skipped quietly. False when the part could not be committed: it is
    // rolled back (earlier parts stay). Callable from another thread: every
    // other access to the store waits while the part's transaction is open.
    bool blacklistWrite(BlacklistChange &change, int budgetMsec, const QString &version, bool *versionStored);
    // Tells the listeners of a version that blacklistWrite stored (on the owner's thread).
    void blacklistVersionStored(const QString &version);
    int blacklistCount() const;

    bool transAdd(const Transaction::Ptr &trans);
    bool transUpdate(const Transaction::Ptr &trans);
    // Whether a transaction of that uuid is stored.
    bool transExists(const QString &uuid) const;
    QList<Transaction::Ptr> transDueForSend() const;
    QList<Transaction::Ptr> transPending() const;
    int transCount(const QString &status) const;
    void transCleanup(const QDateTime &before);
    // The transaction to send next (the earliest due, the first stored among
    // equals) or null, and in dueCount the number of due transactions. Its cost
    // does not grow with the backlog. Rows of the uuids in skip are passed over
    // (and not counted as due).
    Transaction::Ptr transNextDue(int *dueCount, const QStringList &skip = QStringList());

    // The record a passage in progress would close with, kept from the moment
    // its card is committed until its own record is stored or sent. One at a
    // time, in the parameters (an older version leaves it be). False when the
    // store refused it.
    bool keepOpenRecord(const Transaction::Ptr &trans);
    // Whether the open record in the store is that of the passage of that uuid.
    bool keepsOpenRecord(const QString &uuid) const { return !uuid.isEmpty() && uuid == mOpenUuid; }
    // Lets the open record of that uuid go; any other is kept.
    void dropOpenRecord(const QString &uuid);
    // The open record in the store, or null.
    Transaction::Ptr openRecord() const;
    static const QString OpenRecordKey;

    // A record whose row the store refused (a passage's close, whose open
    // record may be in the store, or a record with none): kept in a small
    // file beside the store (closingRecordFile), readable by this user only,
    // until the store holds it, so that an end of the program leaves the
    // record itself (a passage's own outcome rather than its open record).
    // The next start stores it first: it replaces an unsent record of its
    // uuid, never one already sent. False when the file could not be
    // written, or would pass its bound (what it held stays as it was).
    bool keepClosingRecord(const Transaction::Ptr &trans);
    // "<the store's real path>.closing"
    QString closingRecordFile() const { return mClosingFile; }

    void setCustoms(const QList<DataRecord> &list);
    void setLocations(const QList<DataRecord> &list);
    DataRecord findCustoms(int id) const;
    DataRecord findLocation(int id) const;
    QList<DataRecord> customs() const;
    QList<DataRecord> locations() const;

    static QVariant dateToText(const QDateTime &date);
    static QDateTime textToDate(const QVariant &text);

signals:
    // takesWrites changed.
    void takesWritesChanged();
    // A check write succeeded: what waits in memory for the store goes in now.
    void storeWritable();
    void paramChanged(const QString &key, const QVariant &value);
    void customsChanged();
    void locationsChanged();

private:
    void createTables();
    void createTable(const QString &name, const QStringList &schema);
    void onRefused(const QString &error);
    // A write that changes nothing, in a transaction of its own; unlogged.
    // False with the driver's text when the store refused it.
    // busy: the write waited out another connection's lock.
    bool checkWrite(QString *error, bool *busy = nullptr);
    void setRecords(const QString &table, const QList<DataRecord> &list);
    DataRecord findRecord(const QString &table, int id) const;
    QList<DataRecord> records(const QString &table) const;
    QList<Transaction::Ptr> transactions(QSqlQuery &query) const;
    static Transaction::Ptr transFromRow(const QSqlQuery &query);
    // The first row, read under the store's gate: nothing is called when
    // there is no row or the statement failed.
    void firstRow(QSqlQuery &query, const std::function<void(const QSqlQuery &)> &take) const;
    // The first column of the first row; an invalid variant without one.
    QVariant firstValue(QSqlQuery &query) const;
    void recountDue(const QString &now);

    bool writeApiKey(const QString &key);
    // A record left open by the last run becomes a pending transaction,
    // unless its passage's own record was stored.
    // False when the store refused it (the record is then kept for the next try).
    bool recoverOpenRecord();
    QVariant openRecordValue() const;
    bool deleteOpenRecord();
    // The closing records the last run kept beside the store go in; false
    // when the store refused one (the file is then kept for the next try).
    bool storeClosingRecords();
    void loadClosingRecords();
    // Moves a file beside the store that does not read out of the way for a
    // person, with its ERROR line; if it cannot be, nothing is kept beside
    // the store in this run (it is never written over).
    void setAside(const QString &file, const QString &why);
    // The file holds the uuid's record no longer (removed when empty).
    void dropClosingRecord(const QString &uuid);
    bool writeClosingRecords();

    Config &mConfig;
    QString mFileName;
    SqlDatabase mSql;
    bool mRefusing = false;
    bool mLocked = false;
    int mRefusals = 0;
    QTimer mCheckTimer;
    // The last run's open record could not be settled yet.
    bool mRecoverPending = false;
    // The open record's drop was refused: done at the next successful check.
    bool mDropPending = false;
    // An API key that its store refused, used until the store takes it.
    QVariant mUnsavedApiKey;
    // The uuid of the open record in the store, if any.
    QString mOpenUuid;
    // The closing records kept beside the store, as in the file.
    QString mClosingFile;
    QList<Transaction::Ptr> mClosingRecords;
    // The last run's closing records could not be stored yet.
    bool mClosingPending = false;
    // A file that does not read is at the file's name and could not be moved aside.
    bool mClosingBlocked = false;

    // What the drain knows of the due transactions, kept up to date by the
    // writes of this object so that a send needs no full count: the number of
    // due rows, and the earliest scheduled time that is still in the future
    // (empty when none), at which the count must be taken again.
    int mDueCount = -1;
    // Reference records as last read ("table/id"), given while the store is locked.
    mutable QHash<QString, DataRecord> mFoundRecords;
    QString mNextFutureDue;
};

} // namespace Backend
