/*
 * Runs a camera client over loopback HTTP against a simulated camera and checks the requests it
 * sends, the status it shows and how its captures end. A test scripts the simulator with answers
 * and pushes, then calls the client. The trigger travels as an HTTP request, but the result comes
 * back on its own path: the simulator pushes it to the server in Rig, which hands it to
 * handleTCPMessage. Outcome records how the returned Deferred settles, and the tests keep the
 * event loop running until it has. Scripts are set before the capture they serve, or from a
 * handler that runs as its trigger arrives.
 */
#include "CameraSimulator.h"
#include "Container.h"
#include "HttpServer.h"
#include "LogCapture.h"
#include "Plate.h"
#include "ShowOnFailure.h"
#include "ZIVReading.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

// A simulated camera on its own loopback address, the camera client talking
// to it, and the terminal's push server routing the camera's pushes to it.
struct Rig
{
    CameraSimulator sim;
    HttpServer server;
    // Declared after the simulator and the server, so it is destroyed before both and never
    // outlives its peers.
    std::unique_ptr<ZIVCamera> camera;
    // Its lambda reads sim, which is declared earlier and therefore still exists when this last
    // member is destroyed.
    ShowOnFailure shown{ [this] { return sim.describe(); } };

    // The key picks both sides of the connection: "alpr1" or "alpr2" gives a plate simulator with
    // a Plate client, and a key without "alpr", such as "ccr1", gives a container simulator with a
    // Container client.
    Rig(const QString &key, const QString &address, const QString &mode = "signaled",
        const QString &user = QString(), const QString &password = QString())
        : sim(key.contains("alpr") ? CameraSimulator::PlateCamera : CameraSimulator::ContainerCamera,
              QHostAddress(address))
    {
        // Port 0 lets the system choose a free port, so the push target can be set only after this
        // call has succeeded.
        if (!server.listen(0))
            qFatal("the push server cannot listen");
        sim.setPushTarget(QHostAddress::LocalHost, server.serverPort());
        sim.setCredentials(user, password);
        // The simulator must listen before the client is built, because the client sends its first
        // request at construction.
        if (!sim.listen())
            qFatal("camera simulator cannot listen on %s", qPrintable(address));
        if (key.contains("alpr"))
            camera.reset(new Plate(ZIVCamera::ALPR, sim.url()));
        else
            camera.reset(new Container(ZIVCamera::CCR, sim.url()));
        camera->setMode(mode);
        camera->setResponseTimeoutMsec(3000);
        // This key shows up in the log prefix, in failure messages such as "[alpr1] Timeout" and
        // as the type of the readings.
        camera->setType(key);
        // The camera is the context object, so deleting it drops the connection and a push that
        // arrives later cannot reach the null pointer left in camera.
        QObject::connect(&server, &HttpServer::requestReceived, camera.get(),
                         [this](const QHostAddress &, const HttpServer::Request &r) {
                             camera->handleTCPMessage(r.path, r.body);
                         });
    }
};

// The outcome of a capture, once settled.
struct Outcome
{
    // Kept apart from success, since success is false both before the end and after a failure.
    bool settled = false;
    bool success = false;
    ZIVCamera::Result result;

    // The handlers keep this object's address, so an Outcome must stay in place until the capture
    // ends. If the capture has already settled they run inside this call, which the refused
    // capture further down relies on.
    void follow(const Deferred<ZIVCamera::Result> &capture)
    {
        capture.done([this](const ZIVCamera::Result &r) { settled = true; success = true; result = r; })
            .fail([this](const ZIVCamera::Result &r) { settled = true; success = false; result = r; });
    }
};

static CameraSimulator::Push push(const QString &path, const QByteArray &body, int delayMs = 0)
{
    CameraSimulator::Push p;
    p.path = path;
    p.body = body;
    p.delayMs = delayMs;
    return p;
}

class TestZIVCamera : public QObject
{
    Q_OBJECT

private slots:
    void deviceInformation_data();
    void deviceInformation();
    void authentication_data();
    void authentication();
    void signalledCapture_data();
    void signalledCapture();
    void triggerRetries_data();
    void triggerRetries();
    void capturesOnOneCameraRunInTurn();
    void captureStartsFromEmptyReading();
    void resultPushedBeforeTriggerAnswer();
    void deletedCameraIgnoresLateAnswers();
    void endlessTriggerEndsAtItsDeadline_data();
    void endlessTriggerEndsAtItsDeadline();
};

void TestZIVCamera::deviceInformation_data()
{
    QTest::addColumn<int>("status");   // answer of the second request; 0 normal
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("expected");

    QTest::newRow("answered") << 0 << false << "ON";
    QTest::newRow("server error") << 500 << false << "OFF";
    // Without an HTTP answer there is no status code, so the 0 in this row is also the number
    // expected in the error line.
    QTest::newRow("silent: time-out") << 0 << true << "OFF";
}

void TestZIVCamera::deviceInformation()
{
    QFETCH(int, status);
    QFETCH(bool, silent);
    QFETCH(QString, expected);

    LogCapture log;
    Rig rig("alpr1", "127.0.0.21");
    // Set after construction but still in time, as the first request is answered only once the
    // wait below runs the event loop.
    rig.sim.setDeviceInfo("AXIS Q1700-LE", "10.12.1", "ACCC8E000001");
    // The first request goes out at construction.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera->status(), QString("ON"), 10000);
    QCOMPARE(rig.camera->model(), QString("AXIS Q1700-LE"));
    QCOMPARE(rig.camera->firmwareVersion(), QString("10.12.1"));
    QCOMPARE(rig.camera->serialNumber(), QString("ACCC8E000001"));
    QVERIFY(rig.camera->lastCommunication().isValid());

    const auto first = rig.sim.requests("/basicdeviceinfo.cgi");
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0].method, QByteArray("POST"));
    QCOMPARE(first[0].path, QString("/axis-cgi/basicdeviceinfo.cgi"));
    // Parsed objects are compared, so key order and white space in the body do not matter.
    QCOMPARE(QJsonDocument::fromJson(first[0].body).object(),
             QJsonObject({{"apiVersion", "1.3"}, {"method", "getAllProperties"}}));
    QCOMPARE(first[0].header("Content-Type"), QByteArray("application/json"));

    CameraSimulator::Answer answer;
    answer.status = status;
    answer.silent = silent;
    // A queued answer is used up by one matching request. The first request has already been
    // answered, so this one meets the call to retrieveCameraInfo below.
    rig.sim.queueAnswer("basicdeviceinfo.cgi", answer);
    rig.camera->setResponseTimeoutMsec(300);
    QSignalSpy changed(rig.camera.get(), &ZIVCamera::statusChanged);
    // Counted before the call, so the check below sees only the line that the second request adds.
    const int lines = log.count("ERROR status");
    rig.camera->retrieveCameraInfo();
    // The status is already ON here, so waiting for ON would pass before the second request had
    // even left. The request count and the change signal show that it was really made and
    // answered.
    if (expected == "ON") {
        QTRY_COMPARE_WITH_TIMEOUT(rig.sim.requests("/basicdeviceinfo.cgi").size(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 10000); // the communication time moves
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.camera->status(), expected, 10000);
        QCOMPARE(log.count("ERROR status"), lines + 1);
        QVERIFY(log.contains(QString("[ZIVCamera] [alpr1] ERROR status : %1 - ").arg(status)));
    }
    QCOMPARE(rig.camera->status(), expected);
}

void TestZIVCamera::authentication_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // The characters @, : and / are delimiters in a URL, so this row also checks that the password
    // survives being carried in one.
    QTest::newRow("right password") << "p@ss:w/rd" << "ON";
    QTest::newRow("wrong password") << "nope" << "OFF";
}

// Built without Rig, because the URL must carry a password that can differ from the one the
// simulator expects.
void TestZIVCamera::authentication()
{
    QFETCH(QString, password);
    QFETCH(QString, expected);

    LogCapture log;
    CameraSimulator sim(CameraSimulator::ContainerCamera, QHostAddress("127.0.0.22"));
    const ShowOnFailure shown([&sim] { return sim.describe(); });
    sim.setCredentials("operator", "p@ss:w/rd");
    QVERIFY(sim.listen());
    QUrl url = sim.url();
    url.setPassword(password);
    Container camera(ZIVCamera::CCR, url);
    camera.setType("ccr1");
    camera.setResponseTimeoutMsec(3000);
    if (expected == "ON") {
        QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QString("ON"), 10000);
        // Only requests with accepted credentials appear in this list, as the empty list in the
        // other branch shows.
        QCOMPARE(sim.requests().size(), 1);
    } else {
        // Gives a second failure besides the request sent at construction. Waiting for both error
        // lines ensures that both attempts are over before the status and the log are examined.
        camera.retrieveCameraInfo();
        QTRY_VERIFY_WITH_TIMEOUT(log.count("ERROR status") >= 2, 10000);
        QCOMPARE(camera.status(), QString("OFF"));
        QVERIFY(sim.requests().isEmpty());
    }
    // The URL's password never reaches the log.
    for (const QString &line : log.texts())
        QVERIFY2(!line.contains(password), qPrintable(line));
}

void TestZIVCamera::signalledCapture_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<CameraSimulator::Push>>("pushes");
    QTest::addColumn<int>("waitMsec");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");     // plate or container code
    QTest::addColumn<QString>("adrCode");

    const QByteArray plate = CameraSimulator::plateMessage("ABC1234");
    const QByteArray hazard = CameraSimulator::hazardMessage("33/1203");
    // A plate capture in signaled mode is complete once it has both the plate and the hazard
    // plate. This row and the next send them in either order and expect the same reading.
    QTest::newRow("plate, then hazard plate") << "alpr1"
        << QList<CameraSimulator::Push>{push("/plate", plate), push("/plate", hazard)} << 10000 << true << ""
        << "ABC1234" << "33/1203";
    QTest::newRow("hazard plate, then plate") << "alpr2"
        << QList<CameraSimulator::Push>{push("/plate", hazard), push("/plate", plate)} << 10000 << true << ""
        << "ABC1234" << "33/1203";
    // Without a hazard plate the capture keeps waiting, then succeeds at its time-out with the
    // plate it holds. The wait is only 500 ms because the row has to sit through all of it.
    QTest::newRow("plate only: taken at the time-out") << "alpr1"
        << QList<CameraSimulator::Push>{push("/plate", plate)} << 500 << true << "" << "ABC1234" << "";
    QTest::newRow("nothing pushed") << "alpr1" << QList<CameraSimulator::Push>{} << 200 << false
        << "[alpr1] Timeout" << "" << "";
    // The message itself makes the capture fail. Had it been ignored, the wait would have run out
    // and the message would be "[alpr1] Timeout".
    QTest::newRow("unparsable push") << "alpr1" << QList<CameraSimulator::Push>{push("/plate", "{plate")} << 10000
        << false << "Parse Error" << "" << "";
    QTest::newRow("container") << "ccr1"
        << QList<CameraSimulator::Push>{push("/container", CameraSimulator::containerMessage("MSCU1234565"))}
        << 10000 << true << "" << "MSCU1234565" << "";
    // A wait of 0 still ends as a time-out; it does not mean waiting without limit.
    QTest::newRow("container, nothing pushed") << "ccr2" << QList<CameraSimulator::Push>{} << 0 << false
        << "[ccr2] Timeout" << "" << "";
}

void TestZIVCamera::signalledCapture()
{
    QFETCH(QString, key);
    QFETCH(QList<CameraSimulator::Push>, pushes);
    QFETCH(int, waitMsec);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QFETCH(QString, adrCode);

    Rig rig(key, "127.0.0.23");
    rig.sim.setTriggerPushes(pushes);
    QSignalSpy triggered(rig.camera.get(), &ZIVCamera::lastTriggerChanged);
    Outcome outcome;
    outcome.follow(rig.camera->startCameraProcess("uuid-1", 3, waitMsec));
    // Longer than the longest wait in the rows, 10 s, so a capture that ends by its own time-out
    // still settles and can be checked.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled, 15000);

    const auto triggers = rig.sim.requests("trigger.cgi");
    // Three retries are allowed, yet every row expects one trigger: once the trigger is answered,
    // a missing or unreadable push does not cause it to be sent again.
    QCOMPARE(triggers.size(), 1);
    QCOMPARE(triggers[0].method, QByteArray("GET"));
    QCOMPARE(triggers[0].path, rig.sim.folder() + "trigger.cgi");
    QCOMPARE(triggers[0].query.query(), QString("id=uuid-1"));
    QCOMPARE(rig.camera->triggerId(), QString("uuid-1"));
    QCOMPARE(triggered.count(), 1);
    QVERIFY(rig.camera->lastTrigger().isValid());

    QCOMPARE(outcome.success, success);
    QCOMPARE(outcome.result.message, message);
    QCOMPARE(outcome.result.reading.isNull(), !success);
    // The reading has left the camera with the result, so nothing remains that could leak into the
    // next capture.
    QVERIFY(!rig.camera->currentReading());
    // A failed capture has a null reading, which must not be dereferenced below.
    if (!success)
        return;
    const ZIVReading &reading = *outcome.result.reading;
    QCOMPARE(reading.type(), key);
    QCOMPARE(key.contains("alpr") ? reading.plate() : reading.containerCode(), text);
    QCOMPARE(reading.adrCode(), adrCode);
    QVERIFY(!reading.image().isEmpty());
    // Despite its name, lastPlate also holds container codes: in the "ccr1" row it is MSCU1234565.
    QCOMPARE(rig.camera->lastPlate(), text);
}

// In each row attempts is min(failures, retries) + 1, and success means failures <= retries. With
// 3 retries, 3 failures give 4 attempts and a success, while a 4th failure uses up the last
// attempt and the capture fails.
void TestZIVCamera::triggerRetries_data()
{
    QTest::addColumn<int>("failures");   // trigger answers that fail before one succeeds
    QTest::addColumn<bool>("silent");    // the failures are silences (request time-outs)
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("attempts");

    QTest::newRow("first attempt succeeds") << 0 << false << 3 << true << 1;
    QTest::newRow("re-sent trigger saves the capture") << 2 << false << 3 << true << 3;
    QTest::newRow("last allowed attempt succeeds") << 3 << false << 3 << true << 4;
    QTest::newRow("every attempt fails") << 4 << false << 3 << false << 4;
    QTest::newRow("no retries, one failure") << 1 << false << 0 << false << 1;
    QTest::newRow("timed-out trigger re-sent") << 1 << true << 1 << true << 2;
    QTest::newRow("every trigger times out") << 2 << true << 1 << false << 2;
}

// The capture fails only when its last allowed attempt has failed: at most
// retries + 1 trigger attempts, then the wait for the pushed result.
void TestZIVCamera::triggerRetries()
{
    QFETCH(int, failures);
    QFETCH(bool, silent);
    QFETCH(int, retries);
    QFETCH(bool, success);
    QFETCH(int, attempts);

    LogCapture log;
    Rig rig("ccr1", "127.0.0.24");
    // Silent attempts each last a full time-out, so it is cut to 300 ms for those rows.
    rig.camera->setResponseTimeoutMsec(silent ? 300 : 3000);
    CameraSimulator::Answer failed;
    failed.status = silent ? 0 : 503;
    failed.silent = silent;
    // Each failing attempt uses up one queued answer. When the queue is empty the simulator
    // answers normally again, which is what lets a later attempt succeed.
    for (int i = 0; i < failures; ++i)
        rig.sim.queueAnswer("trigger.cgi", failed);

    Outcome outcome;
    outcome.follow(rig.camera->startCameraProcess("id-r", retries, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled, 15000);
    QCOMPARE(outcome.success, success);
    QCOMPARE(rig.sim.requests("trigger.cgi").size(), attempts);
    // Each failed attempt logs one line: 3 failures followed by a success are 4 attempts but 3
    // lines.
    QCOMPARE(log.count(silent ? "[ZIVCamera] [ccr1] ERROR status : 0" : "[ZIVCamera] [ccr1] ERROR status : 503"),
             qMin(failures, attempts));
    if (success) {
        // The test scripts no pushes, so this code comes from the simulator's default push.
        QCOMPARE(outcome.result.reading->containerCode(), QString("MSCU1234565"));
    } else {
        QCOMPARE(outcome.result.message, QString("Error"));
        // Logged once for the capture as a whole, not once for each failed attempt.
        QCOMPARE(log.count("[ZIVCamera] [ccr1] WARN: Trigger camera error : Error"), 1);
    }
}

// Two captures asked of one camera: the second is triggered only once the
// first has settled, and each gets the reading of its own trigger.
void TestZIVCamera::capturesOnOneCameraRunInTurn()
{
    // With an empty mode a plate alone has to complete the capture: two full waits of 10 s in a
    // row would overrun the 15 s limit below.
    Rig rig("alpr1", "127.0.0.25", "");
    // Stays -1 if the second trigger is never seen, becomes 0 if it arrives too early and 1 if the
    // first capture had settled by then.
    int settledWhenSecondSent = -1;
    Outcome first;
    Outcome second;
    // Names the pushed plate after the id in the trigger, so a reading given to the wrong capture
    // shows. This relies on the signal being emitted before the simulator picks the pushes for
    // that trigger.
    connect(&rig.sim, &CameraSimulator::requestReceived, this, [&](const CameraSimulator::Request &r) {
        // Requests for device information raise the same signal and carry no id.
        if (!r.path.endsWith("trigger.cgi"))
            return;
        const QString id = r.query.queryItemValue("id");
        if (id == "second")
            settledWhenSecondSent = first.settled ? 1 : 0;
        // The 50 ms delay keeps the first capture open for a while, so a second trigger sent too
        // early would be caught as 0.
        rig.sim.setTriggerPushes({push("/plate", CameraSimulator::plateMessage("PLATE-" + id), 50)});
    });
    first.follow(rig.camera->startCameraProcess("first", 0, 10000));
    second.follow(rig.camera->startCameraProcess("second", 0, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(first.settled && second.settled, 15000);
    QVERIFY(first.success && second.success);
    QCOMPARE(first.result.reading->plate(), QString("PLATE-first"));
    QCOMPARE(second.result.reading->plate(), QString("PLATE-second"));
    QCOMPARE(settledWhenSecondSent, 1);
    QCOMPARE(rig.camera->triggerId(), QString("second"));
}

// A hazard plate that arrived while no capture waited must not complete the
// next truck's plate.
void TestZIVCamera::captureStartsFromEmptyReading()
{
    Rig rig("alpr1", "127.0.0.26");
    rig.camera->handleTCPMessage("/plate", CameraSimulator::hazardMessage("33/1203"));
    // Proves that the leftover hazard plate is really held, without which the rest of the test
    // would show nothing.
    QVERIFY(rig.camera->currentReading());

    rig.sim.setTriggerPushes({push("/plate", CameraSimulator::plateMessage("NEXT-TRUCK"))});
    Outcome outcome;
    // Only a plate is pushed, so the capture runs to its 500 ms time-out. A leftover hazard plate
    // would appear as "33/1203" in adrCode.
    outcome.follow(rig.camera->startCameraProcess("id-n", 0, 500));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled, 15000);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.result.reading->plate(), QString("NEXT-TRUCK"));
    QCOMPARE(outcome.result.reading->adrCode(), QString());
}

// The camera may push its result before its answer to the trigger arrives.
void TestZIVCamera::resultPushedBeforeTriggerAnswer()
{
    Rig rig("ccr1", "127.0.0.27");
    // Removes the default push, so the one sent by the handler below is the only possible result.
    rig.sim.setTriggerPushes({});
    CameraSimulator::Answer late;
    // The handler pushes as soon as the request arrives, while the answer is held back for 300 ms,
    // so the result comes first.
    late.delayMs = 300;
    rig.sim.queueAnswer("trigger.cgi", late);
    connect(&rig.sim, &CameraSimulator::requestReceived, this, [&](const CameraSimulator::Request &r) {
        if (r.path.endsWith("trigger.cgi"))
            rig.sim.push("/container", CameraSimulator::containerMessage("EARLY000001"));
    });
    Outcome outcome;
    outcome.follow(rig.camera->startCameraProcess("id-e", 0, 2000));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled, 15000);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.result.reading->containerCode(), QString("EARLY000001"));
}

// Answers that arrive after the camera is gone change nothing and crash nothing.
void TestZIVCamera::deletedCameraIgnoresLateAnswers()
{
    Rig rig("alpr1", "127.0.0.28");
    CameraSimulator::Answer late;
    // Long enough for the requests to be still unanswered when the camera is deleted. setAnswer
    // applies to every matching request, unlike a queued answer.
    late.delayMs = 5000;
    rig.sim.setAnswer("trigger.cgi", late);
    rig.sim.setAnswer("alpr.cgi", late);
    rig.sim.setAnswer("basicdeviceinfo.cgi", late);
    Outcome outcome;
    outcome.follow(rig.camera->startCameraProcess("id-d", 2, 100));
    rig.camera->updateCameraConfiguration("missing.json", "127.0.0.1", 8000);
    rig.camera->retrieveCameraInfo();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requests("trigger.cgi").size() == 1, 10000);
    // The trigger and the two device information requests, from construction and from the call
    // above, make three; the configuration update supplies the fourth.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requests().size() >= 4, 10000);
    rig.camera.reset();
    // The requests in flight end with the camera; their endings reach no one.
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.openConnections(), 0, 10000);
    // Delivers events still queued by the deletion, so a late callback would show before the last
    // check.
    QCoreApplication::processEvents();
    // Deleting the camera leaves the capture unsettled: neither handler is called.
    QVERIFY(!outcome.settled);
}

void TestZIVCamera::endlessTriggerEndsAtItsDeadline_data()
{
    QTest::addColumn<bool>("plateInHand");
    QTest::newRow("nothing in hand: a time-out") << false;
    QTest::newRow("a plate in hand: resolved with it") << true;
}

// A trigger that never ends (a camera that never answers, a request without
// time-out) cannot hold back the captures queued behind it: the capture ends
// at its deadline as its wait's time-out would end it, and the next one runs.
// Beyond the bound, a capture is refused at once.
void TestZIVCamera::endlessTriggerEndsAtItsDeadline()
{
    QFETCH(bool, plateInHand);

    LogCapture log;
    Rig rig("alpr1", "127.0.0.29");
    rig.camera->setResponseTimeoutMsec(0); // none
    CameraSimulator::Answer silent;
    silent.silent = true;
    // Queued once, so only the "endless" trigger stays silent and those of the waiting captures
    // are answered.
    rig.sim.queueAnswer("trigger.cgi", silent);
    // For "endless" the plate is pushed by hand, because its silent answer brings no scripted
    // pushes. Each later trigger gets a pair marked with its own id, for example "P-q0" and
    // "H-q0".
    connect(&rig.sim, &CameraSimulator::requestReceived, this, [&](const CameraSimulator::Request &r) {
        const QString id = r.query.queryItemValue("id");
        if (id == "endless" && plateInHand)
            rig.sim.push("/plate", CameraSimulator::plateMessage("HALF-" + id));
        rig.sim.setTriggerPushes({push("/plate", CameraSimulator::plateMessage("P-" + id)),
                                  push("/plate", CameraSimulator::hazardMessage("H-" + id))});
    });

    Outcome endless;
    endless.follow(rig.camera->startCameraProcess("endless", 2, 200));
    // Held by pointer, since the vector may move its elements as it grows while the handlers keep
    // the address of each Outcome.
    std::vector<std::unique_ptr<Outcome>> queued;
    // The running capture does not count towards the bound: one runs, four wait, and the sixth
    // call is refused.
    for (int i = 0; i < ZIVCamera::MaxWaitingCaptures; ++i) {
        queued.push_back(std::make_unique<Outcome>());
        queued.back()->follow(rig.camera->startCameraProcess(QString("q%1").arg(i), 0, 10000));
    }
    Outcome refused;
    refused.follow(rig.camera->startCameraProcess("refused", 0, 10000));
    // Checked without running the event loop, as a refusal settles inside the call.
    QVERIFY(refused.settled);
    QVERIFY(!refused.success);
    QCOMPARE(refused.result.message, QString("[alpr1] Too many captures waiting"));
    // The 4 is written out, so this text must change together with MaxWaitingCaptures.
    QVERIFY(log.contains("[ZIVCamera] [alpr1] WARN: Capture refused, 4 captures already wait their turn"));
    // The plate has to be in hand before the deadline, or this row would end like the other one.
    if (plateInHand)
        QTRY_VERIFY_WITH_TIMEOUT(rig.camera->currentReading(), 10000);

    // (2 + 1) x no time-out + 200 ms of wait, and the grace.
    QTRY_VERIFY_WITH_TIMEOUT(endless.settled, 15000);
    QVERIFY(log.contains(QString("[ZIVCamera] [alpr1] WARN: Capture endless ran out of time after %1 msec")
                             .arg(200 + ZIVCamera::CaptureDeadlineGraceMsec)));
    QCOMPARE(endless.success, plateInHand);
    if (plateInHand) {
        QCOMPARE(endless.result.reading->plate(), QString("HALF-endless"));
    } else {
        QCOMPARE(endless.result.message, QString("[alpr1] Timeout"));
    }

    // The queued captures run in turn, each with its own reading.
    for (int i = 0; i < ZIVCamera::MaxWaitingCaptures; ++i) {
        Outcome &outcome = *queued[size_t(i)];
        QTRY_VERIFY_WITH_TIMEOUT(outcome.settled, 15000);
        QVERIFY(outcome.success);
        QCOMPARE(outcome.result.reading->plate(), QString("P-q%1").arg(i));
        QCOMPARE(outcome.result.reading->adrCode(), QString("H-q%1").arg(i));
    }
    // The endless trigger is not sent again despite its 2 retries, and the refused capture sends
    // none: 1 + 4 = 5 requests.
    QCOMPARE(rig.sim.requests("trigger.cgi").size(), 1 + ZIVCamera::MaxWaitingCaptures);
}

// Sockets and timers need only a QCoreApplication, so the test runs without a display. The moc
// include must follow because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestZIVCamera)
#include "tst_zivcamera.moc"
