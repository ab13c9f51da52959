#pragma once

#include "DatabaseConnection.h"

#include <QObject>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>

#include <functional>

// Access to one SQLite file from any thread: each thread gets a connection of
// its own on first use (shared-cache mode), removed when the thread ends.
class SqlDatabase : public QObject
{
    Q_OBJECT

public:
    // extraOptions: further SQLite connection options for every connection.
    explicit SqlDatabase(const QString &databaseName, QObject *parent = nullptr,
                         const QString &extraOptions = QString());
    ~SqlDatabase() override;

    // The calling thread's connection, opened if it is not.
    QSqlDatabase database() const;

    // A query on the calling thread's connection, prepared with the text.
    QSqlQuery query(const QString &sql) const;

    // Executes a prepared query, timed and logged; returns whether it succeeded.
    bool execute(QSqlQuery &query) const;
    // Prepares and executes the text; returns the executed query.
    QSqlQuery execute(const QString &sql) const;

    // Executes a prepared query and hands each row to the callback, then
    // resets the statement, all under the gate: a statement left open would
    // hold its tables against another thread's write. False when it failed.
    bool select(QSqlQuery &query, const std::function<void(const QSqlQuery &)> &row) const;
    bool select(const QString &sql, const std::function<void(const QSqlQuery &)> &row) const;

    // Whether a user table of that name exists (letter case ignored).
    bool tableExists(const QString &table) const;

    int userVersion() const;
    bool setUserVersion(int version);

    // Whether a failed statement means that the store refuses: any failure but
    // a constraint of the statement's own table (a key already stored, a value
    // missing), which a valid statement meets by design.
    static bool isRefusal(const QSqlError &error);
    // Whether a failed statement waited the whole busy bound on a lock that
    // another connection held, and gave up.
    static bool isBusy(const QSqlError &error);
    // A failure met outside execute (a transaction begun or committed on the
    // connection itself): reported as execute reports its own.
    void reportFailure(const QSqlError &error) const;
    // Opens the calling thread's connection anew. A file that could not be
    // written when it was opened is used read-only; once mended, only a new
    // opening writes to it. False when it does not open.
    bool reopen() const;

    // Held by every statement of this object, and by a thread that keeps a
    // write transaction open: connections that share the cache fail at once
    // ("database table is locked") on a table that another one is writing, so
    // they take turns instead.
    QRecursiveMutex *gate() const { return &mGate; }

signals:
    // The store refused a statement or could not be opened, with the driver's
    // text; emitted on the thread that met it.
    void refused(const QString &error);
    // A statement waited the busy bound and failed (emitted before refused).
    void waitedOut();

private:
    void refuse(const QString &error) const;

    QString mDatabaseName;
    QString mExtraOptions;
    mutable QThreadStorage<DatabaseConnection *> mConnections;
    mutable QRecursiveMutex mGate;
};
