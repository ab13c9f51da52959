// Back-office downloads, remote configuration, command outcomes and update progress.
#include "CardBO.h"

#include "Config.h"
#include "Database.h"
#include "LogText.h"

#include <QDebug>
#include <QJsonDocument>
#include <QUrlQuery>

namespace Backend {

namespace {

const char *const Tag = "[Backend::CardBO] ";
const QString OperationStatusPath = QStringLiteral("/api/v1/device/operation/status");

// Above this many uids the blacklist answer is logged by its size only.
constexpr int BlacklistLogLimit = 1000;

QList<Database::DataRecord> parseData(const QJsonArray &array)
{
    QList<Database::DataRecord> list;
    for (const QJsonValue &element : array) {
        const QJsonObject item = element.toObject();
        const QJsonValue id = item.value(QStringLiteral("id"));
        const double number = id.toDouble();
        Database::DataRecord record;
        record.id = id.isDouble() && number == double(qint32(number)) ? qint32(number) : 0;
        record.name = item.value(QStringLiteral("name")).toString();
        record.uuid = record.name;
        list << record;
    }
    return list;
}

} // namespace

Deferred<> CardBO::updateData()
{
    return request(mClient.get(createUrl(QStringLiteral("/api/v1/device/updateData")), RequestTimeout),
                   [this](int status, const QJsonValue &body) {
                       handleUpdateDataResponse(status, body);
                       return true;
                   });
}

void CardBO::handleUpdateDataResponse(int status, const QJsonValue &body)
{
    qInfo().noquote().nospace() << Tag << "UpdateData response received : status=" << status;
    const QJsonObject answer = body.toObject();
    const QJsonValue customs = answer.value(QStringLiteral("customs"));
    if (customs.isArray())
        mDatabase->setCustoms(parseData(customs.toArray()));
    const QJsonValue locations = answer.value(QStringLiteral("locations"));
    if (locations.isArray())
        mDatabase->setLocations(parseData(locations.toArray()));
}

Deferred<> CardBO::updateBlacklist(const QString &version)
{
    QUrl url = createUrl(QStringLiteral("/api/v1/device/blacklist"));
    if (!version.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("after"), version);
        url.setQuery(query);
    }
    return request(mClient.get(url, RequestTimeout),
                   [this](int status, const QJsonValue &body) { return handleBlacklistResponse(status, body); });
}

bool CardBO::handleBlacklistResponse(int status, const QJsonValue &body)
{
    qInfo().noquote().nospace() << Tag << "Update Blacklist response received : status=" << status;
    const QJsonObject answer = body.toObject();
    const QJsonArray added = answer.value(QStringLiteral("added")).toArray();
    const QJsonArray removed = answer.value(QStringLiteral("removed")).toArray();
    if (added.size() + removed.size() <= BlacklistLogLimit)
        qInfo().noquote().nospace() << Tag << LogText::safe(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Indented)));
    else
        qInfo().noquote().nospace() << Tag << "(" << added.size() << " added, " << removed.size() << " removed)";
    if (mDatabase->blacklistUpdate(added, removed))
        return true;
    qCritical().noquote().nospace() << Tag << "ERROR: Blacklist could not be stored";
    return false;
}

void CardBO::applyConfig(const QJsonArray &items)
{
    // One change for the whole array: one write, and one rebuild for each
    // reader however many of its keys the array names.
    QList<QPair<QString, QVariant>> values;
    for (const QJsonValue &element : items) {
        const QJsonObject item = element.toObject();
        const QJsonValue value = item.value(QStringLiteral("value"));
        values.append({ item.value(QStringLiteral("name")).toString(), value.isNull() ? QVariant() : value.toVariant() });
    }
    mConfig.setMany(values);
}

void CardBO::sendCommandResult(const QString &id, const QString &command, bool result, const QString &error)
{
    qInfo().noquote().nospace() << Tag
                                << LogText::safe(QStringLiteral("Sending command status : id=%1 command=%2, result=%3, error=%4")
                                                     .arg(id, command, result ? "OK" : "FAILED", error));
    QDateTime now = QDateTime::currentDateTime();
    now.setOffsetFromUtc(now.offsetFromUtc());
    const QJsonObject body{
        { QStringLiteral("id"), id },
        { QStringLiteral("command"), command },
        { QStringLiteral("result"), result },
        { QStringLiteral("error"), error },
        { QStringLiteral("executedAt"), now.toString(Qt::ISODate) },
    };
    request(mClient.post(createUrl(QStringLiteral("/api/v1/device/command/status")), body, RequestTimeout), Handler());
}

Deferred<> CardBO::sendProgress(const QString &operation, int progress)
{
    qInfo().noquote().nospace() << Tag << "Sending progress : [" << progress << "%%] " << LogText::safe(operation);
    QUrl url = createUrl(OperationStatusPath);
    // Fully encoded, so that a "+" or "&" of a status text reaches the server as it is.
    url.setQuery(QStringLiteral("progress=") + QString::number(progress) + QStringLiteral("&operation=")
                     + QString::fromLatin1(QUrl::toPercentEncoding(operation)),
                 QUrl::StrictMode);
    return request(mClient.put(url, QJsonValue(QJsonValue::Null), RequestTimeout), Handler());
}

Deferred<> CardBO::clearProgress()
{
    return request(mClient.del(createUrl(OperationStatusPath), RequestTimeout), Handler());
}

} // namespace Backend
