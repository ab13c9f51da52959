#include "SqlDatabase.h"

#include "LogText.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QSqlError>
#include <QStringList>
#include <QVariant>

namespace {
const char *const kTag = "[SqlDatabase] ";
}

SqlDatabase::SqlDatabase(const QString &databaseName, QObject *parent, const QString &extraOptions)
    : QObject(parent)
    , mDatabaseName(databaseName)
    , mExtraOptions(extraOptions)
{
}

SqlDatabase::~SqlDatabase()
{
    // The connection of the destroying thread goes with the object; those of
    // other threads end with their threads.
    if (mConnections.hasLocalData())
        mConnections.setLocalData(nullptr);
}

QSqlDatabase SqlDatabase::database() const
{
    if (!mConnections.hasLocalData()) {
        qInfo().noquote().nospace() << kTag << "Creating new Database connection for thread ";
        mConnections.setLocalData(new DatabaseConnection(mDatabaseName, mExtraOptions));
    }
    return QSqlDatabase::database(mConnections.localData()->connectionName(), true);
}

QSqlQuery SqlDatabase::query(const QString &sql) const
{
    QMutexLocker gate(&mGate);
    QSqlQuery q(database());
    q.prepare(sql);
    return q;
}

bool SqlDatabase::execute(QSqlQuery &query) const
{
    QMutexLocker gate(&mGate);
    QElapsedTimer timer;
    timer.start();
    const bool ok = query.exec();
    qDebug().noquote().nospace() << kTag << "Executed query : " << LogText::line(query.executedQuery());
    if (ok) {
        qDebug().noquote().nospace() << kTag << "Operation completed in : " << timer.elapsed() << " msec(s)";
    } else {
        qCritical().noquote().nospace() << kTag << "ERROR: Could not execute query : "
                                        << LogText::line(query.executedQuery());
        qCritical().noquote().nospace() << kTag << "ERROR: " << LogText::line(query.lastError().text());
    }
    return ok;
}

QSqlQuery SqlDatabase::execute(const QString &sql) const
{
    QSqlQuery q = query(sql);
    execute(q);
    return q;
}

bool SqlDatabase::select(QSqlQuery &query, const std::function<void(const QSqlQuery &)> &row) const
{
    QMutexLocker gate(&mGate);
    const bool ok = execute(query);
    while (ok && query.next())
        row(query);
    query.finish();
    return ok;
}

bool SqlDatabase::select(const QString &sql, const std::function<void(const QSqlQuery &)> &row) const
{
    QMutexLocker gate(&mGate);
    QSqlQuery q = query(sql);
    return select(q, row);
}

bool SqlDatabase::tableExists(const QString &table) const
{
    QMutexLocker gate(&mGate);
    return database().tables(QSql::Tables).contains(table, Qt::CaseInsensitive);
}

int SqlDatabase::userVersion() const
{
    QMutexLocker gate(&mGate);
    QSqlQuery q(database());
    if (q.exec(QStringLiteral("PRAGMA user_version;")) && q.next())
        return q.value(0).toInt();
    return 0;
}

bool SqlDatabase::setUserVersion(int version)
{
    QMutexLocker gate(&mGate);
    QSqlQuery q(database());
    return q.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}
