/*
 * Plays the back office over HTTP or HTTPS for clients of its device API. The listener hands new
 * sockets to accept(), which pairs them with a Connection; process() cuts whole requests out of
 * that connection's buffer, records and signals them, and sends what answerFor() picks: an answer
 * set beforehand, a refusal, or the regular reply from serve(). A silent answer parks the
 * connection until answerSilent() or a drop. Registration has to come before the other regular
 * calls, since it puts in force the API key they are checked against.
 */
#include "BackOfficeSimulator.h"

#include <QJsonDocument>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

const QString BackOfficeSimulator::ApiPrefix = QStringLiteral("/api/v1/device/");

namespace {

constexpr int MaxHeader = 64 * 1024;
// Has to stay within int, since process() casts the body length to int after checking it against
// this.
constexpr int MaxBody = 256 * 1024 * 1024;

// Clients read the status code; the phrase only has to be there.
QByteArray reasonPhrase(int status)
{
    return status < 400 ? QByteArrayLiteral("OK") : QByteArrayLiteral("Error");
}

// Acknowledges what arrived at once instead of after the delayed-ACK time, so
// that a client writing a request in pieces is not held up by its own Nagle wait.
void quickAck(QSslSocket *socket)
{
#ifdef TCP_QUICKACK
    // Linux does not keep this option set for good, so process() sets it again after each read. A
    // closed socket has descriptor -1 and is skipped.
    const int one = 1;
    if (socket->socketDescriptor() >= 0)
        ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    Q_UNUSED(socket)
#endif
}

} // namespace

// Overrides QTcpServer's hook so that connections arrive as QSslSocket, which serves plain HTTP as
// well as TLS. The sockets belong to the simulator and bypass the server's queue of pending
// connections.
class BackOfficeSimulator::Listener : public QTcpServer
{
public:
    explicit Listener(BackOfficeSimulator *owner)
        : QTcpServer(owner)
        , mOwner(owner)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(mOwner);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        mOwner->accept(socket);
    }

private:
    BackOfficeSimulator *mOwner;
};

// Made in accept() and deleted by the disconnected handler set there or by close(). The buffer
// holds bytes received but not yet cut into requests, which can be part of one request or several.
struct BackOfficeSimulator::Connection
{
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool waiting = false; // a silent answer: nothing more is read
};

QByteArray BackOfficeSimulator::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

QJsonObject BackOfficeSimulator::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

BackOfficeSimulator::BackOfficeSimulator(QObject *parent)
    : QObject(parent)
    , mListener(new Listener(this))
{
    qRegisterMetaType<BackOfficeSimulator::Request>();
}

BackOfficeSimulator::~BackOfficeSimulator()
{
    close();
}

// Takes effect for connections accepted from now on; it also makes url() say https and answerFor()
// ask for a client certificate.
void BackOfficeSimulator::setTls(const QSslConfiguration &configuration)
{
    mTls = true;
    mTlsConfiguration = configuration;
}

bool BackOfficeSimulator::listen(quint16 port, const QHostAddress &address)
{
    return mListener->listen(address, port);
}

void BackOfficeSimulator::close()
{
    mListener->close();
    for (Connection *connection : qAsConst(mConnections)) {
        if (connection->socket) {
            // The disconnected handler would remove and delete the connection during this loop, so
            // it is cut off before abort() can fire it, and the loop deletes the connection
            // itself.
            connection->socket->disconnect(this);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
        delete connection;
    }
    mConnections.clear();
}

quint16 BackOfficeSimulator::port() const
{
    return mListener->serverPort();
}

QUrl BackOfficeSimulator::url() const
{
    QUrl url;
    url.setScheme(mTls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(mListener->serverAddress().toString());
    url.setPort(port());
    return url;
}

// The key given here is handed out by the next register call that serve() handles and is checked
// only from then on; until then an earlier key stays in force.
void BackOfficeSimulator::setRegistration(const QString &deviceId, const QString &apiKey)
{
    mDeviceId = deviceId;
    mIssuedKey = apiKey;
}

void BackOfficeSimulator::setBlacklist(const QString &version, const QJsonArray &added, const QJsonArray &removed)
{
    mBlacklistVersion = version;
    mBlacklistAdded = added;
    mBlacklistRemoved = removed;
}

void BackOfficeSimulator::setSoftware(const QString &version, const QString &url, const QString &md5)
{
    mSoftwareVersion = version;
    mSoftwareUrl = url;
    mSoftwareMd5 = md5;
}

void BackOfficeSimulator::setConfig(const QDateTime &updatedAt, const QJsonArray &items)
{
    mConfigUpdatedAt = updatedAt;
    mConfig = items;
}

// An undefined value leaves its field out of the updateData reply; a JSON null is sent as null.
void BackOfficeSimulator::setReferenceData(const QJsonValue &customs, const QJsonValue &locations)
{
    mCustoms = customs;
    mLocations = locations;
}

void BackOfficeSimulator::addCommand(const QString &id, const QString &command)
{
    mCommands.append(QJsonObject{ { QStringLiteral("id"), id }, { QStringLiteral("command"), command } });
}

// The path is the full request path without the query, ApiPrefix included. The answer stays until
// it is replaced or cleared.
void BackOfficeSimulator::setAnswer(const QString &path, const Answer &answer)
{
    mStanding.insert(path, answer);
}

// Each queued answer serves one request, in the order added, and comes before the standing answer
// for the path. With 500 queued and 200 standing, two requests get 500 and then 200.
void BackOfficeSimulator::queueAnswer(const QString &path, const Answer &answer)
{
    mQueued[path].append(answer);
}

void BackOfficeSimulator::clearAnswers()
{
    mStanding.clear();
    mQueued.clear();
}

BackOfficeSimulator::Answer BackOfficeSimulator::status(int code, const QJsonValue &body)
{
    Answer answer;
    answer.status = code;
    answer.body = body;
    return answer;
}

BackOfficeSimulator::Answer BackOfficeSimulator::silence()
{
    Answer answer;
    answer.silent = true;
    return answer;
}

BackOfficeSimulator::Answer BackOfficeSimulator::invalidJson(int code)
{
    Answer answer;
    answer.status = code;
    answer.invalidJson = true;
    return answer;
}

BackOfficeSimulator::Answer BackOfficeSimulator::redirect(int code, const QByteArray &location)
{
    Answer answer;
    answer.status = code;
    answer.headers << qMakePair(QByteArrayLiteral("Location"), location);
    return answer;
}

void BackOfficeSimulator::dropConnections()
{
    // abort() runs the disconnected handler, which edits mConnections and deletes the connection,
    // so the loop walks a copy.
    const QList<Connection *> open = mConnections;
    for (Connection *connection : open) {
        if (connection->socket)
            connection->socket->abort();
    }
}

void BackOfficeSimulator::dropSilent()
{
    for (Connection *connection : qAsConst(mConnections)) {
        if (connection->waiting && connection->socket)
            connection->socket->abort();
    }
}

// Gives each parked connection its late answer, then calls process() because further requests may
// already lie in the buffer and no new readyRead would come for them.
void BackOfficeSimulator::answerSilent(const Answer &answer)
{
    const QList<Connection *> waiting = mConnections;
    for (Connection *connection : waiting) {
        if (!connection->waiting || !connection->socket)
            continue;
        connection->waiting = false;
        send(connection->socket, answer);
        process(connection);
    }
}

QList<BackOfficeSimulator::Request> BackOfficeSimulator::requests(const QString &path) const
{
    QList<Request> list;
    for (const Request &request : mRequests) {
        if (request.path == path)
            list << request;
    }
    return list;
}

void BackOfficeSimulator::accept(QSslSocket *socket)
{
    // Answers go out at once, not held back until the previous one is acknowledged.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto *connection = new Connection;
    connection->socket = socket;
    mConnections << connection;

    connect(socket, &QSslSocket::readyRead, this, [this, connection]() { process(connection); });
    connect(socket, &QSslSocket::disconnected, this, [this, connection]() {
        mConnections.removeOne(connection);
        if (connection->socket)
            connection->socket->deleteLater();
        delete connection;
    });
    if (mTls) {
        // A failed handshake (no client certificate) just ends the connection.
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
                [socket](const QList<QSslError> &) { socket->abort(); });
        socket->setSslConfiguration(mTlsConfiguration);
        socket->startServerEncryption();
    }
}

// Runs on readyRead and from answerSilent(). It loops because one read can bring several requests;
// a partial one stays in the buffer until more bytes arrive. While the connection waits, new bytes
// are still collected but not parsed.
void BackOfficeSimulator::process(Connection *connection)
{
    QSslSocket *socket = connection->socket;
    if (!socket)
        return;
    connection->buffer += socket->readAll();
    quickAck(socket);
    while (!connection->waiting) {
        const int headerEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (connection->buffer.size() > MaxHeader)
                socket->abort();
            return;
        }
        const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        // For "/a?b=1" the path is "/a" and the query "b=1"; percent-encoding is left as it came.
        const int q = target.indexOf('?');
        request.path = QString::fromUtf8(q < 0 ? target : target.left(q));
        request.query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers << qMakePair(name, value);
            // Without this header, or with a value that is not a number, the length is 0 and the
            // request has no body.
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        if (length < 0 || length > MaxBody) {
            socket->abort();
            return;
        }
        // The 4 is the blank-line separator. With headerEnd 40 and a length of 10, the request is
        // complete at 54 bytes: the body starts at 44, and 54 bytes leave the buffer.
        if (connection->buffer.size() < headerEnd + 4 + length)
            return;
        request.body = connection->buffer.mid(headerEnd + 4, int(length));
        connection->buffer.remove(0, headerEnd + 4 + int(length));
        request.clientCertificate = !socket->peerCertificate().isNull();

        // Recorded before an answer is chosen, so refused and silent requests show up in
        // requests() too, and a slot connected directly to the signal can still set the answer for
        // this very request.
        mRequests << request;
        emit requestReceived(request);
        if (!connection->socket)
            return;
        const Answer answer = answerFor(request);
        if (answer.silent) {
            connection->waiting = true;
            return;
        }
        send(socket, answer);
    }
}

// The order decides: the certificate check comes before anything set beforehand, while set answers
// come before the disabled and API key checks, so a test can script a reply for a client that has
// not registered.
BackOfficeSimulator::Answer BackOfficeSimulator::answerFor(const Request &request)
{
    if (mTls && !request.clientCertificate)
        return status(403, QJsonObject{ { QStringLiteral("errorCode"), QStringLiteral("CLIENT_CERTIFICATE_REQUIRED") } });
    QList<Answer> &queued = mQueued[request.path];
    if (!queued.isEmpty())
        return queued.takeFirst();
    if (mStanding.contains(request.path))
        return mStanding.value(request.path);
    if (mDisabled)
        return status(403, QJsonObject{ { QStringLiteral("errorCode"), QStringLiteral("DEVICE_DISABLED") } });
    // Registration is exempt, as it is what sets mApiKey; while that is empty, other requests
    // reaching this point get 401.
    const bool registering = request.path == ApiPrefix + QLatin1String("register");
    if (!registering && (mApiKey.isEmpty() || request.header("X-API-Key") != mApiKey.toUtf8()))
        return status(401, QJsonObject{ { QStringLiteral("errorCode"), QStringLiteral("INVALID_API_KEY") } });
    return serve(request);
}

BackOfficeSimulator::Answer BackOfficeSimulator::serve(const Request &request)
{
    const QString name = request.path.startsWith(ApiPrefix) ? request.path.mid(ApiPrefix.size()) : QString();
    const QJsonObject body = request.json();

    if (name == QLatin1String("register") && request.method == "POST") {
        mApiKey = mIssuedKey;
        return status(201, QJsonObject{ { QStringLiteral("id"), mDeviceId }, { QStringLiteral("apiKey"), mIssuedKey } });
    }
    if (name == QLatin1String("heartbeat") && request.method == "POST") {
        QJsonObject answer{
            { QStringLiteral("blacklistVersion"), mBlacklistVersion },
            { QStringLiteral("softwareVersion"), mSoftwareVersion },
            { QStringLiteral("softwareUrl"), mSoftwareUrl },
            { QStringLiteral("softwareMd5"), mSoftwareMd5 },
            { QStringLiteral("commands"), mCommands },
        };
        if (mConfigUpdatedAt.isValid()) {
            answer.insert(QStringLiteral("configUpdatedAt"), mConfigUpdatedAt.toUTC().toString(Qt::ISODate));
            answer.insert(QStringLiteral("config"), mConfig);
        }
        // Commands go out once. A heartbeat met by a set answer does not get here and leaves them
        // for the next one.
        mCommands = QJsonArray();
        return status(200, answer);
    }
    if (name == QLatin1String("updateData") && request.method == "GET") {
        QJsonObject answer;
        if (!mCustoms.isUndefined())
            answer.insert(QStringLiteral("customs"), mCustoms);
        if (!mLocations.isUndefined())
            answer.insert(QStringLiteral("locations"), mLocations);
        return status(200, answer);
    }
    if (name == QLatin1String("blacklist") && request.method == "GET")
        return status(200, QJsonObject{ { QStringLiteral("version"), mBlacklistVersion },
                                        { QStringLiteral("added"), mBlacklistAdded },
                                        { QStringLiteral("removed"), mBlacklistRemoved } });
    if (name == QLatin1String("command/status") && request.method == "POST") {
        mCommandResults << body;
        return status(200, QJsonObject());
    }
    if (name == QLatin1String("operation/status") && (request.method == "PUT" || request.method == "DELETE"))
        return status(200, QJsonObject());
    if (name == QLatin1String("transaction") && request.method == "POST") {
        const QString uid = body.value(QStringLiteral("transactionUid")).toString();
        if (uid.isEmpty())
            return status(400, QJsonObject{ { QStringLiteral("errorCode"), QStringLiteral("INVALID_TRANSACTION") } });
        // A repeated uid keeps the first body: two posts give 201 and then 200, with
        // mTransactionPosts at 2 and one stored record.
        ++mTransactionPosts[uid];
        if (mTransactions.contains(uid)) // already taken: not a new record
            return status(200, QJsonObject{ { QStringLiteral("transactionUid"), uid } });
        mTransactions.insert(uid, body);
        return status(201, QJsonObject{ { QStringLiteral("transactionUid"), uid } });
    }
    // Also reached by a known name with the wrong method, and by a path outside ApiPrefix, whose
    // name is empty.
    return status(404, QJsonObject{ { QStringLiteral("errorCode"), QStringLiteral("NOT_FOUND") } });
}

void BackOfficeSimulator::send(QSslSocket *socket, const Answer &answer)
{
    // Numbers, booleans, null and undefined values leave the body empty; a string goes out as it
    // stands, not as quoted JSON.
    QByteArray body;
    // Cut-off JSON whose Content-Length still matches, so the transfer succeeds and only parsing
    // fails.
    if (answer.invalidJson)
        body = "{\"truncated\": [1, 2";
    else if (answer.body.isObject())
        body = QJsonDocument(answer.body.toObject()).toJson(QJsonDocument::Compact);
    else if (answer.body.isArray())
        body = QJsonDocument(answer.body.toArray()).toJson(QJsonDocument::Compact);
    else if (answer.body.isString())
        body = answer.body.toString().toUtf8();
    if (answer.status == 204)
        body.clear();

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    if (!body.isEmpty())
        head += "Content-Type: application/json\r\n";
    for (const auto &header : answer.headers)
        head += header.first + ": " + header.second + "\r\n";
    // The connection stays open, so the length is what tells the client where the body ends.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    socket->write(head + body);
}
