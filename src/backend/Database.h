#pragma once

#include "SqlDatabase.h"
#include "Transaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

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

    static const QStringList RecordSchema;
    static const QStringList ParametersSchema;
    static const QStringList BlacklistSchema;
    static const QStringList TransactionsSchema;

    explicit Database(Config &config, QObject *parent = nullptr);
    // The same store on another file (tools and tests).
    Database(Config &config, const QString &fileName, QObject *parent = nullptr);

    QVariant param(const QString &key) const;
    void setParam(const QString &key, const QVariant &value);
    QStringList paramKeys() const;

    void blacklistAdd(const QString &uid);
    void blacklistRemove(const QString &uid);
    bool isBlacklisted(const QString &uid) const;
    // Adds then removes the uids (array elements read as texts) in one database
    // transaction; false when it could not be committed (nothing is then changed).
    bool blacklistUpdate(const QJsonArray &added, const QJsonArray &removed);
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
    // does not grow with the backlog.
    Transaction::Ptr transNextDue(int *dueCount);

    void setCustoms(const QList<DataRecord> &list);
    void setLocations(const QList<DataRecord> &list);
    DataRecord findCustoms(int id) const;
    DataRecord findLocation(int id) const;
    QList<DataRecord> customs() const;
    QList<DataRecord> locations() const;

    static QVariant dateToText(const QDateTime &date);
    static QDateTime textToDate(const QVariant &text);

signals:
    void paramChanged(const QString &key, const QVariant &value);
    void customsChanged();
    void locationsChanged();

private:
    void createTable(const QString &name, const QStringList &schema);
    void setRecords(const QString &table, const QList<DataRecord> &list);
    DataRecord findRecord(const QString &table, int id) const;
    QList<DataRecord> records(const QString &table) const;
    QList<Transaction::Ptr> transactions(QSqlQuery &query) const;
    static Transaction::Ptr transFromRow(const QSqlQuery &query);
    void recountDue(const QString &now);

    Config &mConfig;
    SqlDatabase mSql;

    // What the drain knows of the due transactions, kept up to date by the
    // writes of this object so that a send needs no full count: the number of
    // due rows, and the earliest scheduled time that is still in the future
    // (empty when none), at which the count must be taken again.
    int mDueCount = -1;
    QString mNextFutureDue;
};

} // namespace Backend
