/*
 * Sends HTTP requests and reports each outcome through a Deferred. The public verbs go through
 * send(), which builds the request from the headers and TLS files, takes the calling thread's
 * access manager from qnam() and hands the reply to processReply(). Once the reply finishes, or
 * watchTimeout() aborts it, onFinished() settles the Deferred, or lets processRedirect() call
 * send() again for the new location. A Chain travels along these hops with the redirect count, the
 * first host and whether credentials may still be sent. Headers and TLS files are read anew for
 * each hop, so a change applies from the next request on.
 */
#include "HttpClient.h"

#include "LogText.h"
#include "Utils.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

const char Tag[] = "[HttpClient] ";

// URLs go into error texts without their password.
QString withoutPassword(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

// URLs go to the log without their password, and as LogText makes a line.
QString logged(const QUrl &url)
{
    return LogText::line(withoutPassword(url));
}

// The network layer's error text, which names the URL, without the password.
QString errorText(const QNetworkReply *reply)
{
    QString text = reply->errorString();
    if (!reply->url().password().isEmpty())
        text.replace(reply->url().toString(), withoutPassword(reply->url()));
    return text;
}

// The headers that createRequest() leaves out once a redirect has led to another host. Case is
// ignored, as HTTP header names have none. A further header that carries a credential must be
// added here, or it would go to the other host too.
bool isCredentialHeader(const QString &name)
{
    return name.compare(QLatin1String("X-API-Key"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0;
}

// Gives back the verb that send() takes, so that a redirect can repeat the request. Empty for
// other operations, which processRedirect() refuses.
QByteArray verbOf(QNetworkAccessManager::Operation operation)
{
    switch (operation) {
    case QNetworkAccessManager::GetOperation: return "GET";
    case QNetworkAccessManager::DeleteOperation: return "DELETE";
    case QNetworkAccessManager::PutOperation: return "PUT";
    case QNetworkAccessManager::PostOperation: return "POST";
    default: return QByteArray();
    }
}

} // namespace

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
{
}

HttpClient::~HttpClient()
{
    // This thread's access manager goes with the client; requests still in
    // flight are cut off from it and their results stay pending. Deleted
    // later, as this may run inside one of its replies' signals.
    if (m_managers.hasLocalData() && m_managers.localData()) {
        ThreadManager *slot = m_managers.localData();
        // The thread storage deletes what it still holds when the thread ends, so it must let go
        // of the slot before the slot is deleted here.
        m_managers.localData() = nullptr;
        if (slot->manager)
            slot->manager->deleteLater();
        // Cleared so that the slot's destructor does not delete the manager at once, ahead of the
        // deleteLater() above.
        slot->manager = nullptr;
        delete slot;
    }
}

// Other threads' managers go when their thread ends.
HttpClient::ThreadManager::~ThreadManager()
{
    // Null when the slot's manager has been handed over for later deletion; deleting null does
    // nothing.
    delete manager;
}

void HttpClient::setHeader(const QString &name, const QString &value)
{
    m_headers[name] = value;
}

// Replaces the headers and TLS files as a whole: what setHeader() or the setTLS methods stored
// before is gone unless `settings` holds it too.
void HttpClient::setSettings(const Settings &settings)
{
    m_ignoreSslErrors = settings.ignoreSslErrors;
    m_headers = settings.headers;
    m_tlsFiles = settings.tlsFiles;
}

// createSslConfig() reads the files under the names "cert", "key" and "rootCA". As soon as one is
// set, requests get a configuration built from all three.
void HttpClient::setTLSCert(const QString &path)
{
    m_tlsFiles["cert"] = path;
}

void HttpClient::setTLSKey(const QString &path)
{
    m_tlsFiles["key"] = path;
}

void HttpClient::setTLSRootCA(const QString &path)
{
    m_tlsFiles["rootCA"] = path;
}

Deferred<int, QJsonValue> HttpClient::get(const QUrl &url, int timeout)
{
    // A new chain: no redirect yet, credentials allowed, and this URL's host as the one they are
    // meant for.
    return send("GET", url, QJsonValue(), timeout, Chain{0, url.host(), true});
}

Deferred<int, QJsonValue> HttpClient::del(const QUrl &url, int timeout)
{
    return send("DELETE", url, QJsonValue(), timeout, Chain{0, url.host(), true});
}

Deferred<int, QJsonValue> HttpClient::put(const QUrl &url, const QJsonValue &data, int timeout)
{
    return send("PUT", url, data, timeout, Chain{0, url.host(), true});
}

Deferred<int, QJsonValue> HttpClient::post(const QUrl &url, const QJsonValue &data, int timeout)
{
    return send("POST", url, data, timeout, Chain{0, url.host(), true});
}

Deferred<int, QJsonValue> HttpClient::send(const QByteArray &verb, const QUrl &url, const QJsonValue &data,
                                           int timeout, const Chain &chain)
{
    // The handlers below capture copies of `result`, which relies on the copies sharing one state
    // with the object returned.
    Deferred<int, QJsonValue> result;
    qInfo().noquote().nospace() << Tag << "Performing " << verb << " request : "
                                << LogText::line(url.toDisplayString());
    const bool withBody = verb == "PUT" || verb == "POST";
    const QByteArray body = withBody ? createPayload(data) : QByteArray();
    if (verb == "PUT")
        qInfo().noquote().nospace() << Tag << "Data : " << LogText::line(Utils::debugText(data));
    else if (verb == "POST")
        qInfo().noquote().nospace() << Tag << "Data : " << LogText::line(QString::fromUtf8(body));

    // Refused with status 0 before an access manager or a reply exists, so there is nothing to
    // clean up.
    if (!url.isValid()) {
        qCritical().noquote().nospace() << Tag << "ERROR: Invalid URL : " << logged(url);
        result.reject(0, QJsonValue(QStringLiteral("Invalid URL")));
        return result;
    }

    // Built before qnam() is called, which compares the request's TLS configuration with the one
    // last used.
    const QNetworkRequest request = createRequest(url, chain.withCredentials);
    QNetworkAccessManager *manager = qnam(request);
    QNetworkReply *reply = nullptr;
    if (verb == "GET")
        reply = manager->get(request);
    else if (verb == "DELETE")
        reply = manager->deleteResource(request);
    else if (verb == "PUT")
        reply = manager->put(request, body);
    else
        reply = manager->post(request, body);

    // The payload goes along as JSON, not as bytes, because a redirect passes it to send() again.
    processReply(reply, withBody ? data : QJsonValue(), timeout, chain)
        .progress([result](int percent, QJsonValue text) { result.notify(percent, text); })
        .fail([result](int status, QJsonValue value) { result.reject(status, value); })
        .done([result](int status, QJsonValue value) { result.resolve(status, value); });
    return result;
}

QNetworkAccessManager *HttpClient::qnam(const QNetworkRequest &request)
{
    // One slot for each calling thread, as an access manager may be used only in the thread that
    // created it.
    if (!m_managers.hasLocalData() || !m_managers.localData())
        m_managers.setLocalData(new ThreadManager);
    ThreadManager *slot = m_managers.localData();

    // An access manager keeps its connections, with the TLS configuration
    // they were opened with, for later requests to the same server. When the
    // files give another configuration (a renewed certificate, a file that
    // has appeared), requests move to a fresh manager so that it applies.
    const bool tls = !m_tlsFiles.isEmpty();
    // Must come before the slot's configuration is overwritten below, or the two would always be
    // equal and a renewed certificate would go unnoticed.
    if (slot->manager && tls && request.sslConfiguration() != slot->tls) {
        retire(slot->manager);
        slot->manager = nullptr;
    }
    if (tls)
        slot->tls = request.sslConfiguration();

    if (!slot->manager) {
        qDebug().noquote().nospace() << Tag << "Creating new Network Access Manager for thread ";
        // Has no parent: the client may live in another thread, and a QObject's parent must be of
        // its own thread. The slot owns it until retire() or a destructor takes it over.
        auto *manager = new QNetworkAccessManager;
        connect(manager, &QNetworkAccessManager::sslErrors, this, &HttpClient::onSslErrors);
        connect(manager, &QNetworkAccessManager::authenticationRequired, this, &HttpClient::authRequired);
        slot->manager = manager;
    }
    return slot->manager;
}

// Lets the requests still running on a manager finish, then deletes it.
void HttpClient::retire(QNetworkAccessManager *manager)
{
    // Replies are children of their manager and would be destroyed with it, which would cut off
    // the requests still running.
    const auto replies = manager->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly);
    if (replies.isEmpty()) {
        manager->deleteLater();
        return;
    }
    // The handlers share one counter: with two replies it goes from 2 to 1 to 0, and the last one
    // destroyed deletes the manager. This relies on onFinished() deleting each reply.
    auto remaining = std::make_shared<int>(replies.size());
    for (QNetworkReply *reply : replies) {
        connect(reply, &QObject::destroyed, manager, [manager, remaining] {
            if (--*remaining == 0)
                manager->deleteLater();
        });
    }
}

// An object or array becomes compact JSON; a string is sent as it is, without quotes. A number, a
// boolean or null gives an empty body.
QByteArray HttpClient::createPayload(const QJsonValue &data)
{
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    if (data.isString())
        return data.toString().toUtf8();
    return QByteArray();
}

QNetworkRequest HttpClient::createRequest(const QUrl &url, bool withCredentials)
{
    QNetworkRequest request(url);
    for (auto it = m_headers.constBegin(); it != m_headers.constEnd(); ++it) {
        if (!withCredentials && isCredentialHeader(it.key()))
            continue;
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    }
    if (!m_tlsFiles.isEmpty())
        request.setSslConfiguration(createSslConfig());
    return request;
}

// Reads the files again for each request, which is how qnam() comes to see a replaced certificate.
QSslConfiguration HttpClient::createSslConfig()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(loadCert(m_tlsFiles["cert"]));
    config.setPrivateKey(loadPrivKey(m_tlsFiles["key"]));
    // Replaces the default list, so server certificates are verified against this root and not
    // against the system's.
    config.setCaCertificates({loadCert(m_tlsFiles["rootCA"])});
    // Asks for exactly TLS 1.2, not for 1.2 or later.
    config.setProtocol(QSsl::TlsV1_2);
    return config;
}

QSslCertificate HttpClient::loadCert(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // The failure is logged and a null certificate returned; the request is still sent with
        // it.
        qCritical().noquote().nospace() << Tag << "ERROR: Could not open file : " << LogText::line(path);
        return QSslCertificate(QByteArray(), QSsl::Pem);
    }
    return QSslCertificate(&file, QSsl::Pem);
}

QSslKey HttpClient::loadPrivKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote().nospace() << Tag << "ERROR: Could not open file : " << LogText::line(path);
        return QSslKey();
    }
    // Reads an RSA key in PEM form; no passphrase is given.
    return QSslKey(&file, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
}

Deferred<int, QJsonValue> HttpClient::processReply(QNetworkReply *reply, const QJsonValue &payload, int timeout,
                                                   const Chain &chain)
{
    Deferred<int, QJsonValue> deferred;

    connect(reply, &QNetworkReply::downloadProgress, this, [deferred](qint64 received, qint64 total) {
        // The total is -1 while the length is unknown, which shows as 0 percent. 512 bytes of 2048
        // give 25.
        const int percent = total > 0 ? int(received * 100 / total) : 0;
        const QString text = QString("Downloaded %1 / %2").arg(bytesToStr(received), bytesToStr(total));
        deferred.notify(percent, QJsonValue(text));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, payload, timeout, chain, deferred] {
        onFinished(reply, payload, timeout, chain, deferred);
    });

    // With a time-out of 0 or less no timer is set, and the wait has no limit from this class.
    if (timeout > 0)
        watchTimeout(reply, timeout);
    return deferred;
}

// The time-out counts the time this thread could take the reply. Its timer
// ticks in slices; a tick that comes late tells that the thread was away from
// its event loop (a long load, a blocking call, a machine too loaded to run
// it), and a reply that came meanwhile still waits in its queue. At the
// deadline, the time-out is moved on once by the time the thread was away
// during the wait; at the next deadline it fires whatever happened.
void HttpClient::watchTimeout(QNetworkReply *reply, int timeout)
{
    struct Wait
    {
        QElapsedTimer clock;
        qint64 deadlineMs = 0;
        qint64 dueMs = 0;    // when the next tick is due
        qint64 awayMs = 0;   // the thread away from its event loop, summed
        bool moved = false;
    };
    auto wait = std::make_shared<Wait>();
    wait->clock.start();
    wait->deadlineMs = timeout;
    // A time-out shorter than a slice is waited for in one tick.
    const int slice = qMin(timeout, TimeoutSliceMs);
    wait->dueMs = slice;

    // As a child of the reply, the timer goes with it. It is also stopped at finished(), since the
    // reply lives on until its deleteLater() is carried out.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    connect(timer, &QTimer::timeout, this, [timeout, reply, timer, wait, slice] {
        const qint64 now = wait->clock.elapsed();
        // A tick due at 1000 ms that comes at 4000 is 3000 late; if that exceeds LateTickMs, it is
        // added to the time away. Smaller delays are taken as ordinary timer jitter and not
        // summed.
        const qint64 late = now - wait->dueMs;
        if (late > LateTickMs)
            wait->awayMs += late;
        if (now >= wait->deadlineMs && !wait->moved && wait->awayMs > 0) {
            wait->moved = true;
            // At least one more slice is given, so that the event loop can deliver a reply already
            // waiting. With a time-out of 5000, a tick due at 5000 and run at 20000 gives 5000 +
            // 15000 = 20000, which is already now; the deadline becomes 20000 + slice instead.
            wait->deadlineMs = qMax(wait->deadlineMs + wait->awayMs, now + slice);
            qInfo().noquote().nospace() << Tag << "Request time-out moved on by " << wait->deadlineMs - timeout
                                        << " ms, the time this thread was away from its event loop : "
                                        << verbOf(reply->operation()) << " " << logged(reply->url());
        }
        if (now < wait->deadlineMs) {
            // The last slice is shortened so that its tick falls on the deadline.
            const qint64 next = qMin<qint64>(slice, wait->deadlineMs - now);
            wait->dueMs = now + next;
            timer->start(int(next));
            return;
        }
        qInfo().noquote().nospace() << Tag << "Request timed-out after " << now << " ms (this thread away "
                                    << wait->awayMs << " ms of it) : " << verbOf(reply->operation()) << " "
                                    << logged(reply->url());
        qCritical().noquote().nospace()
            << Tag << QString("ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout);
        // Makes the reply finish with an error, so onFinished() rejects the Deferred; rejecting it
        // here as well would settle it twice.
        reply->abort();
    });
    timer->start(slice);
}

void HttpClient::onFinished(QNetworkReply *reply, const QJsonValue &payload, int timeout, const Chain &chain,
                            const Deferred<int, QJsonValue> &deferred)
{
    qDebug().noquote().nospace() << Tag << "Received response for : " << logged(reply->url());
    // Deleted later because this runs inside the reply's own signal. The reply can still be read
    // until control returns to the event loop.
    reply->deleteLater();

    // Comes before the error and body checks: the outcome of a redirect is that of the request
    // that follows it, and this reply's body is not used.
    if (reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()) {
        processRedirect(reply, payload, timeout, chain)
            .progress([deferred](int percent, QJsonValue text) { deferred.notify(percent, text); })
            .fail([deferred](int status, QJsonValue value) { deferred.reject(status, value); })
            .done([deferred](int status, QJsonValue value) { deferred.resolve(status, value); });
        return;
    }

    // 0 when no HTTP response came, as with a refused connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString parseError;
    const QJsonValue value = parsePayload(reply->readAll(), &parseError);

    if (reply->error() != QNetworkReply::NoError) {
        // An object sent with an error status goes to the caller, who may find details in it;
        // other bodies give way to the network layer's text.
        if (value.isObject())
            deferred.reject(status, value);
        else
            deferred.reject(status, QJsonValue(errorText(reply)));
    } else if (!parseError.isEmpty()) {
        // A reply cut short, or not the JSON it claims to be.
        qWarning().noquote().nospace() << Tag << "WARN: " << parseError << " : " << logged(reply->url());
        // The status may well be 200 here, so a fail handler cannot take it for an HTTP error
        // code.
        deferred.reject(status, QJsonValue(parseError));
    } else {
        deferred.resolve(status, value);
    }
}

QJsonValue HttpClient::parsePayload(const QByteArray &body, QString *error)
{
    // The first byte decides, not the content type: a body of 42 comes back as the text "42", and
    // an empty one as empty text. `error` is written only when the parsing fails.
    if (body.startsWith('[') || body.startsWith('{')) {
        QJsonParseError result;
        const QJsonDocument document = QJsonDocument::fromJson(body, &result);
        if (result.error != QJsonParseError::NoError) {
            *error = QString("Invalid JSON in response (%1 at offset %2)").arg(result.errorString()).arg(result.offset);
            return QJsonObject();
        }
        if (document.isArray())
            return document.array();
        return document.object();
    }
    // Text up to its first zero byte.
    return QJsonValue(QString::fromUtf8(body.constData()));
}

Deferred<int, QJsonValue> HttpClient::processRedirect(QNetworkReply *reply, const QJsonValue &payload, int,
                                                      const Chain &chain)
{
    const QUrl from = reply->url();
    // A relative location is completed from the redirecting URL: "/v2/x" keeps its scheme, host
    // and port.
    const QUrl target = from.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    qWarning().noquote().nospace() << Tag << "WARN: Request was redirected to : " << logged(target);

    const QByteArray verb = verbOf(reply->operation());
    const QString scheme = target.scheme().toLower();
    QString refusal;
    // The first reason that applies is the one logged. The count starts at 0, so MaxRedirects hops
    // are followed and the next one is refused.
    if (verb.isEmpty())
        refusal = "method not repeatable";
    else if (chain.redirects >= MaxRedirects)
        refusal = QString("more than %1 redirects").arg(MaxRedirects);
    else if (scheme != "http" && scheme != "https")
        refusal = "not an HTTP location";
    else if (from.scheme().toLower() == "https" && scheme == "http")
        refusal = "from HTTPS to plain HTTP";

    if (!refusal.isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: Redirect not followed (" << refusal << ")";
        Deferred<int, QJsonValue> refused;
        // Status -1 sets a refused redirect apart from 0, which stands for an invalid URL or no
        // HTTP response.
        refused.reject(-1, QJsonValue("Cannot redirect request to : " + withoutPassword(target)));
        return refused;
    }

    // Copied with the first host and the credentials flag. Once the flag is false it stays so: a
    // chain from host A to B and back to A ends without credentials.
    Chain next = chain;
    ++next.redirects;
    // The API key and other credentials stay with the host they were meant for.
    if (target.host().compare(chain.host, Qt::CaseInsensitive) != 0)
        next.withCredentials = false;
    // Repeats the same verb and payload. Each hop waits for DefaultTimeout, not for the time-out
    // the caller gave.
    return send(verb, target, payload, DefaultTimeout, next);
}

QString HttpClient::bytesToStr(qint64 bytes)
{
    if (bytes < 0)
        return QString("%1 KB").arg("--");
    // Units are decimal, and a value must exceed a unit to be shown in it: 1500000 gives "1.5 MB",
    // exactly 1000000 gives "1000.0 KB".
    const double size = double(bytes);
    if (size / 1e9 > 1.0)
        return QString("%1 GB").arg(size / 1e9, 0, 'f', 1);
    if (size / 1e6 > 1.0)
        return QString("%1 MB").arg(size / 1e6, 0, 'f', 1);
    return QString("%1 KB").arg(size / 1e3, 0, 'f', 1);
}

void HttpClient::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    qWarning().noquote().nospace() << Tag << "SSL Error(s) occured : ";
    for (const QSslError &error : errors)
        qWarning().noquote().nospace() << Tag << " - " << error.errorString();
    // If the errors are not ignored before this slot returns, Qt breaks off the handshake and the
    // reply finishes with an error, which onFinished() passes on as a rejection.
    if (m_ignoreSslErrors) {
        qWarning().noquote().nospace()
            << Tag << "Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";
        reply->ignoreSslErrors(errors);
    }
}
