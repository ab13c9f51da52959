/*
 * Runs a small HTTP server on Qt sockets. The listener wraps an incoming connection in a plain or
 * TLS socket and passes it to accept(), which collects bytes until the parser reports a complete
 * request. That request is announced by signal and given to the handler, whose answer goes to
 * write() directly or through a timer. Everything is driven by socket and timer events, so the
 * owner's thread needs a running event loop.
 */
#include "ServiceBusHttpPeer.h"

#include "HttpRequestParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <memory>

namespace sim {

namespace {

// Hands plain sockets over at once, TLS sockets once their handshake is done.
class Listener : public QTcpServer
{
public:
    using Accept = std::function<void(QTcpSocket *)>;

    // Keeps pointers instead of copies, so a later setTls() takes effect on new connections; both
    // targets must outlive the listener's use of them.
    Listener(const bool *tls, const QSslConfiguration *configuration, Accept accept, QObject *parent)
        : QTcpServer(parent)
        , m_tls(tls)
        , m_configuration(configuration)
        , m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = *m_tls ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The listener is the parent, but a socket goes as soon as its connection ends, so
        // finished ones don't pile up until the server is destroyed.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto *ssl = qobject_cast<QSslSocket *>(socket);
        if (!ssl) {
            m_accept(socket);
            return;
        }
        ssl->setSslConfiguration(*m_configuration);
        // If the handshake fails, encrypted is not emitted and the socket never reaches accept().
        connect(ssl, &QSslSocket::encrypted, this, [this, ssl] { m_accept(ssl); });
        ssl->startServerEncryption();
    }

private:
    const bool *m_tls;
    const QSslConfiguration *m_configuration;
    Accept m_accept;
};

// Picks the phrase by the hundreds digit, with own texts for 401 and 404: 403 gives "Bad Request",
// 500 "Server Error" and 302 "Status".
QByteArray reason(int status)
{
    switch (status / 100) {
    case 2: return "OK";
    case 4: return status == 401 ? "Unauthorized" : status == 404 ? "Not Found" : "Bad Request";
    case 5: return "Server Error";
    default: return "Status";
    }
}

} // namespace

QByteArray ServiceBusHttpPeer::Request::header(const QByteArray &name) const
{
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QByteArray();
}

// Splits at the first colon, so a password may contain colons: "user:a:b" gives "user" and "a:b".
// The outputs are written only on success.
bool ServiceBusHttpPeer::Request::basicCredentials(QString *user, QString *password) const
{
    const QByteArray value = header("Authorization");
    if (!value.startsWith("Basic "))
        return false;
    const QString pair = QString::fromUtf8(QByteArray::fromBase64(value.mid(6).trimmed()));
    const int colon = pair.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    *user = pair.left(colon);
    *password = pair.mid(colon + 1);
    return true;
}

// A value that is neither array nor object becomes an empty object, "{}".
ServiceBusHttpPeer::Answer ServiceBusHttpPeer::Answer::json(int status, const QJsonValue &value)
{
    Answer answer;
    answer.status = status;
    if (value.isArray())
        answer.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        answer.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return answer;
}

ServiceBusHttpPeer::Answer ServiceBusHttpPeer::Answer::challenge(const QByteArray &realm)
{
    Answer answer;
    answer.status = 401;
    answer.contentType = "text/plain";
    answer.body = "authentication required";
    answer.headers.append({"WWW-Authenticate", "Basic realm=\"" + realm + "\""});
    return answer;
}

// The listener is built before m_tls and m_tlsConfiguration are initialized, as the members are
// declared in that order; taking their addresses is fine here, reading them would not be.
ServiceBusHttpPeer::ServiceBusHttpPeer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_server(new Listener(&m_tls, &m_tlsConfiguration, [this](QTcpSocket *socket) { accept(socket); }, this))
{
    // Lets the signal's argument pass through queued connections.
    qRegisterMetaType<sim::ServiceBusHttpPeer::Request>();
}

ServiceBusHttpPeer::~ServiceBusHttpPeer() = default;

void ServiceBusHttpPeer::setTls(const QSslConfiguration &configuration)
{
    m_tls = true;
    m_tlsConfiguration = configuration;
}

bool ServiceBusHttpPeer::listen(quint16 port, const QHostAddress &address)
{
    // Other addresses are refused before the server is touched, which keeps the simulator
    // unreachable from the network.
    if (!address.isLoopback())
        return false;
    return m_server->listen(address, port);
}

void ServiceBusHttpPeer::close()
{
    m_server->close();
}

quint16 ServiceBusHttpPeer::port() const
{
    return m_server->serverPort();
}

QUrl ServiceBusHttpPeer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_server->serverAddress().toString());
    url.setPort(port());
    url.setPath(path);
    return url;
}

void ServiceBusHttpPeer::accept(QTcpSocket *socket)
{
    // Parser and buffer are shared because the lambda is copied, into the signal connection and
    // possibly into the timer; the copies must work on the same request.
    auto parser = std::make_shared<HttpRequestParser>();
    auto raw = std::make_shared<QByteArray>();
    auto read = [this, socket, parser, raw] {
        // Reads before checking the state, so bytes that follow a finished request are drained and
        // dropped instead of starting a second one.
        const QByteArray data = socket->readAll();
        if (parser->state() != HttpRequestParser::Incomplete)
            return;
        // The raw bytes are kept because request line and headers are cut from them below; the
        // parser supplies only the body.
        raw->append(data);
        const HttpRequestParser::State state = parser->feed(data);
        if (state == HttpRequestParser::Incomplete)
            return;
        // A malformed request gets no HTTP answer, just a dropped connection.
        if (state != HttpRequestParser::Complete || !parser->hasRequestLine()) {
            socket->abort();
            return;
        }

        Request request;
        const int headerEnd = raw->indexOf("\r\n\r\n");
        // Splitting at the line feed leaves a carriage return that trimmed() removes. "GET /a?x=1
        // HTTP/1.1" gives the method "GET", the target "/a?x=1" and the path "/a".
        const QList<QByteArray> lines = raw->left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const int query = request.target.indexOf('?');
        request.path = QString::fromLatin1(query < 0 ? request.target : request.target.left(query));
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        request.body = parser->body();

        // A slot or the handler may run an event loop in which the client disconnects and the
        // socket is deleted; the guard then turns null.
        const QPointer<QTcpSocket> guard(socket);
        emit requestReceived(request);
        const Answer answer = m_handler ? m_handler(request) : Answer::json(404, QJsonObject());
        if (!guard || answer.silent)
            return;
        // The socket is the timer's context, so a client that leaves during the delay cancels the
        // write.
        if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, socket, [this, socket, answer] { write(socket, answer); });
        else
            write(socket, answer);
    };
    connect(socket, &QTcpSocket::readyRead, this, read);
    // Bytes that came in before the connect above may raise no further readyRead, so one read is
    // queued for them.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, read);
}

void ServiceBusHttpPeer::write(QTcpSocket *socket, const Answer &answer)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto &field : answer.headers)
        out += field.first + ": " + field.second + "\r\n";
    // Counts the body's bytes, not characters, as HTTP requires.
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += answer.body;
    socket->write(out);
    // Qt sends pending data before it closes the connection, so the answer is not cut off.
    socket->disconnectFromHost();
}

} // namespace sim
