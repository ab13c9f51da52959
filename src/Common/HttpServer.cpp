#include "HttpServer.h"

#include "HttpRequestParser.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

const char Tag[] = "[HttpServer] ";

// An IPv4 address mapped into IPv6 stands for its IPv4 form.
QString peerKey(const QHostAddress &peer)
{
    bool ipv4 = false;
    const quint32 number = peer.toIPv4Address(&ipv4);
    return ipv4 ? QHostAddress(number).toString() : peer.toString();
}

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_warningWindow(new QTimer(this))
{
    qRegisterMetaType<HttpServer::Request>();
    qRegisterMetaType<QHostAddress>();
    m_warningWindow->setSingleShot(true);
    m_warningWindow->setInterval(DefaultWarningInterval);
    connect(m_warningWindow, &QTimer::timeout, this, &HttpServer::flushSuppressed);
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    // The connections go first, while the counts they update still exist.
    delete m_server;
}

bool HttpServer::listen(int port)
{
    if (m_server->isListening())
        m_server->close();
    qInfo().noquote().nospace() << Tag << "Listening for HTTP requests on : 0.0.0.0:" << port;
    if (!m_server->listen(QHostAddress::Any, quint16(port))) {
        qCritical().noquote().nospace() << Tag << "ERROR: Failed to listen : " << m_server->errorString();
        return false;
    }
    return true;
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_server->isListening() ? m_server->serverPort() : 0;
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    qInfo().noquote().nospace() << Tag << "Stopped listening for HTTP requests";
    m_server->close();
}

void HttpServer::setAcceptedPeers(const QList<QHostAddress> &peers)
{
    m_accepted = peers;
}

void HttpServer::setWarningInterval(int msec)
{
    m_warningWindow->setInterval(msec);
}

bool HttpServer::accepted(const QHostAddress &peer) const
{
    if (!m_accepted)
        return true;
    const QString key = peerKey(peer);
    for (const QHostAddress &address : *m_accepted) {
        if (peerKey(address) == key)
            return true;
    }
    return false;
}

void HttpServer::refuse(QTcpSocket *socket, const QString &why)
{
    socket->abort();
    socket->deleteLater();
    // One line per refused connection, but no more than a few per interval:
    // a flood must not flood the log too.
    if (!m_warningWindow->isActive()) {
        m_warnings = 0;
        m_warningWindow->start();
    }
    if (m_warnings < UnknownPeerWarnings) {
        ++m_warnings;
        qWarning().noquote().nospace() << Tag << "WARN: " << why << ", connection closed";
    } else {
        ++m_suppressed;
    }
}

void HttpServer::flushSuppressed()
{
    if (m_suppressed > 0) {
        qWarning().noquote().nospace() << Tag << "WARN: " << m_suppressed
                                       << " more connections closed unread in the last "
                                       << m_warningWindow->interval() << " msec";
    }
    m_suppressed = 0;
    m_warnings = 0;
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        const QString key = peerKey(peer);
        if (!accepted(peer)) {
            refuse(socket, QStringLiteral("Unknown peer address : ") + key);
            continue;
        }
        if (m_perPeer.value(key) >= MaxConnectionsPerPeer) {
            refuse(socket, QStringLiteral("Too many connections from : ") + key);
            continue;
        }
        if (m_open >= MaxConnections) {
            refuse(socket, QStringLiteral("Too many connections, refused : ") + key);
            continue;
        }
        qInfo().noquote().nospace() << Tag << "New connection received from : " << key;

        ++m_open;
        ++m_perPeer[key];
        connect(socket, &QObject::destroyed, this, [this, key] {
            --m_open;
            if (--m_perPeer[key] <= 0)
                m_perPeer.remove(key);
        });

        // The state of one connection: its own bytes, and a clock that closes
        // it when the request has not arrived whole in time. Reads do not
        // restart the clock: trickling bytes buys no time.
        auto parser = std::make_shared<HttpRequestParser>();
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        deadline->setInterval(m_requestTimeout);
        connect(deadline, &QTimer::timeout, socket, [socket, key, deadline, parser] {
            if (parser->state() == HttpRequestParser::Incomplete)
                qWarning().noquote().nospace() << Tag << "WARN: Request not complete within "
                                               << deadline->interval() << " msec, closing : " << key;
            socket->abort();
            socket->deleteLater();
        });
        deadline->start();

        connect(socket, &QTcpSocket::readyRead, this, [this, peer, socket, parser] {
            const QByteArray data = socket->readAll();
            if (parser->state() != HttpRequestParser::Incomplete)
                return; // already answered or refused; the connection is closing
            // A receiver of the announcement may take the server, and with it
            // the socket, down.
            const QPointer<QTcpSocket> guard(socket);
            if (handleRequest(*parser, peer, data, socket) && guard) {
                socket->write("HTTP/1.1 200 OK\r\n\r\n");
                socket->disconnectFromHost();
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

bool HttpServer::handleRequest(HttpRequestParser &parser, const QHostAddress &peer,
                               const QByteArray &data, QTcpSocket *socket)
{
    switch (parser.feed(data)) {
    case HttpRequestParser::Incomplete:
        return false;
    case HttpRequestParser::HeaderTooLarge:
        qWarning().noquote().nospace() << Tag << "WARN: Request header larger than "
                                       << HttpRequestParser::DefaultMaxHeaderSize
                                       << " bytes, closing connection from : " << peerKey(peer);
        socket->abort();
        socket->deleteLater();
        return false;
    case HttpRequestParser::BodyTooLarge:
        qWarning().noquote().nospace() << Tag << "WARN: Request body larger than "
                                       << HttpRequestParser::DefaultMaxBodySize
                                       << " bytes, closing connection from : " << peerKey(peer);
        socket->abort();
        socket->deleteLater();
        return false;
    case HttpRequestParser::Complete:
        break;
    }

    if (parser.hasRequestLine()) {
        const Request request{parser.method(), parser.path(), parser.body()};
        qDebug().noquote().nospace()
            << Tag << QString("HTTP request received : method=%1, path=%2").arg(request.method, request.path);
        emit requestReceived(peer, request);
    }
    return true;
}
