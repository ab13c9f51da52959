#pragma once

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QVariant>

class QAuthenticator;

namespace Backend {

// Request helpers shared by the service-bus and weighing-server clients.
namespace ServiceBusHttp {

// The base URL with the path appended to its own path, exactly one slash between.
QUrl underBase(QUrl base, const QString &path);

// Answers a server's challenge with the user info of the configured URL.
void answerChallenge(const QUrl &configured, QAuthenticator *authenticator);

// Logs a failed request: "ERROR: Operation failed : (status) detail", the
// detail being a text body as it stands or an object body as compact JSON.
void logFailure(const char *tag, int status, const QJsonValue &body);

} // namespace ServiceBusHttp

} // namespace Backend
