/*
 * Joins request paths to a base URL, answers authentication challenges and logs failed requests,
 * as free functions that keep no state between calls.
 */
#include "ServiceBusHttp.h"

#include "LogText.h"

#include <QAuthenticator>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace Backend {
namespace ServiceBusHttp {

QUrl underBase(QUrl base, const QString &path)
{
    // Taken decoded and set back decoded, so escapes are not encoded twice. Base path "/srv/" and
    // path "api/x" give "/srv/api/x".
    QString joined = base.path(QUrl::FullyDecoded);
    if (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    joined += path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    base.setPath(joined, QUrl::DecodedMode);
    return base;
}

void answerChallenge(const QUrl &configured, QAuthenticator *authenticator)
{
    authenticator->setUser(configured.userName(QUrl::FullyDecoded));
    authenticator->setPassword(configured.password(QUrl::FullyDecoded));
}

void logFailure(const char *tag, int status, const QJsonValue &body)
{
    const QString detail = body.isString()
        ? body.toString()
        : QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    // The detail is filled in last, so a "%1" inside it stays as it is.
    qCritical().noquote().nospace()
        << tag << LogText::line(QString("ERROR: Operation failed : (%1) %2").arg(status).arg(detail));
}

} // namespace ServiceBusHttp
} // namespace Backend
