/*
 * Runs a GPSManager against a simulated service over a real publish/subscribe connection and
 * checks its requests, its signals and its stored records. ProxyFixture holds the client,
 * GpsSimulator records what arrives and answers it, and tests inject JSON with fx->deliver().
 * Client and simulator are shared by the whole run. silentOnConnection() must come first, because
 * it builds the first manager and connects the shared client; Qt Test runs the slots in
 * declaration order. Later tests on the shared client begin with makeProxy(), so no record or
 * request carries over from one row to the next.
 */
#include "GPSManager.h"
#include "GpsSimulator.h"
#include "ProxyFixture.h"

#include <QtTest>

using manager::GPSManager;
using sim::GpsSimulator;

namespace {
// Topic prefix given to both the manager and the simulator. The two must agree, since requests and
// reports are matched by this prefix plus a suffix such as "/info" or "/enable".
const QString Root = QStringLiteral("lane/gps");
} // namespace

class TestGps : public QObject
{
    Q_OBJECT

private:
    // Owned by this class through raw pointers: created in initTestCase() and freed in
    // cleanupTestCase().
    ProxyFixture *fx = nullptr;
    GpsSimulator *gpsSim = nullptr;
    // Null until silentOnConnection() creates it, then replaced by each makeProxy() call.
    GPSManager *gps = nullptr;

    // Gives the calling test a manager with untouched records and a simulator with an empty
    // request list. The client has to be connected already.
    void makeProxy()
    {
        QVERIFY(fx->settleNewProbe()); // what the simulator sent before has arrived
        // The old manager goes before the new one is built, so two of them never react to the same
        // message.
        delete gps;
        gps = new GPSManager(fx->client, Root);
        // The second settling comes before the clearing, so that traffic still under way while the
        // new manager was set up is not counted as the test's own.
        QVERIFY(fx->settleNewProbe());
        gpsSim->clearRequests();
    }

    // Flattens the record so that one QCOMPARE covers all its fields. The keys must be the same as
    // in info_data(), because a map with a missing or extra key compares unequal.
    static QVariantMap infoMap(const GPSManager::Info &i)
    {
        return {{"firmware", i.firmware}, {"manufacturer", i.manufacturer}, {"model", i.model}, {"imei", i.imei},
                {"assisted", i.assisted}, {"type", i.type},                 {"version", i.version}};
    }

    static QVariantMap statusMap(const GPSManager::Status &s)
    {
        return {{"fix", s.fix}, {"state", s.state}, {"simulation", s.simulation}, {"error", s.error}};
    }

    // The values carry no names, so their position is their meaning: the rows in telemetry_data()
    // must keep exactly this order. dateTime is left out and checked separately in telemetry().
    static QVariantList telemetryList(const GPSManager::Telemetry &t)
    {
        return {t.latitude,      t.longitude,     t.altitude,         t.direction,          t.groundSpeed,
                t.verticalSpeed, t.verticalAccuracy, t.horizontalAccuracy, t.magneticVariation};
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores signal arguments as QVariant, so the record types must be known to the
        // meta-type system before a spy is created; the tests later unpack them with value<>().
        qRegisterMetaType<GPSManager::Info>();
        qRegisterMetaType<GPSManager::Status>();
        qRegisterMetaType<GPSManager::Telemetry>();
        fx = new ProxyFixture;
        gpsSim = new GpsSimulator(Root);
        // Only started here. The client is connected later, in silentOnConnection(), so that a
        // manager can exist before the connection does.
        QVERIFY(fx->start(*gpsSim));
        // These two extra subscriptions bring topics outside the manager's tree to the shared
        // client. Without them the "foreign topic" and "prefix before the root" rows of
        // droppedMessages() would have nothing to ignore.
        fx->client.subscribe("other/#", 0);
        fx->client.subscribe("+/" + Root + "/info", 0);
    }

    void cleanupTestCase()
    {
        // The manager holds on to the fixture's client, so it is deleted before the fixture.
        delete gps;
        delete fx;
        delete gpsSim;
    }

    // Subscribes to its whole tree and asks for nothing, not even on connection.
    void silentOnConnection()
    {
        gps = new GPSManager(fx->client, Root);
        QVERIFY(fx->connectClient());
        QVERIFY(gpsSim->requests().isEmpty());
        // One message that raises the signal proves that the subscription works, so the empty
        // request lists are not just the result of a dead connection.
        QSignalSpy data(gps, &GPSManager::telemetryChanged);
        QVERIFY(fx->deliver(Root + "/data", R"({"latitude": "1"})"));
        QCOMPARE(data.count(), 1);
        QVERIFY(gpsSim->requests().isEmpty());
    }

    // The numbers are what the simulator reports back after each request: fix 3 and state 2 once
    // enabled, fix 0 and state 1 once disabled.
    void requests_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<int>("fix");
        QTest::addColumn<int>("state");
        QTest::newRow("enable") << true << 3 << 2;
        QTest::newRow("disable") << false << 0 << 1;
    }

    void requests()
    {
        QFETCH(bool, enable);
        QFETCH(int, fix);
        QFETCH(int, state);

        makeProxy();
        // Created before the request, so that a quick answer cannot slip past the count.
        QSignalSpy status(gps, &GPSManager::statusChanged);
        LogCapture log;
        QVERIFY(enable ? gps->enable() : gps->disable());
        const QString suffix = enable ? "/enable" : "/disable";
        QTRY_COMPARE_WITH_TIMEOUT(gpsSim->requests(suffix).size(), 1, ProxyFixture::Timeout);
        const sim::MqttMessage m = gpsSim->requests(suffix).first();
        // The topic suffix alone carries the command; the payload stays empty.
        QCOMPARE(m.payload, QByteArray());
        QCOMPARE(m.qos, 0);
        QCOMPARE(m.retain, false);

        // The simulated service answers with its status.
        QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, ProxyFixture::Timeout);
        QCOMPARE(gps->status().fix, fix);
        QCOMPARE(gps->status().state, state);
        QCOMPARE(gps->status().simulation, true);
        // Our own request came back through the subscription: no parse failure.
        QCOMPARE(logCount(log, "critical:"), 0);
    }

    // Uses a fixture of its own, since stopping the shared broker would break the tests that
    // follow. The client connects first, so this covers a connection that was lost, and both calls
    // must report it by returning false.
    void requestsWithoutBroker()
    {
        ProxyFixture local;
        GpsSimulator localSim(Root);
        QVERIFY(local.start(localSim));
        // Declared last, so it is destroyed first, while the client it was given still exists.
        GPSManager proxy(local.client, Root);
        QVERIFY(local.connectClient());
        QVERIFY(local.stopBroker());
        QVERIFY(!proxy.enable());
        QVERIFY(!proxy.disable());
    }

    void info_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        const QVariantMap empty{{"firmware", ""}, {"manufacturer", ""}, {"model", ""}, {"imei", ""},
                                {"assisted", false}, {"type", ""}, {"version", ""}};
        QTest::newRow("full")
            << QByteArray(R"({"device": {"firmware": "F1", "manufacturer": "u-blox", "model": "M8",
                              "imei": "35-209900-176148-1", "assisted": true},
                              "service": {"type": "gpsd", "version": "3.2"}})")
            << QVariantMap{{"firmware", "F1"}, {"manufacturer", "u-blox"}, {"model", "M8"},
                           {"imei", "35-209900-176148-1"}, {"assisted", true}, {"type", "gpsd"}, {"version", "3.2"}};
        QTest::newRow("no objects") << QByteArray("{}") << empty;
        // A value of the wrong JSON type counts as missing and is not converted: the number 1
        // gives an empty firmware, the text "yes" gives false, and a service that is no object
        // leaves type and version empty.
        QTest::newRow("mistyped")
            << QByteArray(R"({"device": {"firmware": 1, "assisted": "yes"}, "service": "gpsd"})") << empty;
    }

    // Every info message emits the whole record, changed or not.
    void info()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        makeProxy();
        QSignalSpy spy(gps, &GPSManager::infoChanged);
        QVERIFY(fx->deliver(Root + "/info", payload));
        QVERIFY(fx->deliver(Root + "/info", payload));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(infoMap(spy.last().at(0).value<GPSManager::Info>()), expected);
        QCOMPARE(infoMap(gps->info()), expected);
    }

    void status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        // Expected whenever "service" is not the JSON value true. The other members are then
        // ignored, so even a payload with fix 3 and state 2 ends as fix 0, state -1 and this fixed
        // error text.
        const QVariantMap offline{{"fix", 0}, {"state", -1}, {"simulation", false}, {"error", "Manager is offline"}};
        QTest::newRow("running") << QByteArray(R"({"service": true, "device": {"fix": 3, "state": 2}})")
                                 << QVariantMap{{"fix", 3}, {"state", 2}, {"simulation", false}, {"error", ""}};
        QTest::newRow("error and simulation")
            << QByteArray(R"({"service": true, "simulation": true, "device": {"fix": 1, "state": 5, "error": "no antenna"}})")
            << QVariantMap{{"fix", 1}, {"state", 5}, {"simulation", true}, {"error", "no antenna"}};
        QTest::newRow("null error") << QByteArray(R"({"service": true, "device": {"fix": 2, "state": 2, "error": null}})")
                                    << QVariantMap{{"fix", 2}, {"state", 2}, {"simulation", false}, {"error", ""}};
        // The service is running here, so unreadable numbers fall back to 0; state -1 is kept for
        // the offline case.
        QTest::newRow("mistyped numbers")
            << QByteArray(R"({"service": true, "simulation": "yes", "device": {"fix": "3", "state": null}})")
            << QVariantMap{{"fix", 0}, {"state", 0}, {"simulation", false}, {"error", ""}};
        QTest::newRow("no service member") << QByteArray(R"({"device": {"fix": 3, "state": 2}})") << offline;
        QTest::newRow("service false")
            << QByteArray(R"({"service": false, "simulation": true, "device": {"fix": 3, "state": 2, "error": "x"}})")
            << offline;
        QTest::newRow("service as text") << QByteArray(R"({"service": "true", "device": {"fix": 3}})") << offline;
    }

    void status()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        makeProxy();
        // Start from a running report, so every field has to be rewritten.
        QVERIFY(fx->deliver(Root + "/status",
                            R"({"service": true, "simulation": true, "device": {"fix": 9, "state": 9, "error": "e"}})"));
        // Created after the first report, so the count of 2 covers only the two deliveries of the
        // row's payload.
        QSignalSpy spy(gps, &GPSManager::statusChanged);
        QVERIFY(fx->deliver(Root + "/status", payload));
        QVERIFY(fx->deliver(Root + "/status", payload));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(statusMap(spy.last().at(0).value<GPSManager::Status>()), expected);
        QCOMPARE(statusMap(gps->status()), expected);
    }

    void telemetry_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantList>("expected"); // latitude .. magneticVariation, in record order
        QTest::newRow("latitude only") << QByteArray(R"({"latitude": "37.5"})")
                                       << QVariantList{37.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        QTest::newRow("every member")
            << QByteArray(R"({"latitude": "45.1", "longitude": "-13.25", "altitude": "120", "direction": "271.5",
                              "groundSpeed": "12.5", "verticalSpeed": "-0.5", "verticalAccuracy": "3",
                              "horizontalAccuracy": "1.5", "magneticVariation": "2.25"})")
            << QVariantList{45.1, -13.25, 120.0, 271.5, 12.5, -0.5, 3.0, 1.5, 2.25};
        // Members are read from JSON strings only: the bare number 37.5 becomes 0, while the text
        // "8" becomes 8.0.
        QTest::newRow("numbers are not read") << QByteArray(R"({"latitude": 37.5, "longitude": "8"})")
                                              << QVariantList{0.0, 8.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        QTest::newRow("null and junk") << QByteArray(R"({"latitude": null, "longitude": "east", "altitude": true})")
                                       << QVariantList{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        // Text that yields no finite double becomes 0, including "1e999", which is beyond the
        // range of a double. The valid "12" beside it is still taken, so one bad member does not
        // spoil the rest.
        QTest::newRow("not finite") << QByteArray(R"({"latitude": "nan", "longitude": "inf", "altitude": "-inf",
                                                      "direction": "1e999", "groundSpeed": "12"})")
                                    << QVariantList{0.0, 0.0, 0.0, 0.0, 12.0, 0.0, 0.0, 0.0, 0.0};
        QTest::newRow("empty object") << QByteArray("{}")
                                      << QVariantList{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    }

    // Every message rewrites every field, and is emitted even when nothing changed.
    void telemetry()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVariantList, expected);
        makeProxy();
        // Sets every field to 1 first. A member absent from the row's payload must then return to
        // 0 and not keep its old value.
        QVERIFY(fx->deliver(Root + "/data",
                            R"({"latitude": "1", "longitude": "1", "altitude": "1", "direction": "1",
                                "groundSpeed": "1", "verticalSpeed": "1", "verticalAccuracy": "1",
                                "horizontalAccuracy": "1", "magneticVariation": "1"})"));
        QSignalSpy spy(gps, &GPSManager::telemetryChanged);
        QVERIFY(fx->deliver(Root + "/data", payload));
        QVERIFY(fx->deliver(Root + "/data", payload));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(telemetryList(gps->telemetry()), expected);
        QCOMPARE(telemetryList(spy.last().at(0).value<GPSManager::Telemetry>()), expected);
        QVERIFY(gps->telemetry().dateTime.isNull());
    }

    void droppedMessages_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("logged");
        QTest::newRow("empty info") << Root + "/info" << QByteArray() << "critical: Failed to parse JSON message: ";
        QTest::newRow("malformed status") << Root + "/status" << QByteArray("{\"service\": tru")
                                          << "critical: Failed to parse JSON message: {\"service\": tru";
        QTest::newRow("other topic below the root") << Root + "/device/info" << QByteArray(R"({"device": {}})")
                                                    << "";
        // Ends like a valid info topic, so it is ignored only if the root is matched from the
        // start of the topic.
        QTest::newRow("prefix before the root") << "x/" + Root + "/info" << QByteArray(R"({"device": {}})") << "";
        // The payload is not JSON, yet no log line is expected: a foreign topic must be dropped
        // before any parsing.
        QTest::newRow("foreign topic") << "other/info" << QByteArray("garbage") << "";
    }

    void droppedMessages()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, logged);
        makeProxy();
        QSignalSpy info(gps, &GPSManager::infoChanged);
        QSignalSpy status(gps, &GPSManager::statusChanged);
        QSignalSpy data(gps, &GPSManager::telemetryChanged);
        LogCapture log;
        QVERIFY(fx->deliver(topic, payload));
        QCOMPARE(info.count() + status.count() + data.count(), 0);
        const QStringList criticals = logMatching(log, "critical:");
        // Compares the full list, so an empty "logged" column means that no critical line at all
        // may appear.
        QCOMPARE(criticals, logged.isEmpty() ? QStringList() : QStringList{logged});
    }
};

// Provides a main() with a QCoreApplication, whose event loop the waits and spies need. The moc
// file is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestGps)
#include "tst_gps.moc"
