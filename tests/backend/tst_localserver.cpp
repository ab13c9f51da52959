/*
 * Drives the weighing client against two loopback simulators, a service bus that answers equipment
 * lookups and a weighing server that takes passages. A typical test builds a Lane, writes the
 * "local" settings, creates the client and then checks what it leaves behind: stored settings,
 * recorded requests, the settled result and captured log lines. The order matters, because the
 * client reads its settings and logs while it is being constructed, so settings and log capture
 * come first when start-up is under test. Log lines are matched letter for letter, so rewording a
 * message in the client breaks tests here. Network results need the event loop, hence the QTRY
 * waits; checks without a wait demand an immediate effect.
 */
#include "tst_esb/BusFixture.h"

#include "LocalServer.h"
#include "LocalServerLane.h"
#include "LogCapture.h"
#include "TlsFixture.h"
#include "WeighingServerSimulator.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using Backend::ESB;
using Backend::LocalServer;
using sim::ServiceBusSimulator;
using sim::WeighingServerSimulator;

namespace {

// The lane as the weighing client sees it: the bus client and the cameras by name.
struct FakeLane : Backend::LocalServerLane
{
    // Borrowed pointer, null until the Lane constructor points it at the bus client that Lane
    // owns.
    ESB *bus = nullptr;
    QMap<QString, QString> cameras; // name -> zorad id

    ESB *esb() const override { return bus; }
    // An absent name returns false and leaves zoradId untouched, while a known camera with an
    // empty id returns true. The two cases lead to different warnings in lookup().
    bool findCamera(const QString &name, QString *zoradId) const override
    {
        if (!cameras.contains(name))
            return false;
        *zoradId = cameras.value(name);
        return true;
    }
};

// A bus, a weighing server and the lane; the client is made by the test.
struct Lane : BusFixture
{
    // Members are destroyed in reverse order and before the base class, so the bus client goes
    // before the config and simulator in BusFixture that it was built from.
    WeighingServerSimulator weighing;
    std::unique_ptr<ESB> esb;
    FakeLane lane;

    // The settings override the defaults of BusFixture. Without an override "local/url" and
    // "local/scaleId" stay empty, so a client made without configure() starts with a lookup.
    explicit Lane(const QMap<QString, QVariant> &settings = {})
        : BusFixture(settings)
    {
        weighing.listen();
        esb = makeEsb();
        lane.bus = esb.get();
    }

    // A complete configuration pointing at the weighing simulator.
    void configure(const QString &path = "/")
    {
        // The address is read from the simulator at the time of the call, so after a switch to TLS
        // this must run again or run later. It also works under a live client, which is how
        // lateLookupAnswer() plays the operator.
        config->fromJson(QJsonObject{
            {"local", QJsonObject{{"url", weighing.url(path).toString()}, {"scaleId", "SCALE-1"}}}});
    }

    // The client is given the address of the lane member, so it must not outlive this object.
    // Tests declare the client after the Lane, which destroys it first.
    std::unique_ptr<LocalServer> makeClient() { return std::make_unique<LocalServer>(*config, &lane); }
};

} // namespace

// Qt Test runs each private slot as a test. A slot with the _data suffix fills the table for the
// test it is named after, which then runs once per row. There is no shared fixture state: a test
// that needs the simulators builds its own Lane.
class tst_LocalServer : public QObject
{
    Q_OBJECT

private slots:
    void completeConfigurationNeedsNoLookup();
    void lookup_data();
    void lookup();
    void failedLookupRunsAgain();
    void storedUrlWithoutHostIsLookedUp();
    void lateLookupAnswer_data();
    void lateLookupAnswer();
    void parseUrl_data();
    void parseUrl();
    void configurationChanges();

    void passageBody_data();
    void passageBody();
    void passageAnswers_data();
    void passageAnswers();
    void passageNotSent_data();
    void passageNotSent();
    void challengeAnsweredFromUrl();
    void httpsServer_data();
    void httpsServer();
};

void tst_LocalServer::completeConfigurationNeedsNoLookup()
{
    Lane f;
    QUrl url = f.weighing.url("/");
    url.setUserName("op");
    url.setPassword("w3igh");
    f.config->fromJson(QJsonObject{{"local", QJsonObject{{"url", url.toString()}, {"scaleId", "SCALE-1"}}}});

    // Capture has to start before makeClient(), since the banner is written during construction.
    LogCapture log;
    auto client = f.makeClient();
    const QString rule(40, '-');
    const QStringList banner = log.matching("[Backend::LocalServer] ");
    // The whole filtered list is compared, so one extra line, such as a lookup warning, fails the
    // test. The stored URL holds user name and password, but the banner may show the user name
    // only.
    QCOMPARE(banner,
             QStringList({"[Backend::LocalServer] " + rule, "[Backend::LocalServer]  LOCAL SERVER CONFIGURATION",
                          "[Backend::LocalServer] " + rule,
                          "[Backend::LocalServer]  Local server : " + QString("http://op@127.0.0.1:%1/")
                                                                        .arg(f.weighing.port()),
                          "[Backend::LocalServer]  Scale Id     : SCALE-1", "[Backend::LocalServer] " + rule}));
    QCOMPARE(f.bus.count(ServiceBusSimulator::EquipmentLookup), 0);
}

void tst_LocalServer::lookup_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QString>("zoradId");
    QTest::addColumn<QString>("weighingId"); // "-": the bus does not know the camera
    QTest::addColumn<QString>("serverIp");
    // Empty marks a row whose lookup succeeds; lookup() branches on it.
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("url"); // stored "local/url"; empty: nothing applied

    const QString failed = "ERROR: Equipemnt lookup failed";
    // lookup() still registers "alpr2" for this row, which proves that the back camera does not
    // stand in for the front one.
    QTest::newRow("no front camera") << false << "" << "" << "" << "WARN: Front ALPR1 camera not found. Cannot perform lookup."
                                     << "";
    QTest::newRow("camera without id") << true << "" << "" << ""
                                       << "WARN: Front ALPR1 camera Zorad ID not found. Cannot perform lookup." << "";
    QTest::newRow("unknown to the bus") << true << "CAM-7" << "-" << "" << failed << "";
    // An empty answer is no configuration: it is retried, never stored.
    QTest::newRow("empty weighing id") << true << "CAM-7" << "" << "10.1.2.3" << failed << "";
    QTest::newRow("empty server") << true << "CAM-7" << "SCALE-3" << "" << failed << "";
    // A host name cannot contain a space, so this answer is not empty and still gives no usable
    // URL. It must count as a failed lookup.
    QTest::newRow("unusable server") << true << "CAM-7" << "SCALE-3" << "bad host" << failed << "";
    // A bare address or host name gets the http scheme and port 8080, while a full URL keeps its
    // own scheme, port and path.
    QTest::newRow("bare address") << true << "CAM-7" << "SCALE-3" << "10.1.2.3" << ""
                                  << "http://10.1.2.3:8080";
    QTest::newRow("host name") << true << "CAM-7" << "SCALE-3" << "weigh.lane" << "" << "http://weigh.lane:8080";
    QTest::newRow("full url") << true << "CAM-7" << "SCALE-3" << "https://10.1.2.3:8443/w" << ""
                              << "https://10.1.2.3:8443/w";
    // Unescaped in a URL, the slash would split the id and the question mark would start a query.
    // The row passes only if the bus simulator recognises the id as a whole.
    QTest::newRow("id with slash") << true << "LANE/7?x" << "SCALE-3" << "10.1.2.4" << "" << "http://10.1.2.4:8080";
}

void tst_LocalServer::lookup()
{
    QFETCH(bool, camera);
    QFETCH(QString, zoradId);
    QFETCH(QString, weighingId);
    QFETCH(QString, serverIp);
    QFETCH(QString, warning);
    QFETCH(QString, url);

    Lane f;
    if (camera)
        f.lane.cameras["alpr1"] = zoradId;
    f.lane.cameras["alpr2"] = "CAM-BACK";
    // With "-" the simulator has no entry at all, whereas an empty weighingId registers an entry
    // whose field is empty. Both must end in the same error.
    if (weighingId != "-")
        f.bus.setEquipment(zoradId, {weighingId, serverIp});

    LogCapture log;
    auto client = f.makeClient();
    // Checked without waiting: the decision to look up is made and logged during construction,
    // before the bus has answered.
    QVERIFY(log.contains("[Backend::LocalServer] WARN: local/url is invalid. Performing equipment lookup"));
    if (!warning.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Backend::LocalServer] " + warning), 5000);
        // The retry is only announced here. The two waits together last at most 10 seconds, so the
        // test ends before the 15 seconds are over.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Backend::LocalServer] WARN: Attempting again in 15 sec(s)"), 5000);
        // Nothing may be stored from a partial answer. In the "empty server" row the bus does
        // supply SCALE-3, yet the scale id must stay empty.
        QCOMPARE(f.config->get("local/url").toString(), QString());
        QCOMPARE(f.config->get("local/scaleId").toString(), QString());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.config->get("local/url").toString(), url, 5000);
    // Compared without a wait, so the client has to store the URL and the scale id in the same
    // turn of the event loop.
    QCOMPARE(f.config->get("local/scaleId").toString(), weighingId);
    QVERIFY(log.contains("[Backend::LocalServer] Performing equiment lookup with ESB : alprId" + zoradId));
    QVERIFY(log.contains("[Backend::LocalServer] Equipment lookup succeeded"));
    QVERIFY(log.contains("[Backend::LocalServer]  Scale Id     : " + weighingId));
    QVERIFY(!log.contains("Attempting again"));
    // Storing the result is itself a change of the "local" settings, which the client watches.
    // That change must not set off a second lookup.
    QCOMPARE(log.count("Performing equiment lookup"), 1);
}

void tst_LocalServer::failedLookupRunsAgain()
{
    Lane f;
    f.lane.cameras["alpr1"] = "CAM-7";
    // An entry with an empty weighing id makes the first attempt fail although the bus knows the
    // camera.
    f.bus.setEquipment("CAM-7", {"", "10.1.2.3"});
    LogCapture log;
    auto client = f.makeClient();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Backend::LocalServer] ERROR: Equipemnt lookup failed"), 5000);

    // The bus learns the scale: the next attempt configures the client.
    f.bus.setEquipment("CAM-7", {"SCALE-3", "10.1.2.3"});
    // The first failure has already been logged, so a 15-second wait may be running. The 5-second
    // limit below holds only if the new interval also shortens a wait in progress.
    client->setLookupRetryInterval(50);
    QTRY_COMPARE_WITH_TIMEOUT(f.config->get("local/scaleId").toString(), QString("SCALE-3"), 5000);
    QCOMPARE(f.config->get("local/url").toString(), QString("http://10.1.2.3:8080"));
    QCOMPARE(log.count("Performing equiment lookup"), 2);
}

void tst_LocalServer::storedUrlWithoutHostIsLookedUp()
{
    Lane f;
    // The URL is not empty but has no host, so testing for an empty string would not be enough.
    // The scale id is complete, yet the lookup replaces both values and SCALE-1 becomes SCALE-3.
    f.config->fromJson(QJsonObject{{"local", QJsonObject{{"url", "http://:8080"}, {"scaleId", "SCALE-1"}}}});
    f.lane.cameras["alpr1"] = "CAM-7";
    f.bus.setEquipment("CAM-7", {"SCALE-3", "10.1.2.3"});
    LogCapture log;
    auto client = f.makeClient();
    QVERIFY(log.contains("[Backend::LocalServer] WARN: local/url is invalid. Performing equipment lookup"));
    QTRY_COMPARE_WITH_TIMEOUT(f.config->get("local/url").toString(), QString("http://10.1.2.3:8080"), 5000);
    QCOMPARE(f.config->get("local/scaleId").toString(), QString("SCALE-3"));
}

void tst_LocalServer::lateLookupAnswer_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("clientGone"); // else the operator completes the configuration

    QTest::newRow("client gone, answer") << true << true;
    // The failure rows matter because a failed lookup normally schedules another attempt, which
    // must not happen once the client is gone or configured.
    QTest::newRow("client gone, failure") << false << true;
    QTest::newRow("configured by hand, answer") << true << false;
    QTest::newRow("configured by hand, failure") << false << false;
}

// The engine goes with its client, or the operator configures it, while the
// bus is still answering a lookup: the answer changes nothing.
void tst_LocalServer::lateLookupAnswer()
{
    QFETCH(bool, known);
    QFETCH(bool, clientGone);

    Lane f;
    f.lane.cameras["alpr1"] = "CAM-7";
    if (known)
        f.bus.setEquipment("CAM-7", {"SCALE-3", "10.1.2.3"});
    // The delay keeps the request open long enough for the test to act between question and
    // answer. The wait on the request count below makes sure that the lookup has really reached
    // the bus.
    f.bus.setDelay(ServiceBusSimulator::EquipmentLookup, 200);
    auto client = f.makeClient();
    client->setLookupRetryInterval(10);
    QTRY_COMPARE_WITH_TIMEOUT(f.bus.count(ServiceBusSimulator::EquipmentLookup), 1, 5000);

    LogCapture log;
    // Only the weighing client is destroyed. The bus client lives on in the Lane and still
    // receives the answer, so its log line can serve as the signal that the answer has arrived.
    if (clientGone)
        client.reset();
    else
        f.configure();
    // The lookup's own answer, not that of a version poll.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(known ? "[Backend::ESB] Received response : {\"localServerIp\""
                                                : "[Backend::ESB] ERROR: Operation failed : (404)"),
                             5000);
    QCOMPARE(f.config->get("local/url").toString(), clientGone ? QString() : f.weighing.url("/").toString());
    // After configuration by hand SCALE-1 must remain; SCALE-3 would mean that the late answer had
    // overwritten the operator's values.
    QCOMPARE(f.config->get("local/scaleId").toString(), QString(clientGone ? "" : "SCALE-1"));
    QVERIFY(!log.contains("Attempting again"));
    QVERIFY(!log.contains("Equipment lookup succeeded"));
    QVERIFY(!log.contains("Equipemnt lookup failed"));
}

void tst_LocalServer::parseUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("url");

    QTest::newRow("IPv4") << "192.168.5.20" << "http://192.168.5.20:8080";
    QTest::newRow("host") << "scale-server" << "http://scale-server:8080";
    QTest::newRow("IPv6") << "fd00::5" << "http://[fd00::5]:8080";
    QTest::newRow("http url") << "http://10.0.0.1:9000/api" << "http://10.0.0.1:9000/api";
    QTest::newRow("https url") << "https://weigh.example:8443" << "https://weigh.example:8443";
    // An empty address is not rejected here but gives a URL without a host, the form that the
    // client treats as invalid when it finds it in the settings.
    QTest::newRow("empty") << "" << "http://:8080";
}

void tst_LocalServer::parseUrl()
{
    QFETCH(QString, address);
    QFETCH(QString, url);
    QCOMPARE(LocalServer::parseUrl(address), url);
}

void tst_LocalServer::configurationChanges()
{
    Lane f;
    f.configure();
    auto client = f.makeClient();

    LogCapture log;
    f.config->set("cameras/alpr1", "10.0.0.9");
    f.config->set("esb/hbIntervalSec", 30);
    // Keys outside "local/" must leave the client silent, so that unrelated changes do not make it
    // apply its configuration again.
    QCOMPARE(log.count("[Backend::LocalServer]"), 0);

    f.config->set("local/responseTimeoutMsec", 2000);
    // There is no wait between set() and this check, so the client must react before set()
    // returns.
    QVERIFY(log.contains("[Backend::LocalServer] WARN: Configuration changed. Applying."));
    QVERIFY(log.contains("[Backend::LocalServer]  LOCAL SERVER CONFIGURATION"));

    // A scale id taken away sends the client looking it up.
    f.config->set("local/scaleId", "");
    // The URL is still valid at this point, so the warning has to name the scale id as the reason.
    // The lane has no cameras, so no request goes to the bus.
    QVERIFY(log.contains("[Backend::LocalServer] WARN: local/scaleId is empty. Performing equipment lookup"));
}

void tst_LocalServer::passageBody_data()
{
    // The four bases cover a path with and without a trailing slash. Each must join with exactly
    // one slash: "/weigh/" and "/weigh" both give "/weigh/api/Passages".
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("plate");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");

    QTest::newRow("plate and card") << "/" << "ABC1234" << "04A1B2" << "/api/Passages"
                                    << QJsonObject{{"licensePlate", "ABC1234"}, {"cardId", "04A1B2"},
                                                   {"scaleId", "SCALE-1"}};
    // A plate of "NONE" and an empty card are sent as JSON null; the keys themselves stay in the
    // body.
    QTest::newRow("no plate, no card") << "" << "NONE" << "" << "/api/Passages"
                                       << QJsonObject{{"licensePlate", QJsonValue()}, {"cardId", QJsonValue()},
                                                      {"scaleId", "SCALE-1"}};
    QTest::newRow("empty plate") << "/weigh/" << "" << "04A1B2" << "/weigh/api/Passages"
                                 << QJsonObject{{"licensePlate", QJsonValue()}, {"cardId", "04A1B2"},
                                                {"scaleId", "SCALE-1"}};
    // Only the exact upper-case "NONE" in the plate means no plate. In lower case it is sent as
    // read, and as a card id "NONE" has no special meaning.
    QTest::newRow("plate in lower case") << "/weigh" << "none" << "NONE" << "/weigh/api/Passages"
                                         << QJsonObject{{"licensePlate", "none"}, {"cardId", "NONE"},
                                                        {"scaleId", "SCALE-1"}};
}

void tst_LocalServer::passageBody()
{
    QFETCH(QString, base);
    QFETCH(QString, plate);
    QFETCH(QString, card);
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);

    Lane f;
    f.configure(base);
    auto client = f.makeClient();
    // sendData() takes the card first and the plate second, the reverse of the column order in the
    // table.
    auto outcome = follow(client->sendData({card, plate}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->resolved);
    const auto sent = f.weighing.requests().last();
    QCOMPARE(sent.request.method, QByteArray("POST"));
    QCOMPARE(sent.request.path, path);
    // The complete object is compared, so an extra member fails, and so does a missing key where
    // null is expected.
    QCOMPARE(sent.body, body);
    QCOMPARE(sent.request.header("accept"), QByteArray("application/json"));
    QCOMPARE(sent.request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(sent.request.header("User-Agent"), QByteArray("vexa/terminal"));
}

void tst_LocalServer::passageAnswers_data()
{
    QTest::addColumn<int>("status"); // 0: the simulator's record; -1: silence
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("id");
    QTest::addColumn<double>("weight");
    QTest::addColumn<bool>("created");
    QTest::addColumn<int>("retries");
    // Matched as part of a line, so an expected text may stop before the answer's body.
    QTest::addColumn<QString>("logged");

    QTest::newRow("record") << 0 << QByteArray() << true << "P1" << 0.0 << true << 0
                            << "Data sent successfully to local server : (201) ";
    // Every member has an unsuitable type or value: a numeric id, a weight as text, a date that
    // does not parse and a fractional count. Each falls back to its default, and the passage still
    // counts as sent because the status is 200.
    QTest::newRow("odd members")
        << 200 << QByteArray(R"({"id":42,"weightKg":"12","createdAt":"yesterday","retryCount":2.5})") << true << ""
        << 0.0 << false << 0 << "Data sent successfully to local server : (200) ";
    QTest::newRow("weighed") << 200
                             << QByteArray(R"({"id":"P9","weightKg":18250.5,"createdAt":"2026-05-04T08:00:01Z",)"
                                           R"("retryCount":3})")
                             << true << "P9" << 18250.5 << true << 3 << "Data sent successfully";
    // A body that is not JSON does not turn a successful status into a failure; the record is
    // simply left at its defaults.
    QTest::newRow("text answer") << 200 << QByteArray("stored") << true << "" << 0.0 << false << 0
                                 << "Data sent successfully to local server : (200) stored";
    QTest::newRow("error object") << 400 << QByteArray(R"({"error":"bad scale"})") << false << "" << 0.0 << false
                                  << 0 << R"(ERROR: Operation failed : (400) {"error":"bad scale"})";
    QTest::newRow("error text") << 503 << QByteArray("busy") << false << "" << 0.0 << false << 0
                                << "ERROR: Operation failed : (503) ";
    // No HTTP answer arrives, so the status in the log is 0.
    QTest::newRow("time-out") << -1 << QByteArray() << false << "" << 0.0 << false << 0
                              << "ERROR: Operation failed : (0) ";
}

void tst_LocalServer::passageAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, resolved);
    QFETCH(QString, id);
    QFETCH(double, weight);
    QFETCH(bool, created);
    QFETCH(int, retries);
    QFETCH(QString, logged);

    // A time-out of 300 ms instead of the default 1000 keeps the silent row short.
    Lane f({{"local/responseTimeoutMsec", 300}});
    f.configure();
    // Status 0 leaves the simulator to answer with its own record, id P1 with status 201. The
    // value -1 also skips this step and silences the simulator on the next line.
    if (status > 0)
        f.weighing.setAnswer(status, answer);
    f.weighing.setSilent(status < 0);
    auto client = f.makeClient();
    QSignalSpy comms(client.get(), &LocalServer::lastCommsChanged);
    QStringList order;
    // Signal and deferred result write to the same list, so the order in which they fire can be
    // checked: the signal must come first.
    connect(client.get(), &LocalServer::dataResponseReceived, this, [&] { order << "signal"; });

    LogCapture log;
    const auto sent = client->sendData({"04A1B2", "ABC1234"});
    sent.done([&](LocalServer::Response) { order << "resolved"; });
    auto outcome = follow(sent);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(outcome->value.id, id);
    QCOMPARE(outcome->value.weightKg, weight);
    QCOMPARE(outcome->value.createdAt.isValid(), created);
    QCOMPARE(outcome->value.retryCount, retries);
    QVERIFY2(log.contains("[Backend::LocalServer] " + logged), qPrintable(log.texts().join('\n')));
    if (resolved) {
        // Only the simulator's own record carries a scale id. The prepared answers have none, so
        // the field stays empty and is not filled from the settings.
        QCOMPARE(outcome->value.scaleId, QString(status == 0 ? "SCALE-1" : ""));
        QCOMPARE(order, QStringList({"signal", "resolved"}));
        QCOMPARE(comms.count(), 1);
        QVERIFY(qAbs(client->lastComms().secsTo(QDateTime::currentDateTime())) < 5);
    } else {
        QCOMPARE(outcome->value.id, QString());
        // A refusal such as 400 does come from the server, but it does not count as communication:
        // the time stays null and no signal is sent.
        QCOMPARE(comms.count(), 0);
        QVERIFY(client->lastComms().isNull());
        QVERIFY(order.isEmpty());
    }
}

void tst_LocalServer::passageNotSent_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("scaleId");
    QTest::addColumn<QString>("error");

    // "sim" is replaced by the simulator's address in the test, because the port is known only
    // once it listens.
    QTest::newRow("no scale id") << "sim" << "" << "ERROR: local/scaleId is empty. Cannot send data";
    QTest::newRow("no url") << "" << "SCALE-1" << "ERROR: local/url is invalid. Cannot send data";
    QTest::newRow("url without host") << "http://:8080" << "SCALE-1" << "ERROR: local/url is invalid. Cannot send data";
}

void tst_LocalServer::passageNotSent()
{
    QFETCH(QString, url);
    QFETCH(QString, scaleId);
    QFETCH(QString, error);

    Lane f;
    f.config->fromJson(QJsonObject{
        {"local", QJsonObject{{"url", url == "sim" ? f.weighing.url("/").toString() : url}, {"scaleId", scaleId}}}});
    auto client = f.makeClient();
    LogCapture log;
    auto outcome = follow(client->sendData({"04A1B2", "ABC1234"}));
    // Checked without waiting: sendData() must return a result that is already rejected, and
    // follow() must still see it although its handlers are attached afterwards.
    QVERIFY(outcome->rejected);
    QCOMPARE(outcome->value.id, QString());
    QVERIFY(log.contains("[Backend::LocalServer] " + error));
    QCOMPARE(f.weighing.requests().size(), 0);
}

void tst_LocalServer::challengeAnsweredFromUrl()
{
    Lane f;
    // The space in the password checks that the credential survives being written as URL text and
    // read back before it answers the challenge.
    f.weighing.setCredential("op", "w3 igh");
    QUrl url = f.weighing.url("/");
    url.setUserName("op");
    url.setPassword("w3 igh");
    f.config->fromJson(QJsonObject{{"local", QJsonObject{{"url", url.toString()}, {"scaleId", "SCALE-1"}}}});
    LogCapture log;
    auto client = f.makeClient();
    auto outcome = follow(client->sendData({"04A1B2", "ABC1234"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->resolved);
    // The text searched for is the part of the password before the space, so a leak is found
    // whether the space is logged as it is or percent-encoded.
    for (const QString &line : log.texts())
        QVERIFY2(!line.contains("w3"), qPrintable(line));

    url.setPassword("wrong");
    // The same client carries on with the changed URL. A credential remembered from the first
    // passage would let this one through, so the rejection shows that the new password is used.
    f.config->set("local/url", url.toString());
    outcome = follow(client->sendData({"04A1B2", "ABC1234"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->rejected);
}

void tst_LocalServer::httpsServer_data()
{
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::newRow("errors ignored") << true;
    QTest::newRow("errors count") << false;
}

void tst_LocalServer::httpsServer()
{
    QFETCH(bool, ignoreSslErrors);

    TlsFixture tls;
    QVERIFY2(tls.create(), qPrintable(tls.lastError()));
    Lane f({{"local/ignoreSslErrors", ignoreSslErrors}});
    // The simulator is already listening without TLS, so it is closed, given the certificate and
    // started again. configure() must follow, since only then does the simulator's URL begin with
    // https.
    f.weighing.close();
    f.weighing.setTls(tls.serverConfiguration(false));
    QVERIFY(f.weighing.listen());
    f.configure();
    // Guards the test itself: over plain http the passage would succeed whatever the setting says.
    QVERIFY(f.config->get("local/url").toString().startsWith("https://"));

    auto client = f.makeClient();
    auto outcome = follow(client->sendData({"04A1B2", "ABC1234"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 10000);
    // The certificate made by the fixture does not pass the client's checks, so the setting alone
    // decides whether the passage arrives and returns record P1.
    QCOMPARE(outcome->resolved, ignoreSslErrors);
    QCOMPARE(outcome->value.id, QString(ignoreSslErrors ? "P1" : ""));
}

// Runs under QCoreApplication, which supplies the event loop for sockets and timers without
// needing a display.
QTEST_GUILESS_MAIN(tst_LocalServer)
#include "tst_localserver.moc"
