/*
 * Tests the camera manager end to end: configuration goes in, simulated cameras are polled and
 * triggered over loopback, and their pushes come back through the manager's HTTP server as
 * readings. Lane builds that whole setup for a test, and Capture records what cameraProcess
 * finally delivers. Tests that exchange messages call Lane::ready() first, so that the server
 * listens and the cameras have answered a poll. The server tells cameras apart by the address a
 * push comes from, which is why simulators get loopback addresses of their own.
 */
#include "CameraManager.h"
#include "CameraSimulator.h"
#include "Config.h"
#include "ESB.h"
#include "Ethernet.h"
#include "IPv4.h"
#include "LogCapture.h"
#include "MqttClient.h"
#include "Net.h"
#include "Network.h"
#include "Plate.h"
#include "ShowOnFailure.h"
#include "TempFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <climits>
#include <memory>
#include <vector>

using manager::CameraManager;
using ReadingsMap = CameraManager::ReadingsMap;

// Only the path of the push address is set. Address and port must come from the manager, which is
// what followsAddressAndPort() checks.
static const QByteArray CameraSettings = R"({
  "alpr": {"http_post": {"url_path": "/plate"}},
  "ccr": {"http_post": {"url_path": "/container"}}
})";

// The terminal's side (configuration, MQTT client, network proxy, camera
// manager) and simulated cameras on their own loopback addresses.
struct Lane
{
    // Member order matters, as destruction runs backwards: the manager goes before the network,
    // the MQTT client and the configuration it was built from, and the folder goes last, after the
    // Config whose file lies in it.
    TempFolder folder;
    // Picked once, before the constructor body runs, so that the configuration, the simulators'
    // push target and ready() all use the same port.
    quint16 port = Net::freePort();
    std::unique_ptr<Config> config;
    manager::MqttClient mqtt;
    std::unique_ptr<manager::Network> network;
    std::unique_ptr<CameraManager> manager;
    QMap<QString, std::shared_ptr<CameraSimulator>> sims;
    QString settingsName;
    // Declared last and so destroyed first, while the simulators it describes still exist. The
    // lambda holds this, so a Lane must stay where it was built.
    ShowOnFailure shown{ [this] {
        QStringList seen;
        for (auto it = sims.constBegin(); it != sims.constEnd(); ++it)
            seen << it.key() + ": " + it.value()->describe();
        return seen.join('\n');
    } };

    // cameras: key -> address ("" for none).
    explicit Lane(const QMap<QString, QString> &cameras, const QMap<QString, QVariant> &extra = {},
                  const QString &address = QString())
    {
        // Starting values for a quiet, quick run: no trigger delay, a single try, and a poll
        // period of a minute, so that after the first poll few others disturb a test.
        QMap<QString, QVariant> defaults{
            {"cameras/serverPort", port},
            {"cameras/settingsFile", "./cameraSettings.json"},
            {"cameras/triggerRespTimeoutMsec", 3000},
            {"cameras/statusIntervalMsec", 60000},
            {"cameras/triggerDelayMsec", 0},
            {"cameras/numberOfRetries", 1},
            {"cameras/responseTimeoutMsec", 5000},
            {"cameras/cameraPostTimeoutMsec", 10000},
            {"gui/language", "en"},
        };
        // Gives each known camera key an empty address, which means not configured, along with a
        // mode and a retention of 20 seconds. Cameras named by the test get their address further
        // down.
        for (const QString &key : CameraManager::CAMERA_TYPES) {
            defaults.insert("cameras/" + key, QString());
            defaults.insert("cameras/" + key + "Mode", "signaled");
            defaults.insert("cameras/" + key + "FreeFlowRetentPeriodSec", 20);
        }
        for (auto it = cameras.constBegin(); it != cameras.constEnd(); ++it) {
            auto sim = std::make_shared<CameraSimulator>(it.key().contains("alpr") ? CameraSimulator::PlateCamera
                                                                                  : CameraSimulator::ContainerCamera,
                                                         QHostAddress(it.value()));
            // Each camera's configuration names its own id, "Z-" and its key.
            sim->setConfiguration(sim->configuration().replace("SIMCAM", "Z-" + it.key().toUtf8()));
            if (!sims.contains(it.value())) {
                if (!sim->listen())
                    qFatal("cannot listen on %s", qPrintable(it.value()));
                // With a terminal address, pushes follow the uploaded configuration.
                if (address.isEmpty())
                    sim->setPushTarget(QHostAddress::LocalHost, port);
                sims.insert(it.key(), sim);
                defaults.insert("cameras/" + it.key(), sim->url().toString());
            } else {
                defaults.insert("cameras/" + it.key(), sims.value(it.value())->url().toString());
            }
        }
        // Applied last, so a test can override whatever was set above. An invalid QVariant removes
        // the key, which is how a row expresses a setting that is absent rather than empty.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
            if (it.value().isValid())
                defaults.insert(it.key(), it.value());
            else
                defaults.remove(it.key());
        }
        config.reset(new Config(folder.filePath("terminal.ini"), defaults));
        // The address is set on the network before the manager is built, so the manager finds it
        // at start and need not wait for a change.
        network.reset(new manager::Network(mqtt, "topics/network"));
        if (!address.isEmpty())
            network->ethernet()->ipv4()->setAddress(address);
        manager.reset(new CameraManager(*config, mqtt, *network));
    }

    // The key must belong to a camera that was given to the constructor. For other keys the map
    // yields a null pointer, which is dereferenced here.
    CameraSimulator &sim(const QString &key) { return *sims.value(key); }

    // Waits until the manager's own server listens and every camera answered its first poll.
    bool ready()
    {
        // Checked first, because without the server no push could arrive and later waits would
        // only time out. The warning names the port that was expected.
        if (manager->server().serverPort() != port) {
            qWarning("the push server does not listen on %d", port);
            return false;
        }
        // Cameras are waited for one after another, up to 10 seconds each, with the event loop
        // running, so later ones usually answer during the first wait.
        for (ZIVCamera *camera : manager->list()) {
            if (!QTest::qWaitFor([camera]() { return camera->status() == "ON"; }, 10000))
                return false;
        }
        return true;
    }
};

// Keeps the outcome of one cameraProcess call. settled tells a capture that ended with no readings
// apart from one still running, which an empty map alone could not.
struct Capture
{
    bool settled = false;
    ReadingsMap map;
    // The callback writes into this object, so a Capture must outlive the capture it follows. If
    // the result is already there, settled turns true before follow() returns, as
    // captureOfNoConfiguredCamera() relies on.
    void follow(const Deferred<ReadingsMap> &d)
    {
        d.done([this](const ReadingsMap &m) { settled = true; map = m; });
    }
};

static CameraSimulator::Push push(const QString &path, const QByteArray &body)
{
    CameraSimulator::Push p;
    p.path = path;
    p.body = body;
    return p;
}

class TestCameraManager : public QObject
{
    Q_OBJECT

private slots:
    void buildsAndRoutes();
    void signalledCapture_data();
    void signalledCapture();
    void freeFlowCapture();
    void freeFlowStampAhead();
    void postWait_data();
    void postWait();
    void captureOfNoConfiguredCamera();
    void overlappingCapturesKeepTheirOwnReadings();
    void readingsOutliveARebuild_data();
    void readingsOutliveARebuild();
    void pushLimits();
    void diagnosticsReportOnlyThisRun();
    void sameAddressTwice();
    void followsAddressAndPort();
    void unusableValues_data();
    void unusableValues();
};

void TestCameraManager::buildsAndRoutes()
{
    LogCapture log;
    Lane lane({{"alpr1", "127.0.0.41"}, {"ccr1", "127.0.0.42"}});
    QVERIFY(lane.ready());
    QCOMPARE(lane.manager->list().size(), 2);
    QCOMPARE(lane.manager->camerasIPsList().size(), 2);
    ZIVCamera *alpr = lane.manager->find("alpr1");
    QVERIFY(qobject_cast<Plate *>(alpr));
    QCOMPARE(alpr->title(), QString("ALPR Front"));
    QCOMPARE(lane.manager->find("ccr1")->type2(), ZIVCamera::CCR);
    // Known keys without an address make no camera, and the lookup is case-sensitive.
    QVERIFY(!lane.manager->find("alpr2"));
    QVERIFY(!lane.manager->find("ALPR1"));
    QVERIFY(log.contains("[CameraManager] ALPR camera : " + lane.sim("alpr1").url().toString()));

    QSignalSpy status(lane.manager.get(), &CameraManager::cameraStatusChanged);
    // A heartbeat from the camera's own address reaches it.
    const QDateTime date(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    // Routing goes by the sender's address, as the message names no camera key. The serial number
    // HB-1 on alpr1 shows that it went to the right one.
    lane.sim("alpr1").push("/heartbeat", CameraSimulator::heartbeatMessage("HB-1", "9.9", date));
    QTRY_COMPARE_WITH_TIMEOUT(alpr->serialNumber(), QString("HB-1"), 10000);
    QCOMPARE(alpr->lastCommunication(), date);
    QVERIFY(status.count() >= 1);

    // Untrusted pushes: an unknown sender, garbage, a wrong kind of body. Each is
    // logged and dropped, and the server keeps serving.
    lane.sim("alpr1").pushFrom(QHostAddress("127.0.0.43"), "/plate", CameraSimulator::plateMessage("FOREIGN"));
    lane.sim("alpr1").push("/plate", "\x01\x02garbage");
    lane.sim("ccr1").push("/container", "[\"list\"]");
    // The three answers are the heartbeat and the garbage from alpr1, and the list from ccr1. The
    // foreign push is not among them.
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("alpr1").pushesAnswered() + lane.sim("ccr1").pushesAnswered(), 3, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("alpr1").pushesFailed(), 1, 10000); // closed unanswered
    QVERIFY(log.contains("[HttpServer] WARN: Unknown peer address : 127.0.0.43, connection closed"));
    // Two drops, not three: the foreign push is turned away by its address before its body is
    // looked at.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("Message dropped, not a JSON object") == 2, 10000);
    // An empty object is valid JSON and gets an answer, the second for ccr1, which shows that the
    // server still works after the bad pushes.
    lane.sim("ccr1").push("/heartbeat", "{}");
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("ccr1").pushesAnswered(), 2, 10000);
    // None of the heartbeats or dropped messages may leave a reading behind.
    QVERIFY(lane.manager->readingsMap().isEmpty());
}

void TestCameraManager::signalledCapture_data()
{
    // An empty id asks the manager to make one, and an empty list of keys means all configured
    // cameras.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("delivered");

    QTest::newRow("all cameras, fresh id") << "" << QStringList{} << QStringList{"alpr1", "ccr1"};
    QTest::newRow("given id") << "abc" << QStringList{} << QStringList{"alpr1", "ccr1"};
    QTest::newRow("container camera only") << "id-2" << QStringList{"ccr1"} << QStringList{"ccr1"};
}

void TestCameraManager::signalledCapture()
{
    QFETCH(QString, id);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, delivered);

    LogCapture log;
    Lane lane({{"alpr1", "127.0.0.45"}, {"ccr1", "127.0.0.46"}});
    QVERIFY(lane.ready());
    // Plate and hazard sign arrive as two separate pushes and must end up in one reading. The
    // container camera keeps the simulator's own push, which carries MSCU1234565.
    lane.sim("alpr1").setTriggerPushes({push("/plate", CameraSimulator::plateMessage("ABC1234")),
                                        push("/plate", CameraSimulator::hazardMessage("33/1203"))});
    Capture capture;
    capture.follow(lane.manager->cameraProcess(id, keys));
    QVERIFY(!capture.settled); // the trigger stage runs from the event loop
    QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 15000);

    // A QMap gives its keys in sorted order, so the delivered lists in the table must be sorted
    // too.
    QCOMPARE(capture.map.keys(), delivered);
    for (const QString &key : delivered) {
        const auto triggers = lane.sim(key).requests("trigger.cgi");
        QCOMPARE(triggers.size(), 1);
        const QString sent = triggers[0].query.queryItemValue("id");
        // A fresh id is a lower-case UUID without braces, in groups of 8, 4, 4, 4 and 12 digits.
        if (id.isEmpty())
            QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(sent).hasMatch());
        else
            QCOMPARE(sent, id);
        QCOMPARE(capture.map.value(key)->type(), key);
    }
    // A camera left out of the keys must not be triggered at all, not merely missing from the
    // result.
    if (keys == QStringList{"ccr1"})
        QVERIFY(lane.sim("alpr1").requests("trigger.cgi").isEmpty());
    if (capture.map.contains("alpr1")) {
        QCOMPARE(capture.map["alpr1"]->plate(), QString("ABC1234"));
        QCOMPARE(capture.map["alpr1"]->adrCode(), QString("33/1203"));
    }
    QCOMPARE(capture.map["ccr1"]->containerCode(), QString("MSCU1234565"));
    QVERIFY(log.contains(QString("Received all cameras data. Number of cameras : %1").arg(delivered.size())));
}

void TestCameraManager::freeFlowCapture()
{
    LogCapture log;
    Lane lane({{"alpr2", "127.0.0.47"}}, {{"cameras/alpr2Mode", "freeFlow"}});
    QVERIFY(lane.ready());

    // A free-flow camera is not triggered, so with no reading in hand the capture ends with an
    // empty map and does not wait for a push.
    Capture empty;
    empty.follow(lane.manager->cameraProcess("", {}));
    QTRY_VERIFY_WITH_TIMEOUT(empty.settled, 10000);
    QVERIFY(empty.map.isEmpty());
    // The 20000 msec are the 20 seconds of retention that Lane configures.
    QVERIFY(log.contains("[alpr2] The last reading is older than 20000msec. There are no readings."));
    QVERIFY(log.contains("WARN: No results received from cameras"));

    CameraSimulator &sim = lane.sim("alpr2");
    // Stamps of 3, 2 and 1 seconds ago all lie well inside the 20 seconds of retention, so age
    // excludes none of them.
    const QDateTime now = QDateTime::currentDateTime();
    // A reading without a plate, yet with the highest confidence. It is stored with the others,
    // but must not win over XYZ987 at 0.4.
    sim.push("/plate", CameraSimulator::plateMessage("NONE", 0.9, now.addSecs(-3)));
    sim.push("/plate", CameraSimulator::plateMessage("XYZ987", 0.4, now.addSecs(-2)));
    sim.push("/plate", CameraSimulator::hazardMessage("80/1202", 0.7, now.addSecs(-1)));
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->find("alpr2")->readings().size(), 3, 10000);

    Capture capture;
    capture.follow(lane.manager->cameraProcess("", {}));
    QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 10000);
    QCOMPARE(capture.map.keys(), QStringList{"alpr2"});
    // Plate and hazard code come from different pushes: the capture joins the stored readings into
    // one result.
    QCOMPARE(capture.map["alpr2"]->plate(), QString("XYZ987"));
    QCOMPARE(capture.map["alpr2"]->adrCode(), QString("80/1202"));
    QVERIFY(sim.requests("trigger.cgi").isEmpty()); // no request goes to a free-flow camera
    QCOMPARE(lane.manager->find("alpr2")->lastPlate(), QString("XYZ987"));
}

// A camera whose clock runs ahead: its readings are dropped, with one warning
// a minute that says by how much; a capture that then finds no reading says
// why, after its usual line.
void TestCameraManager::freeFlowStampAhead()
{
    LogCapture log;
    Lane lane({{"alpr2", "127.0.0.47"}}, {{"cameras/alpr2Mode", "freeFlow"}});
    QVERIFY(lane.ready());
    CameraSimulator &sim = lane.sim("alpr2");
    // One hour ahead is 3600000 msec, far more than any delay within the test could explain.
    const QDateTime ahead = QDateTime::currentDateTime().addSecs(3600);
    sim.push("/plate", CameraSimulator::plateMessage("XYZ987", 0.4, ahead));
    sim.push("/plate", CameraSimulator::plateMessage("XYZ988", 0.5, ahead.addSecs(1)));
    sim.push("/plate", CameraSimulator::plateMessage("XYZ989", 0.6, ahead.addSecs(2)));
    const QString dropped = "[ZIVCamera] [alpr2] WARN: Reading dropped, stamped ";
    // Dropped readings leave nothing to count in the camera, so the log is what tells that all
    // three pushes were handled.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("[ZIVCamera] [alpr2] handleCameraPostMessage") >= 3, 10000);
    QVERIFY(lane.manager->find("alpr2")->readings().isEmpty());
    const QStringList warnings = log.matching(dropped);
    // Three readings dropped within the same minute give a single warning.
    QCOMPARE(warnings.size(), 1);
    // Takes the number that follows the prefix, up to the next space: the skew in milliseconds.
    const qint64 skew = warnings.first().mid(dropped.size()).section(' ', 0, 0).toLongLong();
    // Allows 10 seconds either way around 3600000, since some time passes between stamping the
    // message and handling it.
    QVERIFY2(skew > 3590000 && skew < 3610000, qPrintable(warnings.first()));

    Capture capture;
    capture.follow(lane.manager->cameraProcess("", {}));
    QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 10000);
    QVERIFY(capture.map.isEmpty());
    // Works on the ordered list of log lines, because the explanation must come directly after the
    // usual line and not just somewhere in the log.
    const QStringList texts = log.texts();
    const int none = texts.indexOf("[CameraManager] [alpr2] The last reading is older than 20000msec. There are no readings.");
    QVERIFY(none >= 0);
    const QString why = "[CameraManager] [alpr2] WARN: Readings were dropped for their stamp, the last one ";
    QVERIFY2(none + 1 < texts.size() && texts.at(none + 1).startsWith(why), qPrintable(texts.mid(none).join('\n')));
    QVERIFY(texts.at(none + 1).endsWith(" msec ahead of the terminal's clock"));

    // A reading stamped right is taken, and the next capture says nothing of stamps.
    sim.push("/plate", CameraSimulator::plateMessage("OK1234", 0.9, QDateTime::currentDateTime()));
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->find("alpr2")->readings().size(), 1, 10000);
    // Clears the earlier warnings, so the last check sees only what the next capture logs.
    log.clear();
    Capture next;
    next.follow(lane.manager->cameraProcess("", {}));
    QTRY_VERIFY_WITH_TIMEOUT(next.settled, 10000);
    QCOMPARE(next.map["alpr2"]->plate(), QString("OK1234"));
    QVERIFY(!log.contains("dropped for their stamp"));
}

void TestCameraManager::postWait_data()
{
    // QVariant columns let a row hold a number, a text or nothing at all. An invalid value makes
    // Lane remove the key from the configuration.
    QTest::addColumn<QVariant>("retries");
    QTest::addColumn<QVariant>("timeout");     // invalid: absent
    QTest::addColumn<QVariant>("postTimeout"); // invalid: absent
    QTest::addColumn<int>("expected");

    // The wait is retries times time-out: 3 x 2000 = 6000. With 0 retries the factor is still 1,
    // so the next row expects 2000.
    QTest::newRow("retries times the time-out") << QVariant(3) << QVariant(2000) << QVariant(10000) << 6000;
    QTest::newRow("no retries still waits once") << QVariant(0) << QVariant(2000) << QVariant(10000) << 2000;
    // Without a usable time-out there is nothing to multiply, so the post time-out is taken as it
    // stands and the 3 retries do not count.
    QTest::newRow("time-out absent: the whole post time-out") << QVariant(3) << QVariant() << QVariant(7000) << 7000;
    QTest::newRow("both absent") << QVariant(3) << QVariant() << QVariant() << 10000;
    QTest::newRow("time-out 0: the whole post time-out") << QVariant(3) << QVariant(0) << QVariant(7000) << 7000;
    QTest::newRow("time-out text: the whole post time-out") << QVariant(3) << QVariant("abc") << QVariant(7000) << 7000;
    QTest::newRow("post time-out 0: its default") << QVariant(3) << QVariant() << QVariant(0) << 10000;
    // The retries fall back to 3, so the wait is 3 x 100000 = 300000. The post time-out does not
    // cap this product.
    QTest::newRow("retries beyond range: their default") << QVariant(100000) << QVariant(100000) << QVariant() << 300000;
}

// The wait given to a signalled camera, and a capture that outlives a short
// one only when the camera is silent.
void TestCameraManager::postWait()
{
    QFETCH(QVariant, retries);
    QFETCH(QVariant, timeout);
    QFETCH(QVariant, postTimeout);
    QFETCH(int, expected);

    // No cameras are needed, as the wait is worked out from the configuration alone.
    Lane lane({}, {{"cameras/numberOfRetries", retries},
                   {"cameras/responseTimeoutMsec", timeout},
                   {"cameras/cameraPostTimeoutMsec", postTimeout}});
    QCOMPARE(lane.manager->postWaitMsec(), expected);
}

void TestCameraManager::captureOfNoConfiguredCamera()
{
    LogCapture log;
    {
        // The inner block ends this manager and its server before the second Lane is built.
        Lane lane({});
        Capture capture;
        capture.follow(lane.manager->cameraProcess("x", {}));
        // Settled without a turn of the event loop, unlike a capture that has cameras to ask.
        QVERIFY(capture.settled);
        QVERIFY(capture.map.isEmpty());
        QVERIFY(log.contains("WARN: Camera list is empty"));
        QSignalSpy diagnostics(lane.manager.get(), &CameraManager::diagnosticsTrigger);
        lane.manager->cameraDiagnosticsTrigger();
        // That no signal came can be checked only once the run has ended, so the test waits for
        // the line logged at its end.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Camera data received, print plates"), 10000);
        QCOMPARE(diagnostics.count(), 0);
    }
    // Keys that name none of the configured cameras settle at once too.
    Lane lane({{"alpr1", "127.0.0.48"}});
    Capture capture;
    // Both keys are valid but have no address here, so no network traffic takes place and ready()
    // is not needed.
    capture.follow(lane.manager->cameraProcess("x", {"alpr2", "ccr2"}));
    QVERIFY(capture.settled);
    QVERIFY(capture.map.isEmpty());
    QVERIFY(log.contains("WARN: No configured camera among : alpr2,ccr2"));
}

// An engine's capture and a remote trigger at once: each capture gets the
// reading of its own trigger, under its own id.
void TestCameraManager::overlappingCapturesKeepTheirOwnReadings()
{
    // The 50 msec of delay give the second capture time to start before the first one's trigger
    // goes out, so the two really overlap.
    Lane lane({{"alpr1", "127.0.0.49"}}, {{"cameras/triggerDelayMsec", 50}});
    QVERIFY(lane.ready());
    CameraSimulator &sim = lane.sim("alpr1");
    // Sets the pushes from the id of each trigger as it arrives: id "one" yields plate P-one and
    // code H-one. A reading handed to the wrong capture thus shows up by its text.
    connect(&sim, &CameraSimulator::requestReceived, this, [&sim](const CameraSimulator::Request &r) {
        if (r.path.endsWith("trigger.cgi")) {
            const QString id = r.query.queryItemValue("id");
            sim.setTriggerPushes({push("/plate", CameraSimulator::plateMessage("P-" + id)),
                                  push("/plate", CameraSimulator::hazardMessage("H-" + id))});
        }
    });
    Capture one;
    Capture two;
    // Both captures start before the event loop runs again, so neither can finish before the other
    // has begun.
    one.follow(lane.manager->cameraProcess("one", {}));
    two.follow(lane.manager->cameraProcess("two", {}));
    QTRY_VERIFY_WITH_TIMEOUT(one.settled && two.settled, 20000);
    QCOMPARE(one.map.value("alpr1")->plate(), QString("P-one"));
    QCOMPARE(one.map.value("alpr1")->adrCode(), QString("H-one"));
    QCOMPARE(two.map.value("alpr1")->plate(), QString("P-two"));
    QCOMPARE(two.map.value("alpr1")->adrCode(), QString("H-two"));
    // One trigger per capture: the second does not ride on the first one's request.
    QCOMPARE(sim.requests("trigger.cgi").size(), 2);
}

void TestCameraManager::readingsOutliveARebuild_data()
{
    // The rebuild can come at two moments: while ccr1 is still awaited, or when the result is
    // complete and only held by the caller.
    QTest::addColumn<bool>("duringCapture");
    QTest::newRow("rebuild while the container camera is still awaited") << true;
    QTest::newRow("rebuild after the capture, before the readings are used") << false;
}

// A configuration change deletes and rebuilds every camera, while readings of
// the old ones are still held: in a capture's result, until the passage record
// is built. Every such reading keeps its form, its text and its camera's id.
void TestCameraManager::readingsOutliveARebuild()
{
    QFETCH(bool, duringCapture);

    LogCapture log;
    // One try of 60000 msec is far longer than the 10 seconds this test waits, so a silent ccr1
    // can end the capture only through the rebuild, not by running out of time.
    Lane lane({{"alpr1", "127.0.0.50"}, {"ccr1", "127.0.0.51"}},
              {{"cameras/alpr1Mode", "freeFlow"}, {"cameras/responseTimeoutMsec", 60000}});
    QVERIFY(lane.ready());
    // QPointer turns null when the camera is deleted, which lets the test see the rebuild without
    // touching a dead object.
    QPointer<ZIVCamera> oldPlate = lane.manager->find("alpr1");
    QPointer<ZIVCamera> oldContainer = lane.manager->find("ccr1");
    // The id comes from the downloaded configuration. It has to be known before a reading is
    // taken, or the reading could not carry it later.
    QTRY_COMPARE_WITH_TIMEOUT(oldPlate->zoradId(), QString("Z-alpr1"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(oldContainer->zoradId(), QString("Z-ccr1"), 10000);

    // The free-flow plate camera has a reading in hand; the container camera
    // is triggered and stays silent, or delivers.
    lane.sim("alpr1").push("/plate", CameraSimulator::plateMessage("ABC1234", 0.8, QDateTime::currentDateTime()));
    QTRY_COMPARE_WITH_TIMEOUT(oldPlate->readings().size(), 1, 10000);
    if (duringCapture) {
        CameraSimulator::Answer silent;
        silent.silent = true;
        lane.sim("ccr1").setAnswer("trigger.cgi", silent);
    }

    Capture capture;
    capture.follow(lane.manager->cameraProcess("r", {}));
    // Makes sure ccr1 has been triggered, so the configuration change below falls inside the
    // capture.
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("ccr1").requests("trigger.cgi").size(), 1, 10000);
    if (duringCapture) {
        QVERIFY(!capture.settled);
        // Lane sets this delay to 0, so 1 is a real change. The setting itself does not matter
        // here, only that it lies under "cameras/".
        lane.config->set("cameras/triggerDelayMsec", 1);
        QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 10000);
        QVERIFY(log.contains("WARN: Camera ccr1 removed during the capture"));
    } else {
        // Here the capture ends first, with both readings, and the cameras are deleted while the
        // test still holds them.
        QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 10000);
        lane.config->set("cameras/triggerDelayMsec", 1);
    }
    // Everything below must hold once both old cameras are gone. The list has two again, as the
    // new ones are already in place.
    QTRY_VERIFY_WITH_TIMEOUT(oldPlate.isNull() && oldContainer.isNull(), 10000);
    QCOMPARE(lane.manager->list().size(), 2);

    // With the rebuild during the capture, ccr1 had delivered nothing. alpr1 still appears because
    // its free-flow reading was already in hand.
    const QStringList delivered = duringCapture ? QStringList{"alpr1"} : QStringList{"alpr1", "ccr1"};
    QCOMPARE(capture.map.keys(), delivered);
    for (const QString &key : delivered) {
        const QSharedPointer<ZIVReading> reading = capture.map.value(key);
        // The link to the camera is gone, so key, kind and id below must come from the reading
        // itself.
        QVERIFY(reading->camera() == nullptr);
        QCOMPARE(reading->cameraKey(), key);
        QCOMPARE(reading->cameraKind(), key == "alpr1" ? ZIVCamera::ALPR : ZIVCamera::CCR);
        QCOMPARE(reading->zoradId(), "Z-" + key);
        const QJsonObject json = reading->toJson();
        QCOMPARE(json.value("type").toString(), key);
        if (key == "alpr1") {
            QCOMPARE(json.value("plate").toString(), QString("ABC1234"));
            QVERIFY(reading->toString().startsWith("ABC1234 (confidence=0.8, country=Greece"));
        } else {
            QCOMPARE(json.value("container").toString(), QString("MSCU1234565"));
            QVERIFY(reading->toString().startsWith("MSCU1234565 (confidence=0.9, sizeCode="));
        }
    }

    // The back camera's part of the service bus's passage record.
    Backend::ESB::TruckAlprBack record;
    // The function passed in dereferences its camera, so it must not be called for a reading whose
    // camera is gone. In the first row the list holds a null ccr1 reading, which has to leave
    // sideCcr1 empty.
    record.setReadings(capture.map.value("alpr1").data(), {capture.map.value("ccr1")},
                       [](const ZIVCamera *camera) { return camera->zoradId(); });
    QCOMPARE(record.backAlprId, QString("Z-alpr1"));
    QCOMPARE(record.backPlateNumber, QString("ABC1234"));
    QCOMPARE(record.sideCcr1, duringCapture ? QString() : QString("Z-ccr1"));

    // A change outside "cameras/" rebuilds nothing.
    ZIVCamera *current = lane.manager->find("ccr1");
    lane.config->set("gui/language", "el");
    // Gives a rebuild that might have been queued the chance to run before the camera is compared.
    QCoreApplication::processEvents();
    QCOMPARE(lane.manager->find("ccr1"), current);
}

// A raw connection to the manager's server from that loopback address, with
// the start of a request already written.
static std::unique_ptr<QTcpSocket> rawPush(const QString &from, quint16 port, const QByteArray &start)
{
    std::unique_ptr<QTcpSocket> socket = Net::connectFrom(from, port);
    if (!socket)
        qFatal("cannot connect from %s", qPrintable(from));
    // Only queues the bytes; they go out once the event loop runs. The caller owns the socket, and
    // destroying it ends the connection.
    socket->write(start);
    return socket;
}

static bool closedUnanswered(QTcpSocket &socket)
{
    // The spy sees only a disconnect that happens from now on. The check of the socket's state
    // covers one that closed earlier. No bytes to read means that the server sent no response
    // before it closed.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    return (closed.count() > 0 || closed.wait(10000) || socket.state() == QAbstractSocket::UnconnectedState)
        && socket.bytesAvailable() == 0;
}

// The push server's limits hit by a stranger and by a camera's own address
// gone wrong, while the other camera's pushes still arrive.
void TestCameraManager::pushLimits()
{
    LogCapture log;
    Lane lane({{"alpr1", "127.0.0.58"}, {"ccr1", "127.0.0.59"}});
    QVERIFY(lane.ready());

    // A stranger's large body is not read at all.
    auto stranger = rawPush("127.0.0.60", lane.port,
                            "POST /plate HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n" + QByteArray(1 << 20, 'x'));
    QVERIFY(closedUnanswered(*stranger));
    QCOMPARE(log.count("Unknown peer address : 127.0.0.60"), 1);

    // From the plate camera's address: a body over the cap, then more
    // connections than one sender may hold, each left unfinished.
    auto oversized = rawPush("127.0.0.58", lane.port, "POST /plate HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n");
    QVERIFY(closedUnanswered(*oversized));
    QVERIFY(log.contains("[HttpServer] WARN: Request body larger than 8388608 bytes, closing connection from : 127.0.0.58"));
    // Starts the next step from zero connections, or those left over would count towards the
    // sender's limit.
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->server().openConnections(), 0, 10000);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Each request announces 100 bytes and sends one, so the server keeps waiting and the
    // connection stays open.
    for (int i = 0; i < HttpServer::MaxConnectionsPerPeer; ++i)
        held.push_back(rawPush("127.0.0.58", lane.port, "POST /plate HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->server().openConnections(), HttpServer::MaxConnectionsPerPeer, 10000);
    // One connection above the limit. The request is complete and well formed, so only the number
    // of connections can be the reason it is closed.
    auto extra = rawPush("127.0.0.58", lane.port, "POST /plate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QVERIFY(closedUnanswered(*extra));

    // Meanwhile the container camera is triggered and its push arrives.
    Capture capture;
    // The limit counts per sender: ccr1 must get through while alpr1's address is full.
    capture.follow(lane.manager->cameraProcess("limits", {"ccr1"}));
    QTRY_VERIFY_WITH_TIMEOUT(capture.settled, 10000);
    QCOMPARE(capture.map.value("ccr1")->containerCode(), QString("MSCU1234565"));
    // Not an exact count, since the container camera's own connection may still be open.
    QVERIFY(lane.manager->server().openConnections() >= HttpServer::MaxConnectionsPerPeer);

    // Once those connections end, the plate camera is heard again.
    held.clear();
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->server().openConnections(), 0, 10000);
    lane.sim("alpr1").push("/heartbeat", CameraSimulator::heartbeatMessage("BACK", "1", QDateTime::currentDateTimeUtc()));
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->find("alpr1")->serialNumber(), QString("BACK"), 10000);
}

void TestCameraManager::diagnosticsReportOnlyThisRun()
{
    // With 0 retries a camera is still waited for once, so a silent one is given up after 300 msec
    // and the test stays short.
    Lane lane({{"alpr1", "127.0.0.52"}, {"ccr1", "127.0.0.53"}}, {{"cameras/responseTimeoutMsec", 300},
                                                                  {"cameras/numberOfRetries", 0}});
    QVERIFY(lane.ready());
    lane.sim("alpr1").setTriggerPushes({push("/plate", CameraSimulator::plateMessage("ABC1234"))});
    QSignalSpy diagnostics(lane.manager.get(), &CameraManager::diagnosticsTrigger);
    lane.manager->cameraDiagnosticsTrigger();
    // One signal per camera, carrying its key and the text read, gathered below into a map so that
    // their order does not matter.
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, 10000);
    QMap<QString, QString> report;
    for (const auto &args : diagnostics)
        report.insert(args.at(0).toString(), args.at(1).toString());
    QCOMPARE(report, (QMap<QString, QString>{{"alpr1", "ABC1234"}, {"ccr1", "MSCU1234565"}}));

    // This time the plate camera reads nothing, the container camera stays silent.
    lane.sim("alpr1").setTriggerPushes({push("/plate", CameraSimulator::plateMessage("NONE"))});
    lane.sim("ccr1").setTriggerPushes({});
    diagnostics.clear();
    lane.manager->cameraDiagnosticsTrigger();
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, 10000);
    report.clear();
    for (const auto &args : diagnostics)
        report.insert(args.at(0).toString(), args.at(1).toString());
    QCOMPARE(report, (QMap<QString, QString>{{"alpr1", "Failed"}, {"ccr1", "Failed"}}));
}

void TestCameraManager::sameAddressTwice()
{
    LogCapture log;
    Lane lane({{"alpr1", "127.0.0.54"}, {"alpr2", "127.0.0.54"}, {"ccr1", "127.0.0.55"}});
    // Three keys on two addresses leave two cameras, alpr2 and ccr1. A push is routed by its
    // sender's address, so two cameras on one address could not be told apart.
    QCOMPARE(lane.manager->list().size(), 2);
    QVERIFY(!lane.manager->find("alpr1"));
    QVERIFY(lane.manager->find("alpr2"));
    QVERIFY(log.contains("ERROR: Cameras alpr1 and alpr2 have the same address 127.0.0.54 : alpr1 left out"));
    QVERIFY(lane.ready());
    // Sent by the simulator made for alpr1, but from the shared address, so it must reach alpr2.
    lane.sim("alpr1").push("/heartbeat", CameraSimulator::heartbeatMessage("TWIN", "1", QDateTime::currentDateTimeUtc()));
    QTRY_COMPARE_WITH_TIMEOUT(lane.manager->find("alpr2")->serialNumber(), QString("TWIN"), 10000);

    // Cameras given by host name share no literal address: both are kept,
    // listed and found, though no push can be routed to them.
    log.clear();
    // Addresses given through the extra settings get no simulator. Nothing answers there, so
    // ready() is not called and only the list is checked.
    Lane named({}, {{"cameras/alpr1", "http://localhost:1/"}, {"cameras/ccr2", "http://localhost:2/"}});
    QCOMPARE(named.manager->list().size(), 2);
    QVERIFY(named.manager->find("alpr1") && named.manager->find("ccr2"));
    QVERIFY(!log.contains("have the same address"));
}

// The terminal's address known at start is used at once; a new address and a
// new server port reach every camera's configuration.
void TestCameraManager::followsAddressAndPort()
{
    // Beside the program, named apart from the files of copies of this test run side by side.
    const QString name = QStringLiteral("cameraSettings-manager-%1.json").arg(QCoreApplication::applicationPid());
    const QString settings = QCoreApplication::applicationDirPath() + "/" + name;
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(CameraSettings);
    // Closing writes the content out before the manager is built and its cameras look for the
    // file.
    file.close();
    // Removes the file also when a failed check returns early. It is declared before the Lane, so
    // the file goes only after the manager is gone.
    struct Remove { QString path; ~Remove() { QFile::remove(path); } } remove{settings};

    // The third argument sets the terminal's address. The simulators then have no fixed push
    // target, so a target they report can only come from an uploaded configuration.
    Lane lane({{"alpr1", "127.0.0.56"}, {"ccr2", "127.0.0.57"}},
              {{"cameras/settingsFile", "./" + name}}, "127.0.0.1");
    QCOMPARE(lane.manager->terminalAddress(), QString("127.0.0.1"));
    const QString first = QString("http://127.0.0.1:%1").arg(lane.port);
    // The whole path at work: the configuration is downloaded, rewritten with address, port and
    // url_path, then uploaded and taken up by the simulator.
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("alpr1").pushTarget(), QUrl(first + "/plate"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim("ccr2").pushTarget(), QUrl(first + "/container"), 10000);

    // The pushes now follow the uploaded configuration (no fixed target).
    lane.network->ethernet()->ipv4()->setAddress("127.0.0.3");
    QTRY_VERIFY_WITH_TIMEOUT(lane.sim("alpr1").configuration().contains(
                                 QString("http://127.0.0.3:%1/plate").arg(lane.port).toUtf8()), 10000);
    QCOMPARE(lane.manager->terminalAddress(), QString("127.0.0.3"));

    QSignalSpy portChanged(lane.manager.get(), &CameraManager::portChanged);
    const quint16 newPort = Net::freePort();
    // Signal and new server port are checked right after this call, so the manager must react
    // within it and not later from the event loop.
    lane.config->set("cameras/serverPort", newPort);
    QCOMPARE(portChanged.count(), 1);
    QCOMPARE(lane.manager->server().serverPort(), newPort);
    // Waits for the new port together with the address changed before: the second update must not
    // fall back to 127.0.0.1.
    QTRY_VERIFY_WITH_TIMEOUT(lane.sim("ccr2").configuration().contains(
                                 QString("http://127.0.0.3:%1/container").arg(newPort).toUtf8()), 10000);
}

void TestCameraManager::unusableValues_data()
{
    // Each row spoils one setting and gives the values the camera ends up with. A 3000 in the
    // trigger column is Lane's own setting left as it was, while 5000 is the default.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("trigger");  // the camera's request time-out
    QTest::addColumn<int>("status");   // the camera's poll period
    QTest::addColumn<int>("freeFlow"); // the camera's retention
    QTest::addColumn<int>("port");     // the push server's port; -1: the lane's own

    QTest::newRow("trigger time-out 0") << "cameras/triggerRespTimeoutMsec" << QVariant(0) << 5000 << 60000 << 20 << -1;
    QTest::newRow("trigger time-out text") << "cameras/triggerRespTimeoutMsec" << QVariant("abc") << 5000 << 60000
                                           << 20 << -1;
    QTest::newRow("trigger time-out negative") << "cameras/triggerRespTimeoutMsec" << QVariant(-1) << 5000 << 60000
                                               << 20 << -1;
    // Text that holds a number is accepted as that number, unlike "abc" above.
    QTest::newRow("trigger time-out numeric text") << "cameras/triggerRespTimeoutMsec" << QVariant("700") << 700
                                                   << 60000 << 20 << -1;
    QTest::newRow("poll period 0") << "cameras/statusIntervalMsec" << QVariant(0) << 3000 << 60000 << 20 << -1;
    // INT_MAX is a positive number and still refused, so the poll period has an upper bound too.
    QTest::newRow("poll period huge") << "cameras/statusIntervalMsec" << QVariant(INT_MAX) << 3000 << 60000 << 20
                                      << -1;
    QTest::newRow("retention negative") << "cameras/alpr1FreeFlowRetentPeriodSec" << QVariant(-3) << 3000 << 60000
                                        << 20 << -1;
    // 70000 does not fit into 16 bits, where the largest value is 65535. Cut down it would become
    // 4464, a port nobody configured, so 0 is expected instead.
    QTest::newRow("port beyond 16 bits") << "cameras/serverPort" << QVariant(70000) << 3000 << 60000 << 20 << 0;
    QTest::newRow("port text") << "cameras/serverPort" << QVariant("abc") << 3000 << 60000 << 20 << 0;
    QTest::newRow("port negative") << "cameras/serverPort" << QVariant(-1) << 3000 << 60000 << 20 << 0;
}

// Values that would make a camera wait without end, poll without pause or
// listen on a port other than the one it announces give way: to the
// default, or for the push server's port to no server at all.
void TestCameraManager::unusableValues()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, trigger);
    QFETCH(int, status);
    QFETCH(int, freeFlow);
    QFETCH(int, port);

    // ready() is not called: the values are checked as set at construction, and in the port rows
    // there is no server to wait for.
    Lane lane({{"alpr1", "127.0.0.58"}}, {{key, value}});
    QCOMPARE(lane.manager->list().size(), 1);
    const ZIVCamera *camera = lane.manager->list().first();
    QCOMPARE(camera->responseTimeoutMsec(), trigger);
    QCOMPARE(camera->statusIntervalMsec(), status);
    QCOMPARE(camera->freeFlowSec(), freeFlow);
    // Port 0: the server was never asked to listen.
    QCOMPARE(lane.manager->port(), port < 0 ? int(lane.port) : port);
}

QTEST_GUILESS_MAIN(TestCameraManager)
#include "tst_cameramanager.moc"
