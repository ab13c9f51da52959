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

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    qRegisterMetaType<HttpServer::Request>();
    qRegisterMetaType<QHostAddress>();
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

void HttpServer::listen(int port)
{
    if (m_server->isListening())
        m_server->close();
    qInfo().noquote().nospace() << Tag << "Listening for HTTP requests on : 0.0.0.0:" << port;
    if (!m_server->listen(QHostAddress::Any, quint16(port)))
        qCritical().noquote().nospace() << Tag << "ERROR: Failed to listen : " << m_server->errorString();
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    qInfo().noquote().nospace() << Tag << "Stopped listening for HTTP requests";
    m_server->close();
}

void HttpServer::onNewConnection()
{
    QTcpSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    const QHostAddress peer = socket->peerAddress();
    qInfo().noquote().nospace() << Tag << "New connection received from : " << peer.toString();

    // The state of one connection: its own bytes, and a clock that closes it
    // when its peer goes quiet.
    auto parser = std::make_shared<HttpRequestParser>();
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_idleTimeout);
    connect(idle, &QTimer::timeout, socket, [socket, peer, idle] {
        qWarning().noquote().nospace() << Tag << "WARN: Connection idle for " << idle->interval()
                                       << " msec, closing : " << peer.toString();
        socket->abort();
    });
    idle->start();

    connect(socket, &QTcpSocket::readyRead, this, [this, peer, socket, parser, idle] {
        const QByteArray data = socket->readAll();
        if (parser->state() != HttpRequestParser::Incomplete)
            return; // already answered or refused; the connection is closing
        idle->start();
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

bool HttpServer::handleRequest(HttpRequestParser &parser, const QHostAddress &peer,
                               const QByteArray &data, QTcpSocket *socket)
{
    switch (parser.feed(data)) {
    case HttpRequestParser::Incomplete:
        return false;
    case HttpRequestParser::HeaderTooLarge:
        qWarning().noquote().nospace() << Tag << "WARN: Request header larger than "
                                       << HttpRequestParser::DefaultMaxHeaderSize
                                       << " bytes, closing connection from : " << peer.toString();
        socket->abort();
        return false;
    case HttpRequestParser::BodyTooLarge:
        qWarning().noquote().nospace() << Tag << "WARN: Request body larger than "
                                       << HttpRequestParser::DefaultMaxBodySize
                                       << " bytes, closing connection from : " << peer.toString();
        socket->abort();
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
