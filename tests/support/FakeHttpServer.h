#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>

class QTcpSocket;

// A scriptable HTTP/1.1 server on loopback for tests: plain or TLS, with an
// optional client certificate requirement and optional Basic authentication.
// It answers by method and path with a scripted reply, and records every
// request it receives, headers and body included.
//
//   FakeHttpServer server;
//   server.on("GET", "/api/status", FakeHttpServer::Reply::json(200, QJsonObject{{"ok", true}}));
//   server.once("POST", "/api/tx", FakeHttpServer::Reply::text(503, "busy"));  // first POST only
//   QVERIFY(server.listen());
//   client.get(server.url("/api/status"));
//   QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
//
// TLS: call setTls() with a server configuration (TlsFixture::serverConfiguration)
// before listen(); a configuration with peer verification makes the client
// certificate mandatory. url() then gives https URLs.
//
// Requests must carry their body with Content-Length (chunked uploads are
// answered 501). Connections are kept alive unless the request asks for
// "Connection: close" or a reply closes them; several requests may follow one
// another on a connection.
class FakeHttpServer : public QObject
{
    Q_OBJECT

public:
    // One received request.
    struct Request
    {
        QByteArray method;
        QString path;                                 // the target without its query
        QString query;                                // after "?", empty when none
        QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
        QByteArray body;
        QSslCertificate peerCertificate;              // TLS client certificate, if one was given
        QHostAddress peer;

        // The value of the first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    // What to answer.
    struct Reply
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added
        QByteArray body;
        int delayMs = 0;        // answer that much later
        bool silent = false;    // never answer; the connection stays open
        bool disconnect = false; // close the connection without answering; note that
                                 // QNetworkAccessManager then sends the request once more
        int pieces = 1;          // the body goes out in that many writes,
        int pieceIntervalMs = 0; // this far apart

        static Reply json(int status, const QJsonValue &value); // object/array as JSON text
        static Reply text(int status, const QByteArray &body,
                          const QByteArray &contentType = "text/plain");
        static Reply redirect(int status, const QByteArray &location);
        static Reply silence();
        static Reply drop();
        Reply &withHeader(const QByteArray &name, const QByteArray &value);
        Reply &withDelay(int ms);
        // The network layer reports download progress at most about every
        // 100 ms: pieces spaced well beyond that (the default) show partial
        // figures however fast the machine.
        Reply &inPieces(int count, int intervalMs = 300);
    };

    using Handler = std::function<Reply(const Request &)>;

    explicit FakeHttpServer(QObject *parent = nullptr);
    ~FakeHttpServer() override;

    // Serve TLS with this configuration (certificate, key, CA, peer verification).
    void setTls(const QSslConfiguration &configuration);
    // Require "Authorization: Basic" with these credentials; others get 401
    // with a Basic challenge.
    void setBasicAuth(const QString &user, const QString &password);

    // Standing answer for a method and path (the query is ignored).
    void on(const QByteArray &method, const QString &path, const Reply &reply);
    void on(const QByteArray &method, const QString &path, const Handler &handler);
    // One-shot answers, used in order before the standing answer.
    void once(const QByteArray &method, const QString &path, const Reply &reply);
    // Answer for requests that match nothing (404 with an empty body at first).
    void setFallback(const Reply &reply);

    // Listens at a free port (or the given one) of a loopback address; a
    // second address such as 127.0.0.2 stands for another host.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    void close();
    quint16 port() const;
    // "http(s)://<address>:<port>" followed by the path (which may carry a query).
    QUrl url(const QString &path = QStringLiteral("/")) const;

    QList<Request> requests() const { return m_requests; }
    Request lastRequest() const { return m_requests.value(m_requests.size() - 1); }
    void clearRequests() { m_requests.clear(); }
    // Connections accepted so far (TLS: handshakes completed).
    int connectionCount() const { return m_connections; }

signals:
    // Emitted for every recorded request, before it is answered.
    void requestReceived(const FakeHttpServer::Request &request);

private:
    class Listener;
    struct Connection;

    void accept(QTcpSocket *socket);
    void process(Connection *connection);
    Reply answerFor(const Request &request);
    void send(QTcpSocket *socket, const Reply &reply, bool close);

    Listener *m_listener;
    bool m_tls = false;
    QSslConfiguration m_tlsConfiguration;
    QByteArray m_expectedAuth; // full "Basic ..." value; empty when none required
    QMap<QPair<QByteArray, QString>, Handler> m_routes;
    QMap<QPair<QByteArray, QString>, QList<Reply>> m_once;
    Reply m_fallback;
    QList<Request> m_requests;
    int m_connections = 0;
};

Q_DECLARE_METATYPE(FakeHttpServer::Request)
