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
    // A file that another process keeps locked makes a statement wait at most
    // this long, then fail: the connection belongs to the main thread, whose
    // screens, device polls and broker link must not freeze on it.
    QString options = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE;QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMsec);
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
