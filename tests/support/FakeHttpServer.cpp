/*
 * Parses HTTP/1.1 requests out of the bytes each socket delivers and answers them from a script,
 * all through Qt signals and timers. The listener turns a new descriptor into a socket and passes
 * it to accept(), at once for plain TCP and after the handshake for TLS. From there incoming data
 * gathers in a per-connection buffer, and process() cuts whole requests from it, records and
 * announces them, asks answerFor() for the reply and lets send() write it. Replies that are late
 * or never come mark the connection busy, which holds back the requests behind them.
 */
#include "FakeHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

// Accepts plain or TLS sockets and hands them to the fake.
class FakeHttpServer::Listener : public QTcpServer
{
public:
    explicit Listener(FakeHttpServer *owner)
        : QTcpServer(owner)
        , m_owner(owner)
    {
    }

protected:
    // Takes the place of QTcpServer's own version, which would queue the socket for
    // nextPendingConnection(). The sockets become children of the listener.
    void incomingConnection(qintptr fd) override
    {
        if (!m_owner->m_tls) {
            auto *socket = new QTcpSocket(this);
            socket->setSocketDescriptor(fd);
            m_owner->accept(socket);
            return;
        }
        auto *socket = new QSslSocket(this);
        socket->setSslConfiguration(m_owner->m_tlsConfiguration);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            return;
        }
        // accept() waits for encrypted, so a client that fails the handshake is neither counted
        // nor read from.
        connect(socket, &QSslSocket::encrypted, m_owner, [this, socket] { m_owner->accept(socket); });
        // A refused handshake closes the socket; it removes itself.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    FakeHttpServer *m_owner;
};

// Parsing state of one accepted socket, kept between readyRead signals because a request can
// arrive in several parts.
struct FakeHttpServer::Connection
{
    QTcpSocket *socket = nullptr;
    // Bytes received but not yet consumed: part of a request, or several requests in a row.
    QByteArray buffer;
    bool busy = false; // an answer is pending (delayed or never coming)
};

namespace {

using Header = QPair<QByteArray, QByteArray>;

// A status without a case here gets the placeholder "Status"; HTTP clients go by the number, not
// the phrase.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// --- Request ---------------------------------------------------------------

QByteArray FakeHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

// Tells a missing header from one sent with an empty value; header() returns an empty array for
// both.
bool FakeHttpServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// --- Reply -----------------------------------------------------------------

FakeHttpServer::Reply FakeHttpServer::Reply::json(int status, const QJsonValue &value)
{
    Reply r;
    r.status = status;
    r.headers.append(Header("Content-Type", "application/json"));
    // Only objects and arrays are serialized as JSON documents. Other values go out as bare text:
    // the string abc is sent as those three letters, without quotes.
    if (value.isObject())
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        r.body = value.toVariant().toString().toUtf8();
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::text(int status, const QByteArray &body,
                                                  const QByteArray &contentType)
{
    Reply r;
    r.status = status;
    r.headers.append(Header("Content-Type", contentType));
    r.body = body;
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::redirect(int status, const QByteArray &location)
{
    Reply r;
    r.status = status;
    r.headers.append(Header("Location", location));
    return r;
}

// Only sets a flag; process() reads it and leaves the connection busy without writing anything.
FakeHttpServer::Reply FakeHttpServer::Reply::silence()
{
    Reply r;
    r.silent = true;
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::drop()
{
    Reply r;
    r.disconnect = true;
    return r;
}

// Appends without looking for the same name, so a Content-Type added to a text() reply is sent as
// a second line. Called on a temporary, the returned reference is good only within that statement;
// on() and once() copy the reply.
FakeHttpServer::Reply &FakeHttpServer::Reply::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append(Header(name, value));
    return *this;
}

FakeHttpServer::Reply &FakeHttpServer::Reply::inPieces(int count, int intervalMs)
{
    pieces = count;
    pieceIntervalMs = intervalMs;
    return *this;
}

FakeHttpServer::Reply &FakeHttpServer::Reply::withDelay(int ms)
{
    delayMs = ms;
    return *this;
}

// --- Server ----------------------------------------------------------------

FakeHttpServer::FakeHttpServer(QObject *parent)
    : QObject(parent)
    , m_listener(new Listener(this))
{
    // Lets the request travel as a signal argument through queued connections and QSignalSpy.
    qRegisterMetaType<FakeHttpServer::Request>();
    m_fallback.status = 404;
}

// The listener is a child of the server and the sockets are children of the listener, so they are
// destroyed along with it.
FakeHttpServer::~FakeHttpServer() = default;

// Both fields are read anew for each incoming connection, and url() takes its scheme from m_tls.
void FakeHttpServer::setTls(const QSslConfiguration &configuration)
{
    m_tls = true;
    m_tlsConfiguration = configuration;
}

void FakeHttpServer::setBasicAuth(const QString &user, const QString &password)
{
    // Built once in the form the client sends, so that answerFor() needs only a comparison: user u
    // with password p gives "Basic dTpw".
    m_expectedAuth = "Basic " + (user + ':' + password).toUtf8().toBase64();
}

void FakeHttpServer::on(const QByteArray &method, const QString &path, const Reply &reply)
{
    // Wraps the fixed reply in a handler that ignores the request, so answerFor() has one kind of
    // route to call. A later on() for the same method and path replaces this one.
    m_routes[{method, path}] = [reply](const Request &) { return reply; };
}

void FakeHttpServer::on(const QByteArray &method, const QString &path, const Handler &handler)
{
    m_routes[{method, path}] = handler;
}

void FakeHttpServer::once(const QByteArray &method, const QString &path, const Reply &reply)
{
    m_once[{method, path}].append(reply);
}

void FakeHttpServer::setFallback(const Reply &reply)
{
    m_fallback = reply;
}

bool FakeHttpServer::listen(quint16 port, const QHostAddress &address)
{
    return m_listener->listen(address, port);
}

void FakeHttpServer::close()
{
    // Only stops listening. Sockets already accepted stay open and are still answered.
    m_listener->close();
}

quint16 FakeHttpServer::port() const
{
    return m_listener->serverPort();
}

QUrl FakeHttpServer::url(const QString &path) const
{
    // Needs a listening server, since address and port come from the listener. The path is filled
    // in last, so that a "%20" in it is not taken for a place marker.
    return QUrl(QString("%1://%2:%3%4")
                    .arg(m_tls ? "https" : "http", m_listener->serverAddress().toString())
                    .arg(port())
                    .arg(path));
}

void FakeHttpServer::accept(QTcpSocket *socket)
{
    ++m_connections;
    // The readyRead lambda shares ownership, so the state lives as long as the socket keeps that
    // connection. process() can therefore work with a plain pointer.
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
        connection->buffer.append(connection->socket->readAll());
        process(connection.get());
    });
    // TLS sockets already got this connection in incomingConnection().
    if (!m_tls)
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // TLS data may already be waiting when the handshake completes.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, [this, connection] {
            // If readyRead came first, readAll() returns nothing here and process() merely looks
            // at the buffer again.
            connection->buffer.append(connection->socket->readAll());
            process(connection.get());
        });
}

// Handles as many complete requests as the buffer holds. An incomplete one stays there untouched
// and is parsed again from its start when more data arrives.
void FakeHttpServer::process(Connection *connection)
{
    QTcpSocket *socket = connection->socket;
    while (!connection->busy) {
        QByteArray &buffer = connection->buffer;
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. "GET /a?x=1 HTTP/1.1" then yields the method GET, the path /a and the query
        // x=1.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');

        Request request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const int q = target.indexOf('?');
        request.path = QString::fromUtf8(q < 0 ? target : target.left(q));
        request.query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
        request.peer = socket->peerAddress();
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            request.peerCertificate = ssl->peerCertificate();
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            // Skips lines that have no colon or no name before it.
            if (colon > 0)
                request.headers.append(Header(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }

        if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
            // The end of a chunked body is not looked for, so the rest of the buffer cannot be
            // split into requests. It is dropped and the connection closes after the 501.
            buffer.clear();
            m_requests.append(request);
            emit requestReceived(request);
            send(socket, Reply::text(501, "chunked bodies are not supported"), true);
            return;
        }
        // A missing Content-Length converts to 0, meaning no body. With the blank line found at
        // offset 40 and a length of 5, the request is complete at 40 + 4 + 5 = 49 bytes; whatever
        // follows belongs to the next one.
        const int length = request.header("Content-Length").toInt();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);

        m_requests.append(request);
        // A slot connected to the signal may destroy the socket; the guard then turns null and
        // nothing below may touch it.
        const QPointer<QTcpSocket> guard(socket);
        emit requestReceived(request);
        if (!guard)
            return;

        const Reply reply = answerFor(request);
        const bool close = request.header("Connection").toLower() == "close";
        if (reply.disconnect) {
            socket->abort();
            return;
        }
        if (reply.silent) {
            // Nothing resets this flag for a silent reply, so later requests on the connection
            // pile up in the buffer unrecorded.
            connection->busy = true;
            return;
        }
        if (reply.delayMs > 0) {
            connection->busy = true;
            // The socket is the timer's context, so the answer is dropped if the socket is
            // destroyed first. Once it is sent, process() is called again for requests that
            // arrived during the delay, as no new readyRead would announce them.
            QTimer::singleShot(reply.delayMs, socket, [this, connection, reply, close] {
                send(connection->socket, reply, close);
                connection->busy = false;
                if (!close)
                    process(connection);
            });
            return;
        }
        send(socket, reply, close);
        if (close)
            return;
    }
}

// Credentials are checked first, so a 401 does not use up a one-shot reply. With one once() of 503
// and an on() of 200, the first request gets 503 and the later ones 200.
FakeHttpServer::Reply FakeHttpServer::answerFor(const Request &request)
{
    if (!m_expectedAuth.isEmpty() && request.header("Authorization") != m_expectedAuth)
        return Reply::text(401, "authentication required")
            .withHeader("WWW-Authenticate", "Basic realm=\"fake\"");
    const QPair<QByteArray, QString> key{request.method, request.path};
    auto once = m_once.find(key);
    if (once != m_once.end() && !once->isEmpty())
        return once->takeFirst();
    auto route = m_routes.constFind(key);
    if (route != m_routes.constEnd())
        return (*route)(request);
    return m_fallback;
}

void FakeHttpServer::send(QTcpSocket *socket, const Reply &reply, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    // HTTP gives these statuses no body, so reply.body is ignored. Other replies carry a length
    // even when it is 0, which tells a client on a kept-alive connection where the answer ends.
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (!bodyless)
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (bodyless || reply.pieces <= 1) {
        if (!bodyless)
            out += reply.body;
        socket->write(out);
        // Closes only after the pending bytes are written, unlike abort().
        if (close)
            socket->disconnectFromHost();
        return;
    }
    // The reader sees the body arrive over time, as from a slow peer.
    socket->write(out);
    // Rounds up so that the pieces cover the whole body: 10 bytes in 3 pieces gives a size of 4,
    // hence 4, 4 and 2. With more pieces than bytes the last ones are empty, but the final one
    // still closes the connection when asked to.
    const int size = (reply.body.size() + reply.pieces - 1) / reply.pieces;
    for (int i = 0; i < reply.pieces; ++i) {
        const QByteArray piece = reply.body.mid(i * size, size);
        const bool last = i == reply.pieces - 1;
        QTimer::singleShot(reply.pieceIntervalMs * i, socket, [socket, piece, last, close]() {
            socket->write(piece);
            if (last && close)
                socket->disconnectFromHost();
        });
    }
}
