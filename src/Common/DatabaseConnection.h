#pragma once

#include <QString>

// One thread's connection to a SQLite file, registered under a unique name and
// opened at construction; the registration is removed when it is destroyed.
class DatabaseConnection
{
public:
    // How long a statement waits for a lock that another connection of the
    // file holds before it fails.
    static constexpr int BusyTimeoutMsec = 300;

    // Further SQLite connection options ("QSQLITE_OPEN_READONLY" and the like)
    // are added to the shared-cache one.
    explicit DatabaseConnection(const QString &databaseName, const QString &extraOptions = QString());
    ~DatabaseConnection();

    DatabaseConnection(const DatabaseConnection &) = delete;
    DatabaseConnection &operator=(const DatabaseConnection &) = delete;

    QString connectionName() const;

private:
    QString mConnectionName;
};
