#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class HttpRequestParser;

// A small HTTP/1.1 listener for pushed messages. Every complete request is
// announced with the sender's address, answered with an empty "200 OK" and
// its connection closed. Each connection is parsed on its own.
//
// The server is open to a whole network, so everything it holds is bounded:
// - once the owner has named the senders it accepts, any other sender's
//   connection is closed at once, unanswered and unread (one warning per
//   connection, at most UnknownPeerWarnings per warning interval);
// - a header is capped at 64 KiB and a body at 8 MiB: a request over either
//   bound is closed without an answer;
// - at most MaxConnectionsPerPeer connections per sender and MaxConnections
//   in all are open; a connection beyond either is closed at once;
// - a request must arrive whole within the request time-out, however slowly
//   it trickles in, or its connection is closed.
// So the bytes held for requests never exceed MaxConnections x (64 KiB +
// 8 MiB), about 129 MiB, and only the accepted senders can come near it.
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

    static constexpr int DefaultRequestTimeout = 30000;
    static constexpr int MaxConnectionsPerPeer = 4;
    static constexpr int MaxConnections = 16;
    static constexpr int UnknownPeerWarnings = 5;
    static constexpr int DefaultWarningInterval = 60000;

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    // Listens on every local address; closes an earlier listening socket
    // first. Port 0 takes any free port (serverPort() tells which). False when
    // the port could not be had.
    bool listen(int port);
    void close();
    bool isListening() const;
    // The port listened on; 0 when not listening.
    quint16 serverPort() const;

    // Only these senders are served from now on (IPv4 addresses mapped into
    // IPv6 count as their IPv4 form); an empty list serves none. Until it is
    // first called, every sender is served.
    void setAcceptedPeers(const QList<QHostAddress> &peers);

    // How long a request may take to arrive whole, in milliseconds, from the
    // moment its connection was accepted; applies to connections accepted afterwards.
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }
    // The period over which the warnings about closed connections are limited.
    void setWarningInterval(int msec);

    // Connections open now.
    int openConnections() const { return m_open; }

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);

private:
    void onNewConnection();
    bool handleRequest(HttpRequestParser &parser, const QHostAddress &peer, const QByteArray &data,
                       QTcpSocket *socket);
    bool accepted(const QHostAddress &peer) const;
    // Refuses a connection at once: no byte of it is read, nothing answered.
    void refuse(QTcpSocket *socket, const QString &why);
    void flushSuppressed();

    QTcpServer *m_server;
    QTimer *m_warningWindow;
    int m_requestTimeout = DefaultRequestTimeout;
    std::optional<QList<QHostAddress>> m_accepted;
    QHash<QString, int> m_perPeer; // open connections by sender
    int m_open = 0;
    int m_warnings = 0;   // refusals logged in the current interval
    int m_suppressed = 0; // refusals not logged in the current interval
};

Q_DECLARE_METATYPE(HttpServer::Request)
// The signal carries the peer as a value; queued receivers and spies need it known.
Q_DECLARE_METATYPE(QHostAddress)
