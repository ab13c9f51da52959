#include "HttpClient.h"

#include "FakeHttpServer.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using Reply = FakeHttpServer::Reply;

namespace {

struct Outcome
{
    bool settled = false;
    bool ok = false;
    int status = 0;
    QJsonValue value;
    QList<QPair<int, QString>> progress;
};

// Waits for the result to settle (or 10 s) and returns what it carried.
Outcome await(const Deferred<int, QJsonValue> &result)
{
    auto o = std::make_shared<Outcome>();
    result.progress([o](int percent, QJsonValue text) { o->progress.append({percent, text.toString()}); })
        .done([o](int status, QJsonValue value) { *o = Outcome{true, true, status, value, o->progress}; })
        .fail([o](int status, QJsonValue value) { *o = Outcome{true, false, status, value, o->progress}; });
    if (!QTest::qWaitFor([o] { return o->settled; }, 10000))
        qWarning("result did not settle");
    return *o;
}

// Every message logged while it lives, passed on to the previous handler.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_lines.append(message);
        s_previous(type, context, message);
    }
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

QUrl withPath(const QUrl &base, const QString &pathAndQuery)
{
    return base.resolved(QUrl(pathAndQuery));
}

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

    TlsFixture tls;

private slots:
    void initTestCase() { QVERIFY2(tls.create(), qPrintable(tls.lastError())); }

    // Bodies and statuses: how each reply arrives in done or fail.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QJsonValue>("value"); // undefined: the network layer's error text

        const QJsonObject object{{"id", 7}, {"name", "gate"}};
        QTest::newRow("object") << 200 << QByteArray("{\"id\":7,\"name\":\"gate\"}") << true << QJsonValue(object);
        QTest::newRow("array") << 200 << QByteArray("[1,2]") << true << QJsonValue(QJsonArray{1, 2});
        QTest::newRow("empty body") << 200 << QByteArray() << true << QJsonValue(QString(""));
        QTest::newRow("blank before the brace is text")
            << 200 << QByteArray(" {\"id\":7}") << true << QJsonValue(QString(" {\"id\":7}"));
        QTest::newRow("plain text") << 201 << QByteArray("stored") << true << QJsonValue(QString("stored"));
        QTest::newRow("text up to a zero byte")
            << 200 << QByteArray("ab\0cd", 5) << true << QJsonValue(QString("ab"));
        QTest::newRow("error object") << 404 << QByteArray("{\"error\":\"no such card\"}") << false
                                      << QJsonValue(QJsonObject{{"error", "no such card"}});
        QTest::newRow("error array becomes the error text")
            << 404 << QByteArray("[1]") << false << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("error text") << 500 << QByteArray("boom") << false << QJsonValue(QJsonValue::Undefined);
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QJsonValue, value);

        FakeHttpServer server;
        server.on("GET", "/r", Reply::text(status, body, "application/json"));
        QVERIFY(server.listen());
        HttpClient client;
        const Outcome o = await(client.get(server.url("/r")));
        QVERIFY(o.settled);
        QCOMPARE(o.ok, ok);
        QCOMPARE(o.status, status);
        if (value.isUndefined()) {
            QVERIFY(o.value.isString());
            QVERIFY2(o.value.toString().contains("server replied"), qPrintable(o.value.toString()));
        } else {
            QCOMPARE(o.value, value);
        }
    }

    // A reply that claims JSON but is cut off is a failure, not an empty object.
    void cutOffJsonFails_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("object") << QByteArray("{\"id\":7,\"na");
        QTest::newRow("array") << QByteArray("[1,2");
    }

    void cutOffJsonFails()
    {
        QFETCH(QByteArray, body);
        FakeHttpServer server;
        server.on("GET", "/cut", Reply::text(200, body, "application/json"));
        QVERIFY(server.listen());
        HttpClient client;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[HttpClient\\] WARN: Invalid JSON in response"));
        const Outcome o = await(client.get(server.url("/cut")));
        QVERIFY(o.settled);
        QVERIFY(!o.ok);
        QCOMPARE(o.status, 200);
        QVERIFY2(o.value.toString().startsWith("Invalid JSON in response"), qPrintable(o.value.toString()));
    }

    void invalidUrl()
    {
        HttpClient client;
        QTest::ignoreMessage(QtCriticalMsg, "[HttpClient] ERROR: Invalid URL : ");
        const auto result = client.get(QUrl("http://us:pw@exa mple.com/x"));
        // Already rejected: a fail callback registered now runs at once.
        int status = 99;
        QJsonValue value;
        result.fail([&](int s, QJsonValue v) {
            status = s;
            value = v;
        });
        QCOMPARE(status, 0);
        QCOMPARE(value, QJsonValue("Invalid URL"));
    }

    void timeOuts()
    {
        FakeHttpServer server;
        server.on("GET", "/silent", Reply::silence());
        server.on("GET", "/slow", Reply::text(200, "late").withDelay(300));
        QVERIFY(server.listen());
        HttpClient client;

        QTest::ignoreMessage(QtCriticalMsg, "[HttpClient] ERROR: Request timed-out (timeout=1000 msec). Aborting.");
        LogCapture log;
        const Outcome silent = await(client.get(server.url("/silent"), 1000));
        QVERIFY(silent.settled);
        QVERIFY(!silent.ok);
        QCOMPARE(silent.status, 0);
        QVERIFY(!silent.value.toString().isEmpty());
        // A line beside the error names the request.
        const QString named = "^\\[HttpClient\\] Request timed-out after .* : GET " + QRegularExpression::escape(
                                  server.url("/silent").toString()) + "$";
        QVERIFY2(!log.lines().filter(QRegularExpression(named)).isEmpty(), qPrintable(log.lines().join('\n')));

        // No time-out at all.
        const Outcome slow = await(client.get(server.url("/slow"), 0));
        QVERIFY(slow.ok);
        QCOMPARE(slow.value, QJsonValue("late"));
    }

    // The thread that takes the reply blocked longer than the time-out right
    // after the request went (the screens loading at a start): the time it
    // was away does not use the time-out up. A reply is taken, whether it
    // came meanwhile (a server on a thread of its own, as a peer on the
    // network) or could only come once the thread was back (a server on the
    // same thread: its answer 100 ms after the thread is back, past the
    // time-out's first deadline); a server that stays silent still times out,
    // once the time-out has been moved on by that time.
    void timeOutsWithTheThreadAway_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("ownThread");
        QTest::addColumn<bool>("ok");
        QTest::newRow("answer in 100 ms, server on its own thread") << "/answer" << 1000 << true << true;
        QTest::newRow("answer in 100 ms, server on the same thread") << "/answer" << 1000 << false << true;
        QTest::newRow("silent server") << "/silent" << 300 << true << false;
    }

    void timeOutsWithTheThreadAway()
    {
        QFETCH(QString, path);
        QFETCH(int, timeout);
        QFETCH(bool, ownThread);
        QFETCH(bool, ok);

        QThread serverThread;
        auto *server = new FakeHttpServer;
        server->on("GET", "/answer", Reply::json(200, QJsonObject{{"ok", true}}).withDelay(100));
        server->on("GET", "/silent", Reply::silence());
        if (ownThread)
            server->moveToThread(&serverThread);
        serverThread.start();
        const auto call = ownThread ? Qt::BlockingQueuedConnection : Qt::DirectConnection;
        bool listening = false;
        QMetaObject::invokeMethod(server, [&] { listening = server->listen(); }, call);
        const auto stopServer = qScopeGuard([&] {
            QMetaObject::invokeMethod(server, [server] { delete server; }, call);
            serverThread.quit();
            serverThread.wait();
        });
        QVERIFY(listening);

        HttpClient client;
        LogCapture log;
        if (!ok)
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(QString("[HttpClient] ERROR: Request timed-out "
                                                                   "(timeout=%1 msec). Aborting.").arg(timeout)));
        QElapsedTimer clock;
        clock.start();
        const auto result = client.get(server->url(path), timeout);
        // Away from the event loop for half as long again as the time-out.
        QThread::msleep(ulong(timeout * 3 / 2));
        const Outcome o = await(result);
        QVERIFY(o.settled);
        QCOMPARE(o.ok, ok);
        if (ok) {
            QCOMPARE(o.value, QJsonValue(QJsonObject{{"ok", true}}));
        } else {
            QCOMPARE(o.status, 0);
            // Moved on once, by about the time the thread was away.
            QVERIFY2(clock.elapsed() >= timeout * 2, qPrintable(QString::number(clock.elapsed())));
            const QStringList moved = log.lines().filter("[HttpClient] Request time-out moved on by ");
            QCOMPARE(moved.size(), 1);
            QVERIFY2(moved.first().endsWith(" : GET " + server->url(path).toString()), qPrintable(moved.first()));
        }
    }

    // Bodies as sent, and the client's headers on every request.
    void requestBodiesAndHeaders()
    {
        FakeHttpServer server;
        server.setFallback(Reply::text(200, "ok"));
        QVERIFY(server.listen());
        HttpClient client;
        client.setHeader("User-Agent", "gate/1");
        client.setHeader("Content-Type", "application/json");

        QVERIFY(await(client.post(server.url("/o"), QJsonObject{{"a", 1}, {"b", "x"}})).ok);
        QVERIFY(await(client.put(server.url("/a"), QJsonArray{1, "two"})).ok);
        client.setHeader("Content-Type", "application/xml");
        QVERIFY(await(client.put(server.url("/s"), QJsonValue("<cfg a=\"1\"/>"))).ok);
        QVERIFY(await(client.post(server.url("/n"), QJsonValue(42))).ok);
        QVERIFY(await(client.del(server.url("/d?id=3"))).ok);

        const auto r = server.requests();
        QCOMPARE(r.size(), 5);
        QCOMPARE(r.at(0).method, QByteArray("POST"));
        QCOMPARE(r.at(0).body, QByteArray("{\"a\":1,\"b\":\"x\"}"));
        QCOMPARE(r.at(1).method, QByteArray("PUT"));
        QCOMPARE(r.at(1).body, QByteArray("[1,\"two\"]"));
        QCOMPARE(r.at(2).body, QByteArray("<cfg a=\"1\"/>"));
        QCOMPARE(r.at(3).body, QByteArray());
        QCOMPARE(r.at(4).method, QByteArray("DELETE"));
        QCOMPARE(r.at(4).query, QString("id=3"));
        for (const auto &request : r)
            QCOMPARE(request.header("User-Agent"), QByteArray("gate/1"));
        QCOMPARE(r.at(1).header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.at(2).header("Content-Type"), QByteArray("application/xml"));
        QCOMPARE(r.at(4).header("Content-Type"), QByteArray("application/xml"));
    }

    void redirects_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("requests");

        QTest::newRow("relative location") << QByteArray("GET") << "/dir/rel" << true << 2;
        QTest::newRow("absolute location") << QByteArray("GET") << "/abs" << true << 2;
        QTest::newRow("POST kept through 303") << QByteArray("POST") << "/hop/1" << true << 2;
        QTest::newRow("PUT kept") << QByteArray("PUT") << "/hop/2" << true << 3;
        QTest::newRow("DELETE kept") << QByteArray("DELETE") << "/hop/1" << true << 2;
        QTest::newRow("ten redirects followed") << QByteArray("GET") << "/hop/10" << true << 11;
        QTest::newRow("eleventh refused") << QByteArray("POST") << "/hop/11" << false << 11;
    }

    void redirects()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, start);
        QFETCH(bool, ok);
        QFETCH(int, requests);

        FakeHttpServer server;
        // /hop/N sends to /hop/N-1 until /hop/0, which answers.
        for (int n = 1; n <= 11; ++n) {
            const QByteArray next = "/hop/" + QByteArray::number(n - 1);
            for (const QByteArray m : {"GET", "POST", "PUT", "DELETE"})
                server.on(m, QString("/hop/%1").arg(n), Reply::redirect(m == "POST" ? 303 : 307, next));
        }
        for (const QByteArray m : {"GET", "POST", "PUT", "DELETE"})
            server.on(m, "/hop/0", [](const FakeHttpServer::Request &r) {
                return Reply::json(200, QJsonObject{{"got", QString::fromUtf8(r.body)}});
            });
        server.on("GET", "/dir/rel", Reply::redirect(302, "target?q=1"));
        server.on("GET", "/dir/target", Reply::json(200, QJsonObject{{"got", ""}}));
        QVERIFY(server.listen());
        server.on("GET", "/abs", Reply::redirect(301, server.url("/hop/0").toEncoded()));

        HttpClient client;
        client.setHeader("Content-Type", "application/json");
        const QJsonObject body{{"card", "A1"}};
        const QUrl url = server.url(start);
        Deferred<int, QJsonValue> result;
        if (verb == "GET")
            result = client.get(url, 5000);
        else if (verb == "POST")
            result = client.post(url, body, 5000);
        else if (verb == "PUT")
            result = client.put(url, body, 5000);
        else
            result = client.del(url, 5000);
        const Outcome o = await(result);
        QVERIFY(o.settled);
        QCOMPARE(o.ok, ok);
        const auto recorded = server.requests();
        QCOMPARE(recorded.size(), requests);
        for (const auto &r : recorded)
            QCOMPARE(r.method, verb);
        if (ok) {
            QCOMPARE(o.status, 200);
            const QString expected = (verb == "POST" || verb == "PUT") ? "{\"card\":\"A1\"}" : "";
            QCOMPARE(o.value.toObject().value("got").toString(), expected);
            if (start == "/dir/rel") {
                QCOMPARE(recorded.last().path, QString("/dir/target"));
                QCOMPARE(recorded.last().query, QString("q=1"));
            }
        } else {
            QCOMPARE(o.status, -1);
            QCOMPARE(o.value.toString(), "Cannot redirect request to : " + server.url("/hop/0").toString());
        }
    }

    // The API key stays with its host; an https location never leads to http.
    void redirectSafety()
    {
        FakeHttpServer home, away;
        QVERIFY(home.listen());
        QVERIFY(away.listen(0, QHostAddress("127.0.0.2")));
        away.setFallback(Reply::text(200, "away"));
        home.on("GET", "/same", Reply::redirect(302, "/end"));
        home.on("GET", "/end", Reply::text(200, "home"));
        home.on("GET", "/other", Reply::redirect(302, away.url("/x").toEncoded()));

        HttpClient client;
        client.setHeader("X-API-Key", "key-123");
        client.setHeader("Authorization", "Bearer t0k");
        client.setHeader("User-Agent", "gate/1");

        QVERIFY(await(client.get(home.url("/same"))).ok);
        QCOMPARE(home.lastRequest().path, QString("/end"));
        QCOMPARE(home.lastRequest().header("X-API-Key"), QByteArray("key-123"));
        QCOMPARE(home.lastRequest().header("Authorization"), QByteArray("Bearer t0k"));

        const Outcome o = await(client.get(home.url("/other")));
        QVERIFY(o.ok);
        QCOMPARE(o.value, QJsonValue("away"));
        QCOMPARE(away.requests().size(), 1);
        QVERIFY(!away.lastRequest().hasHeader("X-API-Key"));
        QVERIFY(!away.lastRequest().hasHeader("Authorization"));
        QCOMPARE(away.lastRequest().header("User-Agent"), QByteArray("gate/1"));

        FakeHttpServer secure;
        secure.setTls(tls.serverConfiguration(false));
        QVERIFY(secure.listen());
        secure.on("GET", "/down", Reply::redirect(302, away.url("/plain").toEncoded()));
        secure.on("GET", "/file", Reply::redirect(302, "file:///etc/hostname"));
        HttpClient tlsClient;
        tlsClient.setTLSRootCA(tls.caCertPath());
        tlsClient.setTLSCert(tls.clientCertPath());
        tlsClient.setTLSKey(tls.clientKeyPath());
        const Outcome down = await(tlsClient.get(secure.url("/down")));
        QVERIFY(down.settled);
        QVERIFY(!down.ok);
        QCOMPARE(down.status, -1);
        QCOMPARE(down.value.toString(), "Cannot redirect request to : " + away.url("/plain").toString());
        const Outcome file = await(tlsClient.get(secure.url("/file")));
        QCOMPARE(file.status, -1);
        QCOMPARE(away.requests().size(), 1);
    }

    // Files are read for each request: one that appears later is used then.
    void clientCertificate()
    {
        FakeHttpServer server;
        server.setTls(tls.serverConfiguration(true));
        server.on("GET", "/secure", Reply::json(200, QJsonObject{{"ok", true}}));
        QVERIFY(server.listen());

        TempFolder folder;
        HttpClient client;
        client.setTLSRootCA(tls.caCertPath());
        client.setTLSKey(tls.clientKeyPath());
        client.setTLSCert(folder.filePath("client.crt"));

        QTest::ignoreMessage(QtCriticalMsg, qPrintable("[HttpClient] ERROR: Could not open file : "
                                                       + folder.filePath("client.crt")));
        const Outcome without = await(client.get(server.url("/secure")));
        QVERIFY(without.settled);
        QVERIFY(!without.ok);
        QCOMPARE(without.status, 0);
        QCOMPARE(server.requests().size(), 0);

        QFile::copy(tls.clientCertPath(), folder.filePath("client.crt"));
        const Outcome with = await(client.get(server.url("/secure")));
        QVERIFY2(with.ok, qPrintable(QString::number(with.status) + " " + with.value.toString()));
        QCOMPARE(with.value, QJsonValue(QJsonObject{{"ok", true}}));
        QCOMPARE(server.lastRequest().peerCertificate, tls.clientCert());
        // Unchanged files: the connection is kept for the next request.
        const int connections = server.connectionCount();
        QVERIFY(await(client.get(server.url("/secure"))).ok);
        QCOMPARE(server.connectionCount(), connections);
    }

    void tlsErrors_data()
    {
        QTest::addColumn<QString>("rootCA");
        QTest::addColumn<bool>("tls13Only");
        QTest::addColumn<bool>("ignore");
        QTest::addColumn<bool>("ok");

        QTest::newRow("untrusted server, errors not ignored") << "client" << false << false << false;
        QTest::newRow("untrusted server, errors ignored") << "client" << false << true << true;
        QTest::newRow("trusted server") << "ca" << false << false << true;
        QTest::newRow("server without TLS 1.2") << "ca" << true << true << false;
    }

    void tlsErrors()
    {
        QFETCH(QString, rootCA);
        QFETCH(bool, tls13Only);
        QFETCH(bool, ignore);
        QFETCH(bool, ok);

        FakeHttpServer server;
        QSslConfiguration config = tls.serverConfiguration(false);
        if (tls13Only)
            config.setProtocol(QSsl::TlsV1_3OrLater);
        server.setTls(config);
        server.on("GET", "/", Reply::text(200, "in"));
        QVERIFY(server.listen());

        HttpClient client;
        client.setIgnoreSslErrors(ignore);
        // The client certificate is signed by the CA, but is no CA itself.
        client.setTLSRootCA(rootCA == "ca" ? tls.caCertPath() : tls.clientCertPath());
        client.setTLSCert(tls.clientCertPath());
        client.setTLSKey(tls.clientKeyPath());

        LogCapture log;
        const Outcome o = await(client.get(server.url()));
        QVERIFY(o.settled);
        QCOMPARE(o.ok, ok);
        QCOMPARE(o.status, ok ? 200 : 0);
        const QStringList lines = log.lines();
        const bool reported = lines.contains("[HttpClient] SSL Error(s) occured : ");
        QCOMPARE(reported, rootCA != "ca");
        QCOMPARE(lines.contains("[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)"),
                 reported && ignore);
        if (reported)
            QVERIFY(lines.filter(QRegularExpression("^\\[HttpClient\\]  - .+")).size() > 0);
    }

    // Credentials come from the owner through the signal.
    void credentials()
    {
        FakeHttpServer server;
        server.setBasicAuth("esb", "p@ss");
        server.on("GET", "/", Reply::text(200, "in"));
        QVERIFY(server.listen());

        HttpClient refused;
        const Outcome no = await(refused.get(server.url()));
        QVERIFY(!no.ok);
        QCOMPARE(no.status, 401);

        HttpClient client;
        int asked = 0;
        connect(&client, &HttpClient::authRequired, this, [&](QNetworkReply *, QAuthenticator *auth) {
            ++asked;
            auth->setUser("esb");
            auth->setPassword("p@ss");
        });
        const Outcome yes = await(client.get(server.url()));
        QVERIFY(yes.ok);
        QCOMPARE(asked, 1);
    }

    // Progress goes on across a redirect; percentages rise to 100.
    void progress()
    {
        FakeHttpServer server;
        QByteArray big(8 * 1000 * 1000, 'x');
        server.on("GET", "/big", Reply::text(200, big).inPieces(4));
        server.on("GET", "/start", Reply::redirect(302, "/big"));
        QVERIFY(server.listen());

        HttpClient client;
        const Outcome o = await(client.get(server.url("/start")));
        QVERIFY(o.ok);
        QCOMPARE(o.value.toString().size(), big.size());
        QVERIFY(o.progress.size() >= 3);
        QCOMPARE(o.progress.last().first, 100);
        QCOMPARE(o.progress.last().second, QString("Downloaded 8.0 MB / 8.0 MB"));
        int partial = 0;
        for (int i = 0; i < o.progress.size(); ++i) {
            if (i > 0)
                QVERIFY(o.progress.at(i).first >= o.progress.at(i - 1).first);
            if (o.progress.at(i).first > 0 && o.progress.at(i).first < 100)
                ++partial;
            QVERIFY(o.progress.at(i).second.startsWith("Downloaded "));
        }
        QVERIFY(partial > 0);
    }

    void sizeTexts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << qint64(-1) << "-- KB";
        QTest::newRow("zero") << qint64(0) << "0.0 KB";
        QTest::newRow("just under a million") << qint64(999999) << "1000.0 KB";
        QTest::newRow("a million") << qint64(1000000) << "1000.0 KB";
        QTest::newRow("a million and one") << qint64(1000001) << "1.0 MB";
        QTest::newRow("a billion") << qint64(1000000000) << "1000.0 MB";
        QTest::newRow("one and a half billion") << qint64(1500000000) << "1.5 GB";
    }

    void sizeTexts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(HttpClient::bytesToStr(bytes), text);
    }

    // A password in a URL reaches neither the log nor an error text.
    void passwordsStayOut()
    {
        FakeHttpServer server;
        server.on("POST", "/first", Reply::redirect(307, "/missing"));
        QVERIFY(server.listen());
        QUrl url = server.url("/first");
        url.setUserName("bus");
        url.setPassword("s3cret");

        LogCapture log;
        HttpClient client;
        client.setHeader("Content-Type", "application/json");
        const Outcome o = await(client.post(url, QJsonObject{{"a", 1}}));
        QVERIFY(o.settled);
        QCOMPARE(o.status, 404);
        QVERIFY(!o.value.toString().isEmpty());
        QVERIFY2(!o.value.toString().contains("s3cret"), qPrintable(o.value.toString()));
        QVERIFY(log.lines().size() >= 4);
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains("s3cret"), qPrintable(line));
        QVERIFY(log.lines().contains("[HttpClient] WARN: Request was redirected to : " +
                                     withPath(server.url(), "/missing").toString().replace("://", "://bus@")));
    }

    // Bodies sent and the URLs of the requests reach the log with their
    // secrets masked: by key, by JSON member of their group, and in URLs.
    void secretsStayOutOfTheLog()
    {
        FakeHttpServer server;
        server.setFallback(Reply::json(200, QJsonObject{{"ok", true}}));
        QVERIFY(server.listen());
        QUrl url = server.url("/heartbeat");
        url.setUserName("bus");
        url.setPassword("s3cret");
        const QJsonObject body{{"mqtt", QJsonObject{{"password", "hunter2"}}},
                               {"gui/settingsPin", "4711"},
                               {"cameras/front", "rtsp://cam:pa55@10.0.0.5/live"}};

        LogCapture log;
        HttpClient client;
        QVERIFY(await(client.post(url, body)).ok);
        QVERIFY(await(client.put(url, body)).ok);
        QVERIFY(await(client.put(url, QJsonValue(QString::fromUtf8(QJsonDocument(body).toJson())))).ok);

        const QStringList data = log.lines().filter("[HttpClient] Data : ");
        QCOMPARE(data.size(), 3);
        for (const QString &line : data)
            QCOMPARE(line.count("****"), 3);
        for (const QString &line : log.lines()) {
            for (const char *leak : {"s3cret", "hunter2", "4711", "pa55"})
                QVERIFY2(!line.contains(leak), qPrintable(line));
        }
        // What the server received is untouched.
        QCOMPARE(server.requests().size(), 3);
        QCOMPARE(QJsonDocument::fromJson(server.requests().at(0).body).object(), body);
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
