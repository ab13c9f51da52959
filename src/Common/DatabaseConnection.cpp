#include "DatabaseConnection.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

DatabaseConnection::DatabaseConnection(const QString &databaseName, const QString &extraOptions)
    : mConnectionName(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), mConnectionName);
    db.setDatabaseName(databaseName);
    QString options = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE");
    if (!extraOptions.isEmpty())
        options += QLatin1Char(';') + extraOptions;
    db.setConnectOptions(options);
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
