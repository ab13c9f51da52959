#include "Container.h"
#include "Plate.h"
#include "ZIVReading.h"

#include <QtTest>

struct Entry
{
    QString text;       // plate (or container code)
    QString adrCode;
    double confidence;
    int ageSec;         // how long before now it was stamped
};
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
};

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
    QTest::newRow("real plate beats NONE of higher confidence") << "alpr1" << 20
        << QList<Entry>{{"NONE", "", 0.9, 5}, {"ABC", "", 0.4, 4}} << 1 << "";
    QTest::newRow("real plate first, then NONE") << "alpr1" << 20
        << QList<Entry>{{"ABC", "", 0.4, 5}, {"NONE", "", 0.9, 4}} << 0 << "";
    QTest::newRow("only NONE: the first") << "alpr1" << 20
        << QList<Entry>{{"NONE", "", 0.3, 5}, {"NONE", "", 0.9, 4}} << 0 << "";
    QTest::newRow("equal confidence: the earlier") << "alpr1" << 20
        << QList<Entry>{{"AAA", "", 0.7, 5}, {"BBB", "", 0.7, 4}} << 0 << "";
    QTest::newRow("higher confidence wins") << "alpr1" << 20
        << QList<Entry>{{"AAA", "", 0.5, 5}, {"BBB", "", 0.8, 4}, {"CCC", "", 0.6, 3}} << 1 << "";
    QTest::newRow("plate takes the later hazard plate") << "alpr1" << 20
        << QList<Entry>{{"ABC", "", 0.5, 5}, {"", "33/1203", 0.6, 4}} << 0 << "33/1203";
    QTest::newRow("plate takes the best hazard plate") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 6}, {"ABC", "", 0.5, 5}, {"", "33/1203", 0.9, 4}, {"", "80/1", 0.9, 3}}
        << 1 << "33/1203";
    QTest::newRow("hazard plates only: the most confident") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 6}, {"", "33/1203", 0.9, 4}} << 1 << "33/1203";
    QTest::newRow("old hazard plate pruned in front of fresh plate") << "alpr1" << 20
        << QList<Entry>{{"", "30/1202", 0.4, 30}, {"ABC", "", 0.5, 5}} << 1 << "";
    QTest::newRow("container: highest confidence, earliest on ties") << "ccr1" << 20
        << QList<Entry>{{"MSCU1", "", 0.5, 5}, {"MSCU2", "", 0.8, 4}, {"MSCU3", "", 0.8, 3}} << 1 << "";
}

static QSharedPointer<ZIVReading> reading(ZIVCamera &camera, const Entry &e, const QDateTime &now)
{
    QSharedPointer<ZIVReading> r = ZIVReading::create(&camera);
    r->setType(camera.type());
    if (camera.type2() == ZIVCamera::CCR)
        r->setContainerCode(e.text);
    else
        r->setPlate(e.text);
    r->setADRCode(e.adrCode);
    if (!e.adrCode.isEmpty())
        r->setADRImage("adr-" + e.adrCode.toUtf8());
    r->setConfidence(e.confidence);
    r->setTimestamp(now.addSecs(-e.ageSec));
    return r;
}

void TestBestReading::choice()
{
    QFETCH(QString, key);
    QFETCH(int, retentionSec);
    QFETCH(QList<Entry>, entries);
    QFETCH(int, chosen);
    QFETCH(QString, adrCode);

    QScopedPointer<ZIVCamera> camera(key.contains("alpr") ? static_cast<ZIVCamera *>(new Plate(ZIVCamera::ALPR, QUrl()))
                                                          : new Container(ZIVCamera::CCR, QUrl()));
    camera->setType(key);
    camera->setMode("freeFlow");
    // Added with the longest retention: the choice alone prunes by the clock.
    camera->setFreeFlowSec(1000);
    const QDateTime now = QDateTime::currentDateTime();
    QList<QSharedPointer<ZIVReading>> added;
    for (const Entry &e : entries) {
        added.append(reading(*camera, e, now));
        camera->addReading(added.last());
    }
    camera->setFreeFlowSec(retentionSec);
    camera->calcBestReading();

    if (chosen < 0) {
        QVERIFY(camera->bestReading().isNull());
        QCOMPARE(camera->lastPlate(), QString());
        return;
    }
    QCOMPARE(camera->bestReading(), added.at(chosen));
    QCOMPARE(camera->lastPlate(), entries.at(chosen).text);
    QCOMPARE(camera->bestReading()->adrCode(), adrCode);
    if (!adrCode.isEmpty())
        QCOMPARE(camera->bestReading()->adrImage(), "adr-" + adrCode.toUtf8());
}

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
    QCOMPARE(camera.bestReading(), later);
    QCOMPARE(later->adrCode(), QString("33/1203"));
}

void TestBestReading::pruning_data()
{
    QTest::addColumn<int>("retentionSec");
    QTest::addColumn<QList<qint64>>("stamps");   // ms since the epoch, in arrival order
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("left");

    const qint64 t = 1700000000000;
    QTest::newRow("exactly at the limit stays") << 20 << QList<qint64>{t} << t + 20000 << 1;
    QTest::newRow("one millisecond older goes") << 20 << QList<qint64>{t} << t + 20001 << 0;
    QTest::newRow("stops at the first fresh entry") << 20 << QList<qint64>{t + 10000, t} << t + 25000 << 2;
    QTest::newRow("front goes, the rest stays") << 20 << QList<qint64>{t, t + 10000} << t + 25000 << 1;
    QTest::newRow("retention 0 keeps only the newest stamp") << 0 << QList<qint64>{t, t + 1, t + 1} << t + 1 << 2;
}

void TestBestReading::pruning()
{
    QFETCH(int, retentionSec);
    QFETCH(QList<qint64>, stamps);
    QFETCH(qint64, now);
    QFETCH(int, left);

    Plate camera(ZIVCamera::ALPR, QUrl());
    camera.setType("alpr1");
    camera.setFreeFlowSec(100000);
    for (qint64 stamp : stamps) {
        auto r = ZIVReading::create(&camera);
        r->setTimestamp(QDateTime::fromMSecsSinceEpoch(stamp));
        camera.addReading(r);
    }
    camera.setFreeFlowSec(retentionSec);
    camera.removeOldReadings(now);
    QCOMPARE(camera.readings().size(), left);
}

QTEST_GUILESS_MAIN(TestBestReading)
#include "tst_bestreading.moc"
