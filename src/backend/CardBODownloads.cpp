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

// Turns a JSON list into records for setCustoms and setLocations. An element that is not an object
// reads as an empty one and still gives a record, with id 0 and an empty name.
QList<Database::DataRecord> parseData(const QJsonArray &array)
{
    QList<Database::DataRecord> list;
    for (const QJsonValue &element : array) {
        const QJsonObject item = element.toObject();
        const QJsonValue id = item.value(QStringLiteral("id"));
        const double number = id.toDouble();
        Database::DataRecord record;
        // An id must be a whole JSON number: 12 stays 12, while 12.5 is cut to 12, no longer
        // equals the original and becomes 0. The text "7" also becomes 0, because it is not a JSON
        // number.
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

// Each list is handled on its own. A key that is missing or not an array leaves its table alone,
// whereas an empty array still reaches the database and raises its change signal without writing a
// row.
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

// A version announced while another download runs is remembered and fetched
// once that one has ended: one download at a time.
void CardBO::announceBlacklist(const QString &version)
{
    // Recorded before the checks below, because finishBlacklist compares this value with the
    // version it has just ended and starts the next download from it.
    mBlacklistAnnounced = version;
    mBlacklistShared->set(version);
    if (version == blacklistVer())
        return;
    qWarning().noquote().nospace() << Tag << "WARN: New blacklist version available : " << LogText::line(version) << " ";
    if (mBlacklistBusy) {
        // A repeat of the version being fetched is dropped without a message; a different one is
        // logged here and picked up by finishBlacklist.
        if (version != mBlacklistVersion)
            qInfo().noquote().nospace() << Tag << "Blacklist download under way (version=" << LogText::line(mBlacklistVersion)
                                        << "), version " << LogText::line(version) << " follows it";
        return;
    }
    updateBlacklist(version);
}

// Received, read and written on a thread of its own (BlacklistDownload); the
// version is stored with the last uids, in their database transaction, and
// only when it is still the last one announced.
Deferred<> CardBO::updateBlacklist(const QString &version)
{
    Deferred<> result;
    // A call during a running download gets a deferred that is already rejected, and the running
    // download is left untouched.
    if (mBlacklistBusy) {
        qWarning().noquote().nospace() << Tag << "WARN: Blacklist download under way, another one not started";
        result.reject();
        return result;
    }
    QUrl url = createUrl(QStringLiteral("/api/v1/device/blacklist"));
    if (!version.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("after"), version);
        url.setQuery(query);
    }
    // Set before the download object exists, so that an announcement from here on is only
    // remembered. finishBlacklist clears both members again.
    mBlacklistBusy = true;
    mBlacklistVersion = version;
    const QPointer<CardBO> self(this);
    // Runs with the outcome of the download. The tests go from failed request to wrong kind of
    // answer to failed write, and each path after the first guard ends in finishBlacklist; a path
    // without it would leave mBlacklistBusy set and block later downloads.
    const auto done = [self, version, result](const BlacklistDownload::Outcome &outcome) {
        // The object may be gone or closing by now, so the caller is told of a failure and no
        // member is used.
        if (!self || self->mClosing) {
            result.reject();
            return;
        }
        if (!outcome.ok) {
            self->handleErrorResponse(outcome.status, outcome.failure);
            self->finishBlacklist(version, false, result);
            return;
        }
        qInfo().noquote().nospace() << Tag << "Update Blacklist response received : status=" << outcome.status;
        if (!outcome.logText.isEmpty())
            qInfo().noquote().nospace() << Tag << LogText::line(outcome.logText);
        if (!outcome.update) {
            // A page of text or a JSON array is no blacklist, even with a success status.
            qCritical().noquote().nospace() << Tag << "ERROR: Blacklist answer is not a JSON object : status="
                                            << outcome.status;
            self->finishBlacklist(version, false, result);
            return;
        }
        if (!outcome.written) {
            qCritical().noquote().nospace() << Tag << "ERROR: Blacklist could not be stored";
            self->finishBlacklist(version, false, result);
            return;
        }
        qInfo().noquote().nospace() << Tag << "Blacklist applied (version=" << LogText::line(version) << ") : "
                                    << outcome.newlyListed << " added, " << outcome.alreadyListed
                                    << " already listed, " << outcome.unlisted << " removed";
        // The write itself announces nothing, so listeners for "blacklistVer" are told here, and
        // only when the stored version really changed.
        if (outcome.versionStored)
            self->mDatabase->blacklistVersionStored(version);
        self->finishBlacklist(version, true, result);
    };
    mBlacklistDownload = new BlacklistDownload(mClient.settings(), url, RequestTimeout, mDatabase, version,
                                               mBlacklistShared, done, this);
    return result;
}

void CardBO::finishBlacklist(const QString &version, bool ok, const Deferred<> &result)
{
    // Cleared before the result is settled, since a handler of the result may start a download
    // itself. That is also why the busy flag is tested again below.
    mBlacklistBusy = false;
    mBlacklistVersion.clear();
    if (ok)
        result.resolve();
    else
        result.reject();
    // Another version announced meanwhile is fetched now.
    const QString next = mBlacklistAnnounced;
    // If "6" was announced while "5" was running, "6" differs from both the ended and the stored
    // version and is fetched. If "5" failed and is still the last one announced, next equals
    // version and it is not tried again from here.
    if (!mClosing && !mBlacklistBusy && !next.isEmpty() && next != version && next != blacklistVer()) {
        qInfo().noquote().nospace() << Tag << "Downloading blacklist version announced meanwhile : " << LogText::line(next);
        updateBlacklist(next);
    }
}

void CardBO::applyConfig(const QJsonArray &items)
{
    // One change for the whole array: one write, and one rebuild for each
    // reader however many of its keys the array names.
    QList<QPair<QString, QVariant>> values;
    for (const QJsonValue &element : items) {
        const QJsonObject item = element.toObject();
        const QJsonValue value = item.value(QStringLiteral("value"));
        // A JSON null is passed on as an invalid QVariant, because toVariant would make a valid
        // variant holding a null pointer of it.
        values.append({ item.value(QStringLiteral("name")).toString(), value.isNull() ? QVariant() : value.toVariant() });
    }
    mConfig.setMany(values);
}

void CardBO::sendCommandResult(const QString &id, const QString &command, bool result, const QString &error)
{
    qInfo().noquote().nospace() << Tag
                                << LogText::line(QStringLiteral("Sending command status : id=%1 command=%2, result=%3, error=%4")
                                                     .arg(id, command, result ? "OK" : "FAILED", error));
    QDateTime now = QDateTime::currentDateTime();
    // Pins the local time to its current UTC offset, so that the ISO text carries it, as in
    // "+02:00". A plain local time would be written without an offset.
    now.setOffsetFromUtc(now.offsetFromUtc());
    const QJsonObject body{
        { QStringLiteral("id"), id },
        { QStringLiteral("command"), command },
        { QStringLiteral("result"), result },
        { QStringLiteral("error"), error },
        { QStringLiteral("executedAt"), now.toString(Qt::ISODate) },
    };
    // The returned deferred is dropped, so nothing here waits for the answer or sends the result
    // again.
    request(mClient.post(createUrl(QStringLiteral("/api/v1/device/command/status")), body, RequestTimeout), Handler());
}

// Both values travel in the query and the body is a JSON null. An operation "A & B" is encoded as
// "A%20%26%20B", and StrictMode makes QUrl take that text as already encoded instead of mending
// it.
Deferred<> CardBO::sendProgress(const QString &operation, int progress)
{
    qInfo().noquote().nospace() << Tag << "Sending progress : [" << progress << "%%] " << LogText::line(operation);
    QUrl url = createUrl(OperationStatusPath);
    // Fully encoded, so that a "+" or "&" of a status text reaches the server as it is.
    url.setQuery(QStringLiteral("progress=") + QString::number(progress) + QStringLiteral("&operation=")
                     + QString::fromLatin1(QUrl::toPercentEncoding(operation)),
                 QUrl::StrictMode);
    return request(mClient.put(url, QJsonValue(QJsonValue::Null), RequestTimeout), Handler());
}

// Deletes at the same path that sendProgress puts to, so the two must keep sharing
// OperationStatusPath.
Deferred<> CardBO::clearProgress()
{
    return request(mClient.del(createUrl(OperationStatusPath), RequestTimeout), Handler());
}

} // namespace Backend
