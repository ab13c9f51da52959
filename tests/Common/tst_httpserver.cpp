#include "HttpServer.h"

#include "Net.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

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

private slots:
    void init()
    {
        server = new HttpServer;
        received = new QSignalSpy(server, &HttpServer::requestReceived);
        port = Net::freePort();
        server->listen(port);
        QVERIFY(Net::waitListening(port));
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
        QTest::newRow("body over 32 MiB announced")
            << QList<QByteArray>{"POST /big HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n"}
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

    // A connection that stops half-way is closed when it has been idle long
    // enough, and nothing is announced.
    void idleConnectionClosed()
    {
        server->setIdleTimeout(300);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^\\[HttpServer\\] WARN: Connection idle for 300 msec, closing : "));
        QTcpSocket client;
        QSignalSpy closed(&client, &QTcpSocket::disconnected);
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        QVERIFY(sendPiece(*server, client, "POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
        QVERIFY(closed.wait(10000));
        QCOMPARE(client.readAll(), QByteArray());
        QCOMPARE(received->count(), 0);
    }

    void listenOnPortInUse()
    {
        QTcpServer blocker;
        const quint16 busy = Net::freePort();
        QVERIFY(blocker.listen(QHostAddress::Any, busy));

        QTest::ignoreMessage(QtInfoMsg, qPrintable(QString("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(busy)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[HttpServer\\] ERROR: Failed to listen : .+"));
        server->listen(busy);
        // The earlier listening socket is closed first.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(10000));

        // Once the port is free again, a later listen succeeds.
        blocker.close();
        server->listen(busy);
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
