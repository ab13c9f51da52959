#pragma once

#include "DatabaseConnection.h"

#include <QObject>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>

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

    // Whether a user table of that name exists (letter case ignored).
    bool tableExists(const QString &table) const;

    int userVersion() const;
    bool setUserVersion(int version);

    // Held by every statement of this object, and by a thread that keeps a
    // write transaction open: connections that share the cache fail at once
    // ("database table is locked") on a table that another one is writing, so
    // they take turns instead.
    QRecursiveMutex *gate() const { return &mGate; }

private:
    QString mDatabaseName;
    QString mExtraOptions;
    mutable QThreadStorage<DatabaseConnection *> mConnections;
    mutable QRecursiveMutex mGate;
};
