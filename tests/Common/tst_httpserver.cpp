#include "HttpServer.h"

#include "LogCapture.h"
#include "Net.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QByteArray Ok = "HTTP/1.1 200 OK\r\n\r\n";

// The server's own end of a client connection, once it has been accepted.
QTcpSocket *serverSide(HttpServer &server, const QTcpSocket &client)
{
    auto *listener = server.findChild<QTcpServer *>();
    QTcpSocket *found = nullptr;
    const bool accepted = QTest::qWaitFor(
        [&] {
            for (QTcpSocket *s : listener->findChildren<QTcpSocket *>()) {
                if (s->peerPort() == client.localPort())
                    found = s;
            }
            return found != nullptr;
        },
        10000);
    return accepted ? found : nullptr;
}

// Sends a whole request and waits for the answer and the close.
bool exchange(QTcpSocket &client, const QByteArray &request)
{
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    client.write(request);
    return (closed.count() > 0 || closed.wait(10000)) && client.readAll() == Ok;
}

// Writes one piece and returns once the server has read it.
bool sendPiece(HttpServer &server, QTcpSocket &client, const QByteArray &piece)
{
    QTcpSocket *peer = serverSide(server, client);
    if (!peer)
        return false;
    QSignalSpy read(peer, &QTcpSocket::readyRead);
    client.write(piece);
    return client.waitForBytesWritten(10000) && (read.count() > 0 || read.wait(10000));
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

    HttpServer *server = nullptr;
    QSignalSpy *received = nullptr;
    quint16 port = 0;

    QVariantList lastRequest() const { return received->isEmpty() ? QVariantList() : received->last(); }
    std::unique_ptr<QTcpSocket> client(const QString &from) const
    {
        std::unique_ptr<QTcpSocket> socket = Net::connectFrom(from, port);
        if (!socket)
            qFatal("cannot connect from %s", qPrintable(from));
        return socket;
    }

private slots:
    void init()
    {
        server = new HttpServer;
        received = new QSignalSpy(server, &HttpServer::requestReceived);
        QVERIFY(server->listen(0));
        port = server->serverPort();
        QVERIFY(port != 0);
    }

    void cleanup()
    {
        delete received;
        delete server;
    }

    // Raw requests sent in pieces; each piece is read by the server before the
    // next one is sent.
    void rawRequests_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("answered");

        QTest::newRow("header and body in three reads")
            << QList<QByteArray>{"POST /push HTTP/1.1\r\nHost: cam\r\n", "Content-Length: 5\r\n\r\nhe", "llo"}
            << true << "POST" << "/push" << QByteArray("hello") << true;
        QTest::newRow("upper-case length, blanks around it")
            << QList<QByteArray>{"PUT /a HTTP/1.1\r\nCONTENT-LENGTH:   12  \r\n\r\n", "hello world!"}
            << true << "PUT" << "/a" << QByteArray("hello world!") << true;
        QTest::newRow("bare LF header, body holding CRLF CRLF")
            << QList<QByteArray>{"pOsT /lf?x=1 HTTP/1.1\nContent-Length: 8\n\n", "ab\r\n\r\ncd"}
            << true << "pOsT" << "/lf" << QByteArray("ab\r\n\r\ncd") << true;
        QTest::newRow("no Content-Length")
            << QList<QByteArray>{"GET /status HTTP/1.1\r\nHost: cam\r\n\r\n"}
            << true << "GET" << "/status" << QByteArray() << true;
        QTest::newRow("Content-Length zero")
            << QList<QByteArray>{"POST /zero HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}
            << true << "POST" << "/zero" << QByteArray() << true;
        QTest::newRow("bytes after the body dropped")
            << QList<QByteArray>{"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPOST /y HTTP/1.1\r\n\r\n"}
            << true << "POST" << "/x" << QByteArray("abc") << true;
        QTest::newRow("request line not understood")
            << QList<QByteArray>{"??? HTTP/1.1\r\n\r\n"}
            << false << QString() << QString() << QByteArray() << true;
        QTest::newRow("body of 8 MiB")
            << QList<QByteArray>{"POST /big HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", QByteArray(8388608, 'b')}
            << true << "POST" << "/big" << QByteArray(8388608, 'b') << true;
        QTest::newRow("body over 8 MiB announced")
            << QList<QByteArray>{"POST /big HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"}
            << false << QString() << QString() << QByteArray() << false;
        QTest::newRow("header over 64 KiB")
            << QList<QByteArray>{"POST /big HTTP/1.1\r\nX-Fill: " + QByteArray(40000, 'x'), QByteArray(30000, 'y')}
            << false << QString() << QString() << QByteArray() << false;
    }

    void rawRequests()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, announced);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, answered);

        if (!answered)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[HttpServer\\] WARN: Request (header|body) "
                                                                  "larger than \\d+ bytes, closing connection"));

        QTcpSocket client;
        QSignalSpy closed(&client, &QTcpSocket::disconnected);
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        for (int i = 0; i < pieces.size(); ++i) {
            QVERIFY(sendPiece(*server, client, pieces.at(i)));
            if (i < pieces.size() - 1) {
                QCOMPARE(received->count(), 0);
                QCOMPARE(client.bytesAvailable(), qint64(0));
            }
        }
        QVERIFY(closed.count() > 0 || closed.wait(10000));
        QCOMPARE(client.readAll(), answered ? Ok : QByteArray());
        QCOMPARE(received->count(), announced ? 1 : 0);
        if (announced) {
            const auto peer = lastRequest().at(0).value<QHostAddress>();
            const auto request = lastRequest().at(1).value<HttpServer::Request>();
            QCOMPARE(peer.toIPv4Address(), QHostAddress(QHostAddress::LocalHost).toIPv4Address());
            QCOMPARE(request.method, method);
            QCOMPARE(request.path, path);
            QCOMPARE(request.body, body);
        }
    }

    // Two cameras pushing at once: each connection keeps its own bytes.
    void interleavedConnections()
    {
        QTcpSocket a, b;
        a.connectToHost(QHostAddress::LocalHost, port);
        b.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(a.waitForConnected(10000));
        QVERIFY(b.waitForConnected(10000));
        QSignalSpy aClosed(&a, &QTcpSocket::disconnected);
        QSignalSpy bClosed(&b, &QTcpSocket::disconnected);

        QVERIFY(sendPiece(*server, a, "POST /a HTTP/1.1\r\nContent-"));
        QVERIFY(sendPiece(*server, b, "POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\nBB"));
        QVERIFY(sendPiece(*server, a, "Length: 6\r\n\r\nAAA"));
        QVERIFY(sendPiece(*server, b, "Bbbb"));
        QCOMPARE(received->count(), 1);
        QVERIFY(sendPiece(*server, a, "aaa"));

        QVERIFY(aClosed.count() > 0 || aClosed.wait(10000));
        QVERIFY(bClosed.count() > 0 || bClosed.wait(10000));
        QCOMPARE(a.readAll(), Ok);
        QCOMPARE(b.readAll(), Ok);
        QCOMPARE(received->count(), 2);
        const auto first = received->at(0).at(1).value<HttpServer::Request>();
        const auto second = received->at(1).at(1).value<HttpServer::Request>();
        QCOMPARE(first.path, QString("/b"));
        QCOMPARE(first.body, QByteArray("BBBbbb"));
        QCOMPARE(second.path, QString("/a"));
        QCOMPARE(second.body, QByteArray("AAAaaa"));
    }

    // A request must arrive whole in time: a sender that stops half-way, and
    // one that trickles a byte now and then, are both closed unanswered.
    void slowRequestsClosed_data()
    {
        QTest::addColumn<int>("trickleMs"); // 0: stops after the first piece
        QTest::newRow("stops half-way") << 0;
        QTest::newRow("trickles a byte every 50 ms") << 50;
    }

    void slowRequestsClosed()
    {
        QFETCH(int, trickleMs);
        LogCapture log;
        server->setRequestTimeout(400);
        QTcpSocket client;
        QSignalSpy closed(&client, &QTcpSocket::disconnected);
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        QVERIFY(sendPiece(*server, client, "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"));
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, &client, [&client] { client.write("x"); });
        if (trickleMs > 0)
            trickle.start(trickleMs);
        QVERIFY(closed.wait(10000));
        trickle.stop();
        QCOMPARE(client.readAll(), QByteArray());
        QCOMPARE(received->count(), 0);
        QCOMPARE(log.count("[HttpServer] WARN: Request not complete within 400 msec, closing : 127.0.0.1"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, 10000);
    }

    // Once the accepted senders are named, any other sender is closed before a
    // byte of its request is read, with one warning per connection, a few per
    // interval at most; the accepted ones are served meanwhile.
    void unknownSendersClosedUnread()
    {
        // The connection that probed the port in init() is served first.
        auto first = client("127.0.0.1");
        QVERIFY(exchange(*first, "GET / HTTP/1.1\r\n\r\n"));
        received->clear();

        LogCapture log;
        server->setAcceptedPeers({QHostAddress("127.0.0.2"), QHostAddress("::ffff:127.0.0.5")});
        const QByteArray large = "POST /plate HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n" + QByteArray(1 << 20, 'x');
        const int strangers = HttpServer::UnknownPeerWarnings + 3;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < strangers; ++i) {
            clients.push_back(client("127.0.0.3"));
            QSignalSpy closed(clients.back().get(), &QTcpSocket::disconnected);
            clients.back()->write(large);
            QVERIFY(closed.count() > 0 || closed.wait(10000));
            QCOMPARE(clients.back()->bytesAvailable(), qint64(0));
        }
        QCOMPARE(received->count(), 0);
        QCOMPARE(log.count("[HttpServer] WARN: Unknown peer address : 127.0.0.3, connection closed"),
                 HttpServer::UnknownPeerWarnings);
        QVERIFY(!log.contains("New connection received from : 127.0.0.3"));

        // The rest are summed up when the interval ends.
        server->setWarningInterval(1);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[HttpServer] WARN: 3 more connections closed unread in the last 1 msec"),
                                 10000);

        // Accepted senders, an IPv4 one and one named in its IPv6-mapped form.
        for (const char *from : {"127.0.0.2", "127.0.0.5"}) {
            auto accepted = client(from);
            QVERIFY(exchange(*accepted, "POST /plate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
        }
        QCOMPARE(received->count(), 2);
        QCOMPARE(received->at(1).at(0).value<QHostAddress>().toIPv4Address(), QHostAddress("127.0.0.5").toIPv4Address());

        // An empty list serves no one.
        server->setAcceptedPeers({});
        auto refused = client("127.0.0.2");
        QSignalSpy closed(refused.get(), &QTcpSocket::disconnected);
        QVERIFY(closed.wait(10000));
        QCOMPARE(received->count(), 2);
    }

    // One sender holding many connections cannot take the server from the
    // others; nor can all of them together hold more than the total.
    void connectionsCapped()
    {
        LogCapture log;
        std::vector<std::unique_ptr<QTcpSocket>> held;
        auto hold = [&](const QString &from) {
            held.push_back(client(from));
            return held.back()->write("POST /plate HTTP/1.1\r\nContent-Length: 10\r\n\r\n") > 0;
        };
        for (int i = 0; i < HttpServer::MaxConnectionsPerPeer; ++i)
            QVERIFY(hold("127.0.0.4"));
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), HttpServer::MaxConnectionsPerPeer, 10000);

        auto extra = client("127.0.0.4");
        QSignalSpy extraClosed(extra.get(), &QTcpSocket::disconnected);
        extra->write("POST /plate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
        QVERIFY(extraClosed.wait(10000));
        QCOMPARE(extra->bytesAvailable(), qint64(0));
        QVERIFY(log.contains("[HttpServer] WARN: Too many connections from : 127.0.0.4, connection closed"));

        // Another sender is served meanwhile.
        auto other = client("127.0.0.6");
        QVERIFY(exchange(*other, "POST /container HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
        QCOMPARE(received->count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), HttpServer::MaxConnectionsPerPeer, 10000);

        // Up to the total, from as many senders as it takes.
        for (int i = HttpServer::MaxConnectionsPerPeer; i < HttpServer::MaxConnections; ++i)
            QVERIFY(hold(QString("127.0.1.%1").arg(i / HttpServer::MaxConnectionsPerPeer)));
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), HttpServer::MaxConnections, 10000);
        auto late = client("127.0.0.7");
        QSignalSpy lateClosed(late.get(), &QTcpSocket::disconnected);
        QVERIFY(lateClosed.wait(10000));
        QVERIFY(log.contains("[HttpServer] WARN: Too many connections, refused : 127.0.0.7, connection closed"));

        // Connections that end make room again.
        held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, 10000);
        auto again = client("127.0.0.4");
        QVERIFY(exchange(*again, "POST /plate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
        QCOMPARE(received->count(), 2);
    }

    void listenOnPortInUse()
    {
        // Held on every address, as the server listens: no other process can
        // take the port on one of them in between.
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        const quint16 busy = blocker.serverPort();

        QTest::ignoreMessage(QtInfoMsg, qPrintable(QString("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(busy)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[HttpServer\\] ERROR: Failed to listen : .+"));
        QVERIFY(!server->listen(busy));
        QVERIFY(!server->isListening());
        QCOMPARE(server->serverPort(), quint16(0));
        // The earlier listening socket is closed first.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(10000));

        // Once the port is free again, a later listen succeeds.
        blocker.close();
        QVERIFY(server->listen(busy));
        QCOMPARE(server->serverPort(), busy);
        QVERIFY(Net::waitListening(busy));
        QTcpSocket client;
        QSignalSpy closed(&client, &QTcpSocket::disconnected);
        client.connectToHost(QHostAddress::LocalHost, busy);
        QVERIFY(client.waitForConnected(10000));
        client.write("GET /again HTTP/1.1\r\n\r\n");
        QVERIFY(closed.wait(10000));
        QCOMPARE(client.readAll(), Ok);
        QCOMPARE(received->count(), 1);

        QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Stopped listening for HTTP requests");
        server->close();
        server->close(); // not listening: silent
    }
};

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
