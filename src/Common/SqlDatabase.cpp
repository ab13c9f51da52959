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
    // Passing true makes Qt open a closed connection, so an opening that failed is tried again at
    // each call. A handle that is still closed is returned all the same, and statements on it
    // fail.
    QSqlDatabase db = QSqlDatabase::database(mConnections.localData()->connectionName(), true);
    if (!db.isOpen())
        refuse(db.lastError().text());
    return db;
}

bool SqlDatabase::reopen() const
{
    QMutexLocker gate(&mGate);
    QSqlDatabase db = database();
    // Closing invalidates the QSqlQuery objects made on this connection, so the caller must not be
    // using one across this call.
    db.close();
    if (db.open())
        return true;
    refuse(db.lastError().text());
    return false;
}

bool SqlDatabase::isRefusal(const QSqlError &error)
{
    // The driver gives SQLite's primary result code; a constraint that a
    // trigger raises is the schema refusing, not the statement's own table.
    constexpr int Constraint = 19;
    bool known = false;
    const int code = error.nativeErrorCode().toInt(&known);
    // A duplicate key gives code 19 with "UNIQUE constraint failed", so it is no refusal. Code 19
    // with a trigger's own message is one, and so is a code that is not a number.
    return !known || code != Constraint || !error.databaseText().contains(QLatin1String("constraint failed"));
}

bool SqlDatabase::isBusy(const QSqlError &error)
{
    constexpr int Busy = 5;
    bool known = false;
    return error.nativeErrorCode().toInt(&known) == Busy && known;
}

void SqlDatabase::reportFailure(const QSqlError &error) const
{
    // A busy failure has code 5, not 19, so it also passes the test below and emits both signals.
    if (isBusy(error))
        emit const_cast<SqlDatabase *>(this)->waitedOut();
    if (isRefusal(error))
        refuse(error.text());
}

void SqlDatabase::refuse(const QString &error) const
{
    // Signals are not const members, hence the cast. Directly connected slots run inside this
    // call, with the gate still held when execute() or query() reports.
    emit const_cast<SqlDatabase *>(this)->refused(error);
}

QSqlQuery SqlDatabase::query(const QString &sql) const
{
    QMutexLocker gate(&mGate);
    QSqlQuery q(database());
    // A store that cannot read its own file says why here; the statement's
    // execution only finds that there is nothing to run.
    if (!q.prepare(sql))
        reportFailure(q.lastError());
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
        reportFailure(query.lastError());
    }
    return ok;
}

QSqlQuery SqlDatabase::execute(const QString &sql) const
{
    // The gate is let go between the two calls and the query comes back unfinished; select() keeps
    // the gate until the rows are read.
    QSqlQuery q = query(sql);
    execute(q);
    return q;
}

bool SqlDatabase::select(QSqlQuery &query, const std::function<void(const QSqlQuery &)> &row) const
{
    QMutexLocker gate(&mGate);
    const bool ok = execute(query);
    // The callback runs under the gate, which is recursive, so it may use this object again on the
    // same thread.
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
    // A new SQLite file also has version 0, so a failure here looks the same as a fresh store.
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
