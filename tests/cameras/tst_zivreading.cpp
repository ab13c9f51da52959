/*
 * Checks a reading on its own, without any network traffic: its initial values, its JSON and text
 * forms, its change signals and its lifetime. A Plate camera with an empty URL serves only to lend
 * the reading a key, which readingOf sets before creating it. The tests of the two forms fill
 * every field with plate and container data alike, so the output shows which fields the key
 * selects. The lifetime tests cover a reading shared by several holders and one that outlasts its
 * camera.
 */
#include "Plate.h"
#include "ZIVReading.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Stands in for a configured camera: only its key matters to a reading.
static QSharedPointer<ZIVReading> readingOf(ZIVCamera &camera, const QString &key)
{
    // Set before create(), so that the reading is made from a camera that already has its key.
    camera.setType(key);
    return ZIVReading::create(&camera);
}

class TestZIVReading : public QObject
{
    Q_OBJECT

private slots:
    void freshReadingIsStampedAtCreation();
    void jsonForm_data();
    void jsonForm();
    void textForm_data();
    void textForm();
    void settersEmitOnlyOnChange();
    void sharedOwnership();
    void readingOutlivesItsCamera();
};

void TestZIVReading::freshReadingIsStampedAtCreation()
{
    Plate camera(ZIVCamera::ALPR, QUrl());
    // The two clock readings around the creation bracket the stamp, so it can be checked without a
    // fixed time.
    const QDateTime before = QDateTime::currentDateTime();
    const QSharedPointer<ZIVReading> reading = readingOf(camera, "alpr1");
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(reading->camera(), &camera);
    // The shared pointer owns the reading; a QObject parent would be a second owner and delete it
    // too.
    QVERIFY(reading->parent() == nullptr);
    QVERIFY(reading->timestamp() >= before && reading->timestamp() <= after);
    QVERIFY(reading->localTime().isValid());
    // The difference may have either sign, so its absolute value is held under 2 s.
    QVERIFY(qAbs(reading->localTime().msecsTo(after.time())) < 2000);
    QCOMPARE(reading->plate(), QString());
    QCOMPARE(reading->confidence(), 0.0);
    QVERIFY(reading->image().isEmpty());
}

// The camera's key chooses the form, not the reading's own type.
void TestZIVReading::jsonForm_data()
{
    QTest::addColumn<QString>("cameraKey");
    QTest::addColumn<QString>("readingType");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QByteArray>("expected");

    // The 890 ms are there to be dropped: the expected text ends at 05:06:07Z.
    const QDateTime utc(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
    // 7200 seconds east of UTC, written as +02:00, whereas the local stamp below gets no zone
    // suffix.
    const QDateTime offset(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::OffsetFromUTC, 7200);
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime);

    // The keys are in alphabetical order because QJsonObject sorts them. The country is the code
    // "GR", not the name, and the images, id and ip that were filled in do not appear.
    QTest::newRow("plate, UTC stamp") << "alpr1" << "alpr1" << utc
        << QByteArray(R"({"adrCode":"33/1203","confidence":0.87,"country":"GR","direction":1,"plate":"ABC1234",)"
                      R"("timestamp":"2026-03-04T05:06:07Z","type":"alpr1","vehicleClass":"truck","vehicleColor":"red",)"
                      R"("vehicleMake":"Volvo","vehicleModel":"FH","vehicleSpeed":12})");
    // The form follows the key "alpr2", while the "type" value is the reading's own and stays
    // empty.
    QTest::newRow("plate of alpr2 with empty type, offset stamp") << "alpr2" << "" << offset
        << QByteArray(R"({"adrCode":"33/1203","confidence":0.87,"country":"GR","direction":1,"plate":"ABC1234",)"
                      R"("timestamp":"2026-03-04T05:06:07+02:00","type":"","vehicleClass":"truck","vehicleColor":"red",)"
                      R"("vehicleMake":"Volvo","vehicleModel":"FH","vehicleSpeed":12})");
    // An invalid timestamp gives an empty string; the key is not left out.
    QTest::newRow("plate, no timestamp") << "alpr1" << "alpr1" << QDateTime()
        << QByteArray(R"({"adrCode":"33/1203","confidence":0.87,"country":"GR","direction":1,"plate":"ABC1234",)"
                      R"("timestamp":"","type":"alpr1","vehicleClass":"truck","vehicleColor":"red",)"
                      R"("vehicleMake":"Volvo","vehicleModel":"FH","vehicleSpeed":12})");
    QTest::newRow("container, local stamp") << "ccr1" << "ccr1" << local
        << QByteArray(R"({"confidence":0.87,"container":"MSCU1234565","ownerCity":"Geneva","ownerCode":"MSC",)"
                      R"("ownerCompany":"Mediterranean","serialCode":"123456","sizeCode":"45","sizeTypeCode":"45G1",)"
                      R"("timestamp":"2026-03-04T05:06:07","type":"ccr1"})");
    // The reverse case: the reading says "alpr1", but the unknown key "xyz" still leads to the
    // container form.
    QTest::newRow("camera key with no kind takes the container form") << "xyz" << "alpr1" << local
        << QByteArray(R"({"confidence":0.87,"container":"MSCU1234565","ownerCity":"Geneva","ownerCode":"MSC",)"
                      R"("ownerCompany":"Mediterranean","serialCode":"123456","sizeCode":"45","sizeTypeCode":"45G1",)"
                      R"("timestamp":"2026-03-04T05:06:07","type":"alpr1"})");
}

// Related fields get different values, such as "Greece" and "GR" or "45" and "45G1", so a mix-up
// between them shows in the expected texts. Type and timestamp are left to the caller.
static void fillEveryField(ZIVReading &r)
{
    r.setPlate("ABC1234");
    r.setADRCode("33/1203");
    r.setConfidence(0.87);
    r.setDirection(1);
    r.setCountry("Greece");
    r.setCountryCode("GR");
    r.setVehicleSpeed(12);
    r.setVehicleClass("truck");
    r.setVehicleColor("red");
    r.setVehicleMake("Volvo");
    r.setVehicleModel("FH");
    r.setContainerCode("MSCU1234565");
    r.setOwnerCity("Geneva");
    r.setOwnerCode("MSC");
    r.setOwnerCompany("Mediterranean");
    r.setSerialCode("123456");
    r.setSizeCode("45");
    r.setSizeTypeCode("45G1");
    r.setImage("/9j/AAAA");
    r.setPlateImage("/9j/BBBB");
    r.setADRImage("/9j/CCCC");
    r.setId("id-1");
    r.setIp("127.0.0.5");
}

void TestZIVReading::jsonForm()
{
    QFETCH(QString, cameraKey);
    QFETCH(QString, readingType);
    QFETCH(QDateTime, timestamp);
    QFETCH(QByteArray, expected);

    Plate camera(ZIVCamera::ALPR, QUrl());
    const QSharedPointer<ZIVReading> reading = readingOf(camera, cameraKey);
    fillEveryField(*reading);
    reading->setType(readingType);
    reading->setTimestamp(timestamp);

    // Comparing the compact bytes also catches an extra field or a change in number format, not
    // only wrong values.
    QCOMPARE(QJsonDocument(reading->toJson()).toJson(QJsonDocument::Compact), expected);
}

void TestZIVReading::textForm_data()
{
    QTest::addColumn<QString>("cameraKey");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("adrCode");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plate") << "alpr1" << 0.87 << "33/1203"
        << "ABC1234 (confidence=0.87, country=Greece, adrCode=33/1203, vehicleClass=truck, vehicleMake=Volvo, vehicleColor=red)";
    // The confidence is written with six significant digits, so 0.123456789 becomes 0.123457. Here
    // the country is the full name, unlike in the JSON form.
    QTest::newRow("plate, no hazard code, long confidence") << "alpr2" << 0.123456789 << ""
        << "ABC1234 (confidence=0.123457, country=Greece, adrCode=, vehicleClass=truck, vehicleMake=Volvo, vehicleColor=red)";
    // Chained calls to QString::arg would replace markers inside a text already inserted, so
    // "%1%2" must come through unchanged.
    QTest::newRow("texts holding place markers are kept") << "alpr1" << 1.0 << "%1%2"
        << "ABC1234 (confidence=1, country=Greece, adrCode=%1%2, vehicleClass=truck, vehicleMake=Volvo, vehicleColor=red)";
    // Small values switch to exponent form, 1e-07, and the container text shows only the
    // confidence and the size code.
    QTest::newRow("container") << "ccr2" << 1e-7 << ""
        << "MSCU1234565 (confidence=1e-07, sizeCode=45)";
}

void TestZIVReading::textForm()
{
    QFETCH(QString, cameraKey);
    QFETCH(double, confidence);
    QFETCH(QString, adrCode);
    QFETCH(QString, expected);

    Plate camera(ZIVCamera::ALPR, QUrl());
    const QSharedPointer<ZIVReading> reading = readingOf(camera, cameraKey);
    fillEveryField(*reading);
    // Set after the fill, which would otherwise overwrite the row's values with 0.87 and
    // "33/1203".
    reading->setConfidence(confidence);
    reading->setADRCode(adrCode);
    QCOMPARE(reading->toString(), expected);
}

void TestZIVReading::settersEmitOnlyOnChange()
{
    Plate camera(ZIVCamera::ALPR, QUrl());
    const QSharedPointer<ZIVReading> reading = readingOf(camera, "alpr1");

    // The spies start after creation, so the stamp set there is not counted.
    QSignalSpy plate(reading.data(), &ZIVReading::plateChanged);
    QSignalSpy image(reading.data(), &ZIVReading::imageChanged);
    QSignalSpy stamp(reading.data(), &ZIVReading::timestampChanged);
    QSignalSpy confidence(reading.data(), &ZIVReading::confidenceChanged);

    reading->setPlate("ABC");
    // Assembled at run time, so the text is equal in content but stored elsewhere; only a
    // comparison by content sees no change.
    reading->setPlate(QStringLiteral("AB") + QLatin1Char('C')); // same content
    reading->setImage("xyz");
    reading->setImage(QByteArray("xy") + 'z');
    reading->setConfidence(0.5);
    reading->setConfidence(0.5);

    // The same point in time given in another zone is no change.
    const QDateTime utc(QDate(2026, 1, 1), QTime(10, 0), Qt::UTC);
    reading->setTimestamp(utc);
    // 10:00 UTC becomes 11:00+01:00. QDateTime compares the instant, so the two are equal and the
    // signal count stays at 1.
    reading->setTimestamp(utc.toOffsetFromUtc(3600));

    QCOMPARE(plate.count(), 1);
    QCOMPARE(image.count(), 1);
    QCOMPARE(confidence.count(), 1);
    QCOMPARE(stamp.count(), 1);

    reading->clearValues();
    // Clearing a plate that was set is a change, so the count goes from 1 to 2.
    QCOMPARE(plate.count(), 2);
    QVERIFY(!reading->timestamp().isValid());
    QCOMPARE(image.count(), 1); // images are not cleared
}

void TestZIVReading::sharedOwnership()
{
    Plate camera(ZIVCamera::ALPR, QUrl());
    // A QPointer does not own the reading and turns null when it is deleted, which makes the
    // deletion visible.
    QPointer<ZIVReading> watch;
    {
        QSharedPointer<ZIVReading> first = readingOf(camera, "alpr1");
        watch = first.data();
        QSharedPointer<ZIVReading> second = first;
        // The second pointer still holds the reading, so it must survive until the block ends and
        // releases that one as well.
        first.reset();
        QVERIFY(!watch.isNull());
    }
    QVERIFY(watch.isNull());
}

// A reading held after its camera was deleted keeps its form and its
// camera's key and id; its camera pointer answers null.
void TestZIVReading::readingOutlivesItsCamera()
{
    // Held by pointer so that the test can delete the camera while the reading lives on.
    auto camera = std::make_unique<Plate>(ZIVCamera::ALPR, QUrl());
    camera->setType("alpr2");
    // The camera learns its id from its configuration document.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("file does not exist$"));
    // The settings file does not exist, which causes the critical message announced above, but the
    // id is still taken from the XML.
    camera->parseCameraXMLData("<c><zorad camera_id=\"Z-77\"/></c>", "no-such-settings.json", "", 0);
    QCOMPARE(camera->zoradId(), QString("Z-77"));

    const QSharedPointer<ZIVReading> reading = ZIVReading::create(camera.get());
    fillEveryField(*reading);
    // Both forms are recorded while the camera exists and compared with those produced after its
    // deletion.
    const QJsonObject json = reading->toJson();
    const QString text = reading->toString();
    camera.reset();

    QVERIFY(reading->camera() == nullptr);
    QCOMPARE(reading->cameraKey(), QString("alpr2"));
    QCOMPARE(reading->cameraKind(), ZIVCamera::ALPR);
    QCOMPARE(reading->zoradId(), QString("Z-77"));
    QCOMPARE(reading->toJson(), json);
    QCOMPARE(reading->toString(), text);
    // Makes sure the equal documents are a filled plate form and not two empty ones.
    QCOMPARE(json.value("plate").toString(), QString("ABC1234"));
}

QTEST_GUILESS_MAIN(TestZIVReading)
#include "tst_zivreading.moc"
