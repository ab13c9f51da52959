#pragma once

#include <QString>

// One thread's connection to a SQLite file, registered under a unique name and
// opened at construction; the registration is removed when it is destroyed.
class DatabaseConnection
{
public:
    explicit DatabaseConnection(const QString &databaseName);
    ~DatabaseConnection();

    DatabaseConnection(const DatabaseConnection &) = delete;
    DatabaseConnection &operator=(const DatabaseConnection &) = delete;

    QString connectionName() const;

private:
    QString mConnectionName;
};
