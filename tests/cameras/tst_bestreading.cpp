/*
 * Checks which reading a camera picks as its best one and which readings it drops from its list.
 * choice() turns table rows into readings through reading(), adds them to a camera, calls
 * calcBestReading() and compares the result with the expected entry. pruning() instead calls
 * removeOldReadings() with a fixed time, so its limits are exact to the millisecond. Age counts
 * from the arrival time; the camera's own stamp matters only when it lies too far ahead of the
 * arrival.
 */
#include "Container.h"
#include "Plate.h"
#include "ZIVReading.h"

#include <QtTest>

#include <climits>

// The camera's stamp of an entry: as it arrived, none, or that many seconds before now.
enum : int { AsArrived = INT_MIN, NoStamp = INT_MAX };

// One reading of a table row, with times as seconds before now, so a negative stamp age lies in
// the future. An empty text with an adrCode stands for a hazard plate seen without a number plate.
struct Entry
{
    QString text;       // plate (or container code)
    QString adrCode;
    double confidence;
    int ageSec;         // how long before now it arrived
    // Rows that leave this out get a stamp equal to the arrival.
    int stampAgeSec = AsArrived; // how long before now the camera stamped it
};
// Lets the list be a test column, since addColumn() and QFETCH look types up in Qt's metatype
// system. It has to follow the full definition of Entry.
Q_DECLARE_METATYPE(QList<Entry>)

class TestBestReading : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
    void hazardCopiedIntoTheChosenReadingStaysThere();
    void pruning_data();
    void pruning();
    void addingPrunesByArrival();
};

// Entries are added in the order listed, and chosen counts in that order. In the rows below,
// retention is 20 seconds.
void TestBestReading::choice_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("retentionSec");
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<int>("chosen");       // index into entries; -1 for none
    QTest::addColumn<QString>("adrCode");  // of the chosen reading

    QTest::newRow("empty") << "alpr1" << 20 << QList<Entry>{} << -1 << "";
    QTest::newRow("all older than the retention") << "alpr1" << 20
        << QList<Entry>{{"AAA", "", 0.9, 25}, {"BBB", "", 0.8, 21}} << -1 << "";
    // The text "NONE" ranks below a real plate whatever its confidence: 0.4 beats 0.9, in either
    // order of arrival.
    QTest::newRow("real plate beats NONE of higher confidence") << "alpr1" << 20
        << QList<Entry>{{"NONE", "", 0.9, 5}, {"ABC", "", 0.4, 4}} << 1 << "";
    QTest::newRow("real plate first, then NONE") << "alpr1" << 20
        << QList<Entry>{{"ABC", "", 0.4, 5}, {"NONE", "", 0.9, 4}} << 0 << "";
    // Among "NONE" readings confidence does not count, so the first wins with 0.3 against 0.9.
    QTest::newRow("only NONE: the first") << "alpr1" << 20
        << QList<Entry>{{"NONE", "", 0.3, 5}, {"NONE", "", 0.9, 4}} << 0 << "";
    QTest::newRow("equal confidence: the earlier") << "alpr1" << 20
        << QList<Entry>{{"AAA", "", 0.7, 5}, {"BBB", "", 0.7, 4}} << 0 << "";
    QTest::newRow("higher confidence wins") << "alpr1" << 20
        << QList<Entry>{{"AAA", "", 0.5, 5}, {"BBB", "", 0.8, 4}, {"CCC", "", 0.6, 3}} << 1 << "";
    // A hazard plate does not compete with a number plate: its 0.6 is above 0.5, yet ABC stays
    // chosen and takes over the code.
    QTest::newRow("plate takes the later hazard plate") << "alpr1" << 20
        << QList<Entry>{{"ABC", "", 0.5, 5}, {"", "33/1203", 0.6, 4}} << 0 << "33/1203";
    // Hazard plates count whether they came before or after the number plate. 33/1203 and 80/1 tie
    // at 0.9, and the earlier one supplies the code.
    QTest::newRow("plate takes the best hazard plate") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 6}, {"ABC", "", 0.5, 5}, {"", "33/1203", 0.9, 4}, {"", "80/1", 0.9, 3}}
        << 1 << "33/1203";
    QTest::newRow("hazard plates only: the most confident") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 6}, {"", "33/1203", 0.9, 4}} << 1 << "33/1203";
    // At 30 seconds the hazard plate is past the retention, so its code must not reach ABC.
    QTest::newRow("old hazard plate pruned in front of fresh plate") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 30}, {"ABC", "", 0.5, 5}} << 1 << "";
    QTest::newRow("container: highest confidence, earliest on ties") << "ccr1" << 20
        << QList<Entry>{{"MSCU1", "", 0.5, 5}, {"MSCU2", "", 0.8, 4}, {"MSCU3", "", 0.8, 3}} << 1 << "";

    // The camera's clock may be wrong; the terminal's decides.
    QTest::newRow("stamped an hour ahead: never fresh") << "alpr1" << 20
        << QList<Entry>{{"AHEAD", "", 0.99, 5, -3600}, {"ABC", "", 0.5, 4}} << 1 << "";
    // The lead is measured from the arrival, not from now: arrived 5 seconds ago and stamped 1
    // second ago makes the stamp 4 seconds ahead.
    QTest::newRow("stamped within the tolerance ahead: fresh") << "alpr1" << 20
        << QList<Entry>{{"SOON", "", 0.99, 5, 1}, {"ABC", "", 0.5, 4}} << 0 << "";
    QTest::newRow("no stamp: fresh by its arrival") << "alpr1" << 20
        << QList<Entry>{{"NOSTAMP", "", 0.9, 5, NoStamp}, {"ABC", "", 0.5, 4}} << 0 << "";
    QTest::newRow("no stamp, arrived long ago") << "alpr1" << 20
        << QList<Entry>{{"NOSTAMP", "", 0.9, 25, NoStamp}} << -1 << "";
    // A stamp a day old does no harm, since the reading arrived 1 second ago. Both entries are
    // fresh, so confidence decides.
    QTest::newRow("stamped far in the past, arrived now: fresh") << "alpr1" << 20
        << QList<Entry>{{"OLDCLOCK", "", 0.9, 1, 86400}, {"ABC", "", 0.5, 1}} << 0 << "";
    // A current stamp cannot save a reading that arrived 25 seconds ago.
    QTest::newRow("stamped now, arrived long ago") << "alpr1" << 20
        << QList<Entry>{{"LATE", "", 0.9, 25, 0}, {"ABC", "", 0.5, 1}} << 1 << "";

    // One plate stamped an hour ahead, then 201 others over the past hour.
    QList<Entry> hour{{"AHEAD", "", 0.99, 3600, -3600}};
    // Arrivals run from 3600 seconds ago to now in steps of 18, so only P199 (18 seconds old) and
    // P200 (0 seconds) are within 20 seconds. Their confidences are 0.53 and 0.54, so P200 wins;
    // it has index 201 because the entry stamped ahead comes first.
    for (int i = 0; i <= 200; ++i)
        hour.append({QString("P%1").arg(i), "", 0.5 + (i % 7) / 100.0, 3600 - i * 18});
    QTest::newRow("an hour of readings behind one stamped ahead") << "alpr1" << 20 << hour << 201 << "";
}

// Turns a table entry into a reading of the given camera, with times relative to now. The camera's
// type must be set beforehand, because it is copied into the reading here.
static QSharedPointer<ZIVReading> reading(ZIVCamera &camera, const Entry &e, const QDateTime &now)
{
    QSharedPointer<ZIVReading> r = ZIVReading::create(&camera);
    r->setType(camera.type());
    if (camera.type2() == ZIVCamera::CCR)
        r->setContainerCode(e.text);
    else
        r->setPlate(e.text);
    r->setADRCode(e.adrCode);
    // The image is derived from the code, so choice() can tell that code and image were taken from
    // the same hazard plate.
    if (!e.adrCode.isEmpty())
        r->setADRImage("adr-" + e.adrCode.toUtf8());
    r->setConfidence(e.confidence);
    r->setArrival(now.addSecs(-e.ageSec));
    // Both marker values are sorted out before the sign is flipped; negating INT_MIN would
    // overflow. A stamp age of -3600 gives a stamp one hour after now.
    if (e.stampAgeSec == NoStamp)
        r->setTimestamp(QDateTime());
    else
        r->setTimestamp(now.addSecs(-(e.stampAgeSec == AsArrived ? e.ageSec : e.stampAgeSec)));
    return r;
}

void TestBestReading::choice()
{
    QFETCH(QString, key);
    QFETCH(QList<Entry>, entries);
    QFETCH(int, chosen);
    QFETCH(QString, adrCode);
    QFETCH(int, retentionSec);

    // The key selects the camera class: "alpr1" makes a Plate, "ccr1" a Container. The cast gives
    // both branches of the conditional a common pointer type.
    QScopedPointer<ZIVCamera> camera(key.contains("alpr") ? static_cast<ZIVCamera *>(new Plate(ZIVCamera::ALPR, QUrl()))
                                                          : new Container(ZIVCamera::CCR, QUrl()));
    camera->setType(key);
    camera->setMode("freeFlow");
    camera->setFreeFlowSec(retentionSec);
    const QDateTime now = QDateTime::currentDateTime();
    // Holds on to every reading, including those the camera drops, so that an index into entries
    // also finds the reading object.
    QList<QSharedPointer<ZIVReading>> added;
    for (const Entry &e : entries) {
        added.append(reading(*camera, e, now));
        camera->addReading(added.last());
    }
    camera->calcBestReading();

    // The list holds only what arrived within the retention period and is not stamped ahead.
    for (const QSharedPointer<ZIVReading> &r : camera->readings()) {
        QVERIFY(r->arrival().msecsTo(now) <= retentionSec * 1000);
        // A reading without a stamp is exempt, as there is no lead to measure.
        QVERIFY(!r->timestamp().isValid() || r->arrival().msecsTo(r->timestamp()) <= ZIVCamera::MaxStampAheadMsec);
    }

    // With no choice expected, both the best reading and the last plate must be empty. The return
    // also keeps -1 from being used as an index below.
    if (chosen < 0) {
        QVERIFY(camera->bestReading().isNull());
        QCOMPARE(camera->lastPlate(), QString());
        return;
    }
    // Compares pointers, so the camera has to hand out the very reading that was added, not an
    // equal copy.
    QCOMPARE(camera->bestReading(), added.at(chosen));
    // For a container camera this is the container code; for a hazard plate alone it is empty.
    QCOMPARE(camera->lastPlate(), entries.at(chosen).text);
    QCOMPARE(camera->bestReading()->adrCode(), adrCode);
    if (!adrCode.isEmpty())
        QCOMPARE(camera->bestReading()->adrImage(), "adr-" + adrCode.toUtf8());
}

// calcBestReading() writes the hazard code into the shared reading object, which is why the change
// shows in plate. The second round checks the choice once such a reading is in the list.
void TestBestReading::hazardCopiedIntoTheChosenReadingStaysThere()
{
    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    camera.setFreeFlowSec(20);
    const QDateTime now = QDateTime::currentDateTime();
    const auto plate = reading(camera, {"ABC", "", 0.5, 5}, now);
    camera.addReading(plate);
    camera.addReading(reading(camera, {"", "33/1203", 0.6, 4}, now));
    camera.calcBestReading();
    QCOMPARE(plate->adrCode(), QString("33/1203"));

    // Now a hazard-plate reading itself: a later, more confident plate does not displace it.
    const auto later = reading(camera, {"XYZ", "", 0.9, 3}, now);
    camera.addReading(later);
    camera.calcBestReading();
    // XYZ with 0.9 becomes the best reading over ABC with 0.5, and it carries the hazard code too.
    QCOMPARE(camera.bestReading(), later);
    QCOMPARE(later->adrCode(), QString("33/1203"));
}

// Times are fixed milliseconds, independent of the clock, so each limit can be tested on both
// sides.
void TestBestReading::pruning_data()
{
    QTest::addColumn<int>("retentionSec");
    QTest::addColumn<QList<qint64>>("arrivals"); // ms since the epoch, in arrival order
    QTest::addColumn<QList<qint64>>("stamps");   // the camera's; 0: none
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("left");

    const qint64 t = 1700000000000;
    const qint64 ahead = ZIVCamera::MaxStampAheadMsec;
    // The limit is inclusive: an age of 20000 ms stays and 20001 ms goes.
    QTest::newRow("exactly at the limit stays") << 20 << QList<qint64>{t} << QList<qint64>{t} << t + 20000 << 1;
    QTest::newRow("one millisecond older goes") << 20 << QList<qint64>{t} << QList<qint64>{t} << t + 20001 << 0;
    // The ages are 19000 and 24000 ms, with the old entry second. Pruning therefore cannot stop at
    // the first fresh entry.
    QTest::newRow("an old entry behind a fresh one goes too")
        << 20 << QList<qint64>{t + 5000, t} << QList<qint64>{t + 5000, t} << t + 24000 << 1;
    QTest::newRow("front goes, the rest stays")
        << 20 << QList<qint64>{t, t + 10000} << QList<qint64>{t, t + 10000} << t + 25000 << 1;
    // Both readings that arrived at t + 1 have age 0 and stay; the one at t is 1 ms old and goes.
    QTest::newRow("retention 0 keeps only the newest arrival")
        << 0 << QList<qint64>{t, t + 1, t + 1} << QList<qint64>{t, t + 1, t + 1} << t + 1 << 2;
    QTest::newRow("age by arrival, not by the stamp")
        << 20 << QList<qint64>{t + 30000} << QList<qint64>{t} << t + 30000 << 1;
    QTest::newRow("stamped exactly the tolerance ahead stays")
        << 20 << QList<qint64>{t} << QList<qint64>{t + ahead} << t << 1;
    // The tolerance is inclusive as well: one millisecond more than the row above and the reading
    // goes.
    QTest::newRow("stamped beyond the tolerance ahead goes")
        << 20 << QList<qint64>{t} << QList<qint64>{t + ahead + 1} << t << 0;
    QTest::newRow("no stamp: by arrival") << 20 << QList<qint64>{t, t + 10000} << QList<qint64>{0, 0} << t + 25000 << 1;
    // The age is negative here, so a check for too great an age alone would keep this reading.
    QTest::newRow("arrived ahead of now: the terminal's clock went back")
        << 20 << QList<qint64>{t + 3600000} << QList<qint64>{t + 3600000} << t << 0;
}

void TestBestReading::pruning()
{
    QFETCH(int, retentionSec);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(QList<qint64>, stamps);
    QFETCH(qint64, now);
    QFETCH(int, left);

    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    // Adding prunes too, so a long retention applies while the list is filled; otherwise entries
    // could go by age before the call under test. The row's own retention is set just before
    // removeOldReadings().
    camera.setFreeFlowSec(100000);
    for (int i = 0; i < arrivals.size(); ++i) {
        auto r = ZIVReading::create(&camera);
        r->setArrival(QDateTime::fromMSecsSinceEpoch(arrivals[i]));
        // A 0 in the table becomes an invalid QDateTime, which means no stamp.
        r->setTimestamp(stamps[i] ? QDateTime::fromMSecsSinceEpoch(stamps[i]) : QDateTime());
        camera.addReading(r);
    }
    camera.setFreeFlowSec(retentionSec);
    camera.removeOldReadings(now);
    QCOMPARE(camera.readings().size(), left);
}

// Readings without a stamp, or stamped by a wrong clock, leave the list as
// they age by the terminal's clock: adding prunes by the new reading's arrival.
void TestBestReading::addingPrunesByArrival()
{
    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    camera.setFreeFlowSec(20);
    const qint64 t = 1700000000000;
    for (int i = 0; i < 50; ++i) {
        auto r = ZIVReading::create(&camera);
        // Arrivals are 10 seconds apart and the limit of 20 seconds is inclusive, so the newest
        // reading and those 10 and 20 seconds older remain: three at most.
        r->setArrival(QDateTime::fromMSecsSinceEpoch(t + i * 10000));
        // Odd readings have no stamp and even ones a stamp from an hour before the start, so
        // neither kind can be aged by its stamp.
        r->setTimestamp(i % 2 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(t - 3600000));
        camera.addReading(r);
        QVERIFY(camera.readings().size() <= 3);
    }
    // Nothing here calls removeOldReadings() or calcBestReading(), so addReading() alone must have
    // done the pruning. Left are the arrivals at t + 470000, t + 480000 and t + 490000.
    QCOMPARE(camera.readings().size(), 3);
}

// Defines main(), so this test has to be built as an executable of its own.
QTEST_GUILESS_MAIN(TestBestReading)
#include "tst_bestreading.moc"
