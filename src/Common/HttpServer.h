#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class HttpRequestParser;

// A small HTTP/1.1 listener for pushed messages. Every complete request is
// announced with the sender's address, answered with an empty "200 OK" and
// its connection closed. Each connection is parsed on its own; a connection
// whose header or body goes over its bound, or that stays idle too long, is
// closed without an answer.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString method;  // as sent, case kept
        QString path;    // the target without its query string
        QByteArray body; // exactly Content-Length bytes
    };

    static constexpr int DefaultIdleTimeout = 30000;

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    // Listens on every local address; closes an earlier listening socket first.
    void listen(int port);
    void close();

    // How long a connection may stay silent before it is closed, in
    // milliseconds; applies to connections accepted afterwards.
    void setIdleTimeout(int msec) { m_idleTimeout = msec; }

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);

private:
    void onNewConnection();
    bool handleRequest(HttpRequestParser &parser, const QHostAddress &peer, const QByteArray &data,
                       QTcpSocket *socket);

    QTcpServer *m_server;
    int m_idleTimeout = DefaultIdleTimeout;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// The signal carries the peer as a value; queued receivers and spies need it known.
Q_DECLARE_METATYPE(QHostAddress)
