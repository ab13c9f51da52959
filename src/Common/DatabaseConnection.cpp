#include "DatabaseConnection.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

DatabaseConnection::DatabaseConnection(const QString &databaseName)
    : mConnectionName(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), mConnectionName);
    db.setDatabaseName(databaseName);
    db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
    db.open();
    if (!db.isOpen())
        qCritical().noquote().nospace() << "[SqlDatabase] "
                                        << "ERROR: Database open failed : " << db.lastError().text();
}

DatabaseConnection::~DatabaseConnection()
{
    QSqlDatabase::removeDatabase(mConnectionName);
}

QString DatabaseConnection::connectionName() const
{
    return mConnectionName;
}
