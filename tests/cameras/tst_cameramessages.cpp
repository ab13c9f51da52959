/*
 * Pushes JSON bodies straight into handleTCPMessage of plate and container cameras and checks what
 * comes out: the processDataFinished signal, the reading it carries, the reading still in
 * progress, and the stored list. parse() takes one message per table row, while the other tests
 * send sequences in which an earlier message shapes the outcome of a later one. The camera's mode
 * decides whether one message completes a reading, so the tests that count completed readings set
 * it before the first push. The sample objects are shared constants, varied only through copies.
 */
#include "Container.h"
#include "LogCapture.h"
#include "Plate.h"
#include "ZIVReading.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Pushed messages, handled by a camera that is never reached over the network
// (its URL is empty, so its device-information request fails at once).
class TestCameraMessages : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the private slots as tests. A slot whose name ends in _data is not a test itself
    // but supplies the rows for the slot named before the suffix, so the two names must change
    // together.
    void parse_data();
    void parse();
    void signalledPlateWaitsForBothHalves_data();
    void signalledPlateWaitsForBothHalves();
    void freeFlowMessagesCompleteAtOnce();
    void heartbeat();
    void readingBegunByAHeartbeat();
    void oversizedBodyIsDropped();
};

// Serializing equal objects gives equal bytes, which parse() relies on when it compares a body
// with json(FullPlate) to recognise the unmodified sample.
static QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The image members are short texts, not real pictures. The tests expect them back byte for byte,
// so a reading must keep the text as it was sent, without decoding it. The "signaled" member is
// plain data of the message and separate from the camera mode of the same name.
static const QJsonObject FullPlate{
    {"plate", "ABC1234"}, {"confidence", 0.91}, {"timestamp", "2026-05-01T10:11:12.345Z"},
    {"localtime", "10:11:12"}, {"country", "Greece"}, {"countrycode", "GR"}, {"direction", 1},
    {"directionstr", "approaching"}, {"speed", 9}, {"class", "truck"}, {"color", "white"},
    {"make", "Volvo"}, {"model", "FH"}, {"id", "77"}, {"imageid", "img-77"}, {"ip", "10.0.0.5"},
    {"processingtime", 41.5}, {"signaled", 1}, {"tag", 3}, {"category", "C"}, {"state", "ok"},
    {"image", "/9j/SCENE=="}, {"plateImage", "/9j/CROP=="}};

// The parts agree with the whole: owner code MSCU, serial 123456 and control digit 5 join to
// MSCU1234565, which has the 11 characters given in numdigits.
static const QJsonObject FullContainer{
    {"containercode", "MSCU1234565"}, {"confidence", 0.8}, {"timestamp", "2026-05-01T10:11:12Z"},
    {"processingtime", 50}, {"confidencecode", 3}, {"controldigit", 5}, {"numdigits", 11},
    {"ip", "10.0.0.6"}, {"ownercity", "Geneva"}, {"ownercode", "MSCU"}, {"ownercompany", "MSC"},
    {"serialcode", "123456"}, {"sizecode", "45"}, {"sizetypecode", "45G1"},
    {"image", "/9j/BOX=="}, {"patch", "/9j/PATCH=="}};

// The object is taken by value, so the shared sample stays untouched and rows cannot affect each
// other.
static QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    // Undefined removes the key, whereas Null is stored as an explicit JSON null; the row about a
    // null member depends on that difference.
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// One row: a camera key and mode, a push, and what the camera reports.
void TestCameraMessages::parse_data()
{
    // Each row below must stream its values in this column order and with these types. Plain
    // literals are accepted as QString, but the byte columns need an explicit QByteArray.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");    // of processDataFinished; "-" when none is emitted
    QTest::addColumn<QString>("text");       // plate or container code of the reading
    QTest::addColumn<double>("confidence");
    QTest::addColumn<bool>("stamped");       // the reading's timestamp is valid
    QTest::addColumn<QByteArray>("image");

    QTest::newRow("plate") << "alpr1" << "/plate" << json(FullPlate) << "" << "ABC1234" << 0.91 << true
                           << QByteArray("/9j/SCENE==");
    // A plate camera given a path with the container word still yields a plate reading, so the
    // kind of camera, not that word, settles how the body is read.
    QTest::newRow("plate by the container word") << "alpr1" << "/push/container" << json(FullPlate) << ""
                                                 << "ABC1234" << 0.91 << true << QByteArray("/9j/SCENE==");
    // Missing members are no error: the reading completes with confidence 0.0, an invalid
    // timestamp and an empty image.
    QTest::newRow("plate, members missing") << "alpr1" << "/plate" << json({{"plate", "XYZ9"}}) << "" << "XYZ9"
                                            << 0.0 << false << QByteArray();
    QTest::newRow("plate, null member reads as missing") << "alpr1" << "/plate"
                                                         << json(with(FullPlate, "image", QJsonValue::Null)) << ""
                                                         << "ABC1234" << 0.91 << true << QByteArray();
    // The timestamp has the right JSON type but no readable date, so only the stamp is lost. In
    // the rows after this one a member of the wrong JSON type costs the whole message.
    QTest::newRow("plate, unparsable timestamp") << "alpr1" << "/plate"
                                                 << json(with(FullPlate, "timestamp", "yesterday")) << ""
                                                 << "ABC1234" << 0.91 << false << QByteArray("/9j/SCENE==");
    QTest::newRow("plate, number as plate") << "alpr1" << "/plate" << json(with(FullPlate, "plate", 1234))
                                            << "Parse Error" << "" << 0.0 << false << QByteArray();
    QTest::newRow("plate, text as confidence") << "alpr1" << "/plate"
                                               << json(with(FullPlate, "confidence", "high")) << "Parse Error"
                                               << "" << 0.0 << false << QByteArray();
    QTest::newRow("plate, object as image") << "alpr1" << "/plate"
                                            << json(with(FullPlate, "image", QJsonObject{{"a", 1}}))
                                            << "Parse Error" << "" << 0.0 << false << QByteArray();
    QTest::newRow("plate, array body") << "alpr1" << "/plate" << QByteArray("[1,2]") << "Parse Error" << "" << 0.0
                                       << false << QByteArray();
    QTest::newRow("plate, garbage") << "alpr1" << "/plate" << QByteArray("\x00\xff{{plate") << "Parse Error" << ""
                                    << 0.0 << false << QByteArray();
    // The full object is far longer than 40 bytes, so the cut loses the closing brace and the body
    // is no longer valid JSON.
    QTest::newRow("plate, truncated") << "alpr2" << "/plate" << json(FullPlate).left(40) << "Parse Error" << ""
                                      << 0.0 << false << QByteArray();
    QTest::newRow("plate, empty body") << "alpr1" << "/plate" << QByteArray() << "Parse Error" << "" << 0.0 << false
                                       << QByteArray();
    // Ignored differs from failed: here no signal is emitted at all, while an unreadable body on a
    // known path emits one with "Parse Error".
    QTest::newRow("unknown path is ignored") << "alpr1" << "/status" << json(FullPlate) << "-" << "" << 0.0 << false
                                             << QByteArray();
    QTest::newRow("container") << "ccr1" << "/container" << json(FullContainer) << "" << "MSCU1234565" << 0.8
                               << true << QByteArray("/9j/BOX==");
    // Even the container code may be missing; the reading completes with an empty code.
    QTest::newRow("container, members missing") << "ccr2" << "/container" << json({{"sizecode", "22"}}) << "" << ""
                                                << 0.0 << false << QByteArray();
    QTest::newRow("container, number as code") << "ccr1" << "/container"
                                               << json(with(FullContainer, "containercode", 7)) << "Parse Error"
                                               << "" << 0.0 << false << QByteArray();
    // Text holding digits is not converted: "11" in place of 11 fails the whole message.
    QTest::newRow("container, text as digit count") << "ccr1" << "/container"
                                                    << json(with(FullContainer, "numdigits", "11"))
                                                    << "Parse Error" << "" << 0.0 << false << QByteArray();
    QTest::newRow("container, garbage") << "ccr1" << "/container" << QByteArray("{\"containercode\":") << "Parse Error"
                                        << "" << 0.0 << false << QByteArray();
}

void TestCameraMessages::parse()
{
    QFETCH(QString, key);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QFETCH(double, confidence);
    QFETCH(bool, stamped);
    QFETCH(QByteArray, image);

    QScopedPointer<ZIVCamera> camera;
    // The key picks the subclass and is also set as the type, so "alpr1" gives a Plate and "ccr1"
    // a Container, and the finished reading must report the same key.
    if (key.contains("alpr"))
        camera.reset(new Plate(ZIVCamera::ALPR, QUrl()));
    else
        camera.reset(new Container(ZIVCamera::CCR, QUrl()));
    camera->setType(key);
    camera->setMode("freeFlow");
    // Free-flow readings are retained for this many seconds; a long span keeps the reading listed
    // while the checks below run.
    camera->setFreeFlowSec(1000);
    QSignalSpy finished(camera.data(), &ZIVCamera::processDataFinished);

    // No event loop runs between this call and the counts below, so the signal has to be emitted
    // before the call returns.
    camera->handleTCPMessage(path, body);

    // Leaves early because there is no emission to take a result from.
    if (message == "-") {
        QCOMPARE(finished.count(), 0);
        return;
    }
    QCOMPARE(finished.count(), 1);
    const auto result = finished.at(0).at(0).value<ZIVCamera::Result>();
    QCOMPARE(result.message, message);
    QVERIFY(!camera->currentReading()); // completed or dropped, never left half-filled
    // A failed message still reports its text, but with a null reading and nothing added to the
    // stored list.
    if (!message.isEmpty()) {
        QVERIFY(result.reading.isNull());
        QVERIFY(camera->readings().isEmpty());
        return;
    }
    QVERIFY(result.reading);
    const ZIVReading &reading = *result.reading;
    QCOMPARE(reading.type(), key);
    QCOMPARE(reading.camera(), camera.data());
    QCOMPARE(key.contains("alpr") ? reading.plate() : reading.containerCode(), text);
    // QCOMPARE compares doubles with a relative tolerance, so 0.91 need not match to the last bit,
    // while an expected 0.0 is met only by zero.
    QCOMPARE(reading.confidence(), confidence);
    QCOMPARE(reading.timestamp().isValid(), stamped);
    QCOMPARE(reading.image(), image);
    QCOMPARE(camera->readings().size(), 1);
    // Holds only for rows that push the sample unchanged; altered bodies skip these checks.
    if (body == json(FullPlate)) {
        QCOMPARE(reading.plateImage(), QByteArray("/9j/CROP=="));
        QCOMPARE(reading.countryCode(), QString("GR"));
        QCOMPARE(reading.localTime(), QTime(10, 11, 12));
        QCOMPARE(reading.vehicleSpeed(), 9);
        QCOMPARE(reading.signalEd(), 1);
        // The ".345Z" of the sample must survive as 345 milliseconds in UTC.
        QCOMPARE(reading.timestamp(), QDateTime(QDate(2026, 5, 1), QTime(10, 11, 12, 345), Qt::UTC));
        QVERIFY(reading.adrCode().isEmpty());
    }
    if (body == json(FullContainer)) {
        QCOMPARE(reading.patch(), QByteArray("/9j/PATCH=="));
        QCOMPARE(reading.numDigits(), 11);
        QCOMPARE(reading.ownerCompany(), QString("MSC"));
        QCOMPARE(reading.sizeTypeCode(), QString("45G1"));
    }
}

void TestCameraMessages::signalledPlateWaitsForBothHalves_data()
{
    // Both orders are run because either half may arrive first and the finished reading must be
    // the same.
    QTest::addColumn<bool>("hazardFirst");
    QTest::newRow("plate, then hazard plate") << false;
    QTest::newRow("hazard plate, then plate") << true;
}

// A signalled plate camera completes a reading only with both messages; the
// hazard half neither touches the plate nor the plate half's confidence and stamp.
void TestCameraMessages::signalledPlateWaitsForBothHalves()
{
    QFETCH(bool, hazardFirst);
    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    camera.setMode("signaled");
    QSignalSpy finished(&camera, &ZIVCamera::processDataFinished);

    const QByteArray plate = json(FullPlate);
    // Confidence 0.5 and a stamp in 2020 differ from the plate's 0.91 and 2026, so any leak from
    // this half shows in the checks below. Sent second it must not overwrite the plate's values,
    // and sent first it must not block them.
    const QByteArray hazard = json({{"plate", "33/1203"}, {"country", "ADR"}, {"confidence", 0.5},
                                    {"timestamp", "2020-01-01T00:00:00Z"}, {"image", "/9j/ADR=="},
                                    {"plateImage", "/9j/ADRCROP=="}});
    camera.handleTCPMessage("/plate", hazardFirst ? hazard : plate);
    // The first half alone emits nothing and stays open as the current reading, waiting for its
    // partner.
    QCOMPARE(finished.count(), 0);
    QVERIFY(camera.currentReading());
    camera.handleTCPMessage("/plate", hazardFirst ? plate : hazard);
    QCOMPARE(finished.count(), 1);

    const auto result = finished.at(0).at(0).value<ZIVCamera::Result>();
    QVERIFY(result.reading);
    QCOMPARE(result.reading->plate(), QString("ABC1234"));
    QCOMPARE(result.reading->adrCode(), QString("33/1203"));
    QCOMPARE(result.reading->adrImage(), QByteArray("/9j/ADR=="));
    QCOMPARE(result.reading->adrPlateImage(), QByteArray("/9j/ADRCROP=="));
    QCOMPARE(result.reading->confidence(), 0.91);
    QCOMPARE(result.reading->timestamp().date(), QDate(2026, 5, 1));
    // In this mode the completed reading becomes the best one without a calcBestReading() call,
    // and it does not enter the stored list, which is checked to be empty below.
    QCOMPARE(camera.bestReading(), result.reading);
    QCOMPARE(camera.lastPlate(), QString("ABC1234"));
    QVERIFY(camera.readings().isEmpty());
    QVERIFY(!camera.currentReading());
}

// Free-flow (and any mode but "signaled"): each message is a whole reading,
// and a hazard-plate message sets confidence and stamp.
void TestCameraMessages::freeFlowMessagesCompleteAtOnce()
{
    // A new camera and spy for each mode keep the counts independent.
    for (const QString mode : {"freeFlow", ""}) {
        Plate camera(ZIVCamera::ALPR, QUrl());
        camera.setType("alpr2");
        camera.setMode(mode);
        camera.setFreeFlowSec(1000);
        QSignalSpy finished(&camera, &ZIVCamera::processDataFinished);
        camera.handleTCPMessage("/plate", json(FullPlate));
        // Country "ADR" marks the hazard message: "80/1202" must end up as the hazard code and
        // leave the plate empty, in a second reading rather than merged into the first.
        camera.handleTCPMessage("/plate", json({{"plate", "80/1202"}, {"country", "ADR"}, {"confidence", 0.4},
                                                {"timestamp", "2026-05-01T10:11:13Z"}}));
        QCOMPARE(finished.count(), 2);
        const auto hazard = finished.at(1).at(0).value<ZIVCamera::Result>().reading;
        QCOMPARE(hazard->adrCode(), QString("80/1202"));
        QCOMPARE(hazard->plate(), QString());
        QCOMPARE(hazard->confidence(), 0.4);
        QCOMPARE(camera.readings().size(), 2);
    }
}

void TestCameraMessages::heartbeat()
{
    Plate plate(ZIVCamera::ALPR, QUrl());
    plate.setType("alpr1");
    QSignalSpy status(&plate, &ZIVCamera::statusChanged);
    QSignalSpy finished(&plate, &ZIVCamera::processDataFinished);
    // The heartbeat must emit statusChanged at least once although the status text itself stays as
    // it was.
    const QString before = plate.status();

    // "heartbeat" wins over "plate" in the path.
    plate.handleTCPMessage("/heartbeat/plate",
                           json({{"SerialNumber", "SN-9"}, {"FirmwareVersion", "2.1"}, {"Date", "2026-05-01T10:00:00Z"}}));
    QCOMPARE(plate.serialNumber(), QString("SN-9"));
    QCOMPARE(plate.firmwareVersion(), QString("2.1"));
    QCOMPARE(plate.lastCommunication(), QDateTime(QDate(2026, 5, 1), QTime(10, 0), Qt::UTC));
    QCOMPARE(plate.status(), before);
    // Had the path been handled as a plate, this body would have emitted a result.
    QCOMPARE(finished.count(), 0);
    QVERIFY(status.count() >= 1);

    // An unreadable heartbeat changes nothing, so the serial number from the previous one stays.
    plate.handleTCPMessage("/heartbeat", "not json");
    QCOMPARE(plate.serialNumber(), QString("SN-9"));

    // A container camera takes nothing from a heartbeat.
    Container container(ZIVCamera::CCR, QUrl());
    container.setType("ccr1");
    container.handleTCPMessage("/heartbeat", json({{"SerialNumber", "SN-1"}}));
    QCOMPARE(container.serialNumber(), QString());
}

// A reading begins with the first message of any kind (a heartbeat) and
// completes with the plate, later. It takes the camera's id and its arrival
// when it completes: the id learnt in between is kept after the camera is
// gone, and a plate arriving after more than the retention since the
// heartbeat is fresh.
void TestCameraMessages::readingBegunByAHeartbeat()
{
    for (const QString mode : {"freeFlow", "signaled"}) {
        // Held by pointer so that the camera can be destroyed before the last checks on its
        // reading.
        auto camera = std::make_unique<Plate>(ZIVCamera::ALPR, QUrl());
        camera->setType("alpr1");
        camera->setMode(mode);
        // One second of retention, which the wait of 1500 ms below is certain to exceed.
        camera->setFreeFlowSec(1);
        QSignalSpy finished(camera.get(), &ZIVCamera::processDataFinished);
        camera->handleTCPMessage("/heartbeat", json({{"SerialNumber", "SN-9"}, {"FirmwareVersion", "2.1"}}));
        // The heartbeat has opened a reading that the plate will later fill.
        QVERIFY(camera->currentReading());
        QElapsedTimer sinceHeartbeat;
        sinceHeartbeat.start();
        // The camera's configuration names its id.
        camera->parseCameraXMLData("<config><zorad camera_id=\"Z-77\"/></config>", "missing.json", QString(), 0);
        QCOMPARE(camera->zoradId(), QString("Z-77"));

        // qWaitFor keeps processing events while it waits, and the steady timer is not disturbed
        // by changes to the system clock.
        QVERIFY(QTest::qWaitFor([&sinceHeartbeat] { return sinceHeartbeat.elapsed() >= 1500; }, 10000));
        // Taken after the wait: an arrival stamped at the heartbeat would lie at least 1.5 s
        // earlier and fail the comparison below.
        const QDateTime before = QDateTime::currentDateTime();
        camera->handleTCPMessage("/plate", json(with(FullPlate, "timestamp", before.toString(Qt::ISODateWithMs))));
        // The signalled mode needs the hazard half as well before anything is emitted.
        if (mode == "signaled")
            camera->handleTCPMessage("/plate", json({{"plate", "33/1203"}, {"country", "ADR"}, {"confidence", 0.5}}));
        QCOMPARE(finished.count(), 1);
        // This shared pointer keeps the reading alive once the camera is destroyed.
        const QSharedPointer<ZIVReading> reading = finished.at(0).at(0).value<ZIVCamera::Result>().reading;
        QVERIFY(reading);
        QVERIFY(reading->arrival() >= before);
        // If age were counted from the heartbeat, the reading would already be past its one second
        // and could not be chosen as best.
        if (mode == "freeFlow") {
            QCOMPARE(camera->readings().size(), 1);
            camera->calcBestReading();
            QCOMPARE(camera->bestReading(), reading);
        }
        // From here on the reading can no longer ask its camera, so the id must have been copied
        // into it on completion.
        camera.reset();
        QCOMPARE(reading->zoradId(), QString("Z-77"));
        QCOMPARE(reading->plate(), QString("ABC1234"));
    }
}

void TestCameraMessages::oversizedBodyIsDropped()
{
    // Must exist before the push, so that the log line written during the call is captured.
    LogCapture log;
    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    camera.setMode("freeFlow");
    QSignalSpy finished(&camera, &ZIVCamera::processDataFinished);
    QJsonObject big = FullPlate;
    // The image text alone is as long as the limit, so the keys and quotes around it take the body
    // past it.
    big.insert("image", QString(ZIVCamera::MaxMessageSize, QLatin1Char('A')));
    camera.handleTCPMessage("/plate", json(big));
    // Unlike an unreadable body, an oversized one emits no "Parse Error" result; the log line is
    // the only trace checked here.
    QCOMPARE(finished.count(), 0);
    QVERIFY(camera.readings().isEmpty());
    QVERIFY(log.contains("Message dropped, too large"));

    // The camera goes on reading after it.
    camera.setFreeFlowSec(1000);
    camera.handleTCPMessage("/plate", json(FullPlate));
    // The count is the total since the start, so 1 also shows that the dropped message never
    // emitted late.
    QCOMPARE(finished.count(), 1);
}

// Runs on a QCoreApplication, so no display is needed, yet event processing is there for qWaitFor.
// The moc include after it is required because the Q_OBJECT class is defined in a source file, not
// a header.
QTEST_GUILESS_MAIN(TestCameraMessages)
#include "tst_cameramessages.moc"
