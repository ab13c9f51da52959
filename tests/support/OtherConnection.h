#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

// Another process's connection on a store file: a connection of its own (no
// shared cache), so that what it holds (a write lock, say) holds against the
// program's connection as another process's would.
class OtherConnection
{
public:
    explicit OtherConnection(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        db.setDatabaseName(path);
        db.open();
    }
    ~OtherConnection()
    {
        QSqlDatabase::database(Name).close();
        QSqlDatabase::removeDatabase(Name);
    }
    OtherConnection(const OtherConnection &) = delete;
    OtherConnection &operator=(const OtherConnection &) = delete;

    bool exec(const QString &sql) const { return QSqlQuery(QSqlDatabase::database(Name)).exec(sql); }
    // The first column of the statement's first row, or -1.
    int count(const QString &sql) const
    {
        QSqlQuery q(QSqlDatabase::database(Name));
        return q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
    }

private:
    static constexpr const char *Name = "other";
};
