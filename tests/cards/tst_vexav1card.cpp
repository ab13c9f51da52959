/*
 * Checks how a VEXAv1Card is filled from JSON and what it writes back. Records read from a
 * document show up in usageLogs() and lastUsage(), while records passed to addUsageLog() show up
 * in the usageLog array of data() and toJson(); several slots check that the two sets stay apart.
 * Slots ending in _data fill a table, and Qt Test runs the slot of the same name without that
 * suffix once per row. Each slot builds its own objects, so none depends on another having run.
 */
#include "VEXAv1Card.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

QJsonObject obj(const char *json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &err);
    // A malformed literal would otherwise turn into an empty object, and a comparison could pass
    // or fail for the wrong reason. qFatal ends the whole run instead.
    if (err.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json);
    return doc.object();
}

// One record as "type|deviceId|locationId|timestamp|usageCounter"; an invalid
// timestamp shows as "invalid".
QString recordText(const VEXAv1Card::_Usage &u)
{
    // The four-string arg() fills %1 to %4 in one pass. The number goes in by a second call, which
    // replaces the lowest marker left, so the text fields must not contain markers such as %1
    // themselves.
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(u.type, u.deviceId, u.locationId,
             u.timestamp.isValid() ? u.timestamp.toString(Qt::ISODate) : QStringLiteral("invalid"))
        .arg(u.usageCounter);
}

QStringList recordTexts(const QList<VEXAv1Card::_Usage> &list)
{
    QStringList out;
    for (const auto &u : list)
        out << recordText(u);
    return out;
}

// A card whose template has no data: what Card::toJson writes then.
class EmptyCard : public Card
{
public:
    QJsonObject data() const override { return {}; }
    void setData(const QJsonObject &) override {}
};

const char *const FullDoc = R"({
    "uid": "04A1B2C3D4", "type": 1, "template": "VEXAv1",
    "data": {
        "info": {"version": 0, "customsId": 17, "status": "active"},
        "usageCounter": 3,
        "usageLog": [
            {"timestamp": "2024-03-05T14:07:09", "type": "entry", "usageCounter": 1, "deviceId": "D1", "locationId": "L1"},
            {"timestamp": "2024-03-06T08:00:00", "type": "exit", "usageCounter": 2, "deviceId": "D2", "locationId": "L2"},
            {"timestamp": "2024-03-07T23:59:59", "type": "entry", "usageCounter": 3, "deviceId": "D1", "locationId": "L1"}
        ]
    }
})";

} // namespace

class TestVEXAv1Card : public QObject
{
    Q_OBJECT

private slots:
    // A missing or mistyped field is expected to read as an empty string, 0 or an empty list,
    // without keeping the fields beside it from being read.
    void readDocument_data()
    {
        QTest::addColumn<QByteArray>("doc");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("customsId");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("usageCounter");
        QTest::addColumn<QStringList>("records");

        const QStringList threeRecords{
            "entry|D1|L1|2024-03-05T14:07:09|1",
            "exit|D2|L2|2024-03-06T08:00:00|2",
            "entry|D1|L1|2024-03-07T23:59:59|3",
        };
        QTest::newRow("valid") << QByteArray(FullDoc) << "04A1B2C3D4" << 1 << "VEXAv1" << 17 << "active" << 3
                               << threeRecords;
        // The expected status is empty, not the "available" of a newly constructed card, so
        // reading does not fall back on the initial values.
        QTest::newRow("data missing")
            << QByteArray(R"({"uid":"U","type":4,"template":"VEXAv1"})") << "U" << 4 << "VEXAv1" << 0 << "" << 0
            << QStringList();
        QTest::newRow("data null")
            << QByteArray(R"({"uid":"U","type":4,"template":"VEXAv1","data":null})") << "U" << 4 << "VEXAv1" << 0
            << "" << 0 << QStringList();
        QTest::newRow("data is an array")
            << QByteArray(R"({"uid":"U","type":4,"template":"VEXAv1","data":[1,2]})") << "U" << 4 << "VEXAv1" << 0
            << "" << 0 << QStringList();
        QTest::newRow("empty data")
            << QByteArray(R"({"uid":"U","type":4,"template":"VEXAv1","data":{}})") << "U" << 4 << "VEXAv1" << 0
            << "" << 0 << QStringList();
        QTest::newRow("empty document") << QByteArray("{}") << "" << 0 << "" << 0 << "" << 0 << QStringList();
        // The template name is taken as it stands and does not decide whether data is read: the
        // counter 9 still arrives.
        QTest::newRow("unknown template keeps its own name")
            << QByteArray(R"({"uid":"U","type":4,"template":"OTHERv2","data":{"usageCounter":9}})") << "U" << 4
            << "OTHERv2" << 0 << "" << 9 << QStringList();
        QTest::newRow("info wrong type")
            << QByteArray(R"({"data":{"info":"x","usageCounter":2}})") << "" << 0 << "" << 0 << "" << 2
            << QStringList();
        // Nothing is converted between JSON types: the text "17" does not become 17, and a
        // usageLog that is an object gives no records.
        QTest::newRow("wrong field types")
            << QByteArray(R"({"uid":5,"type":"1","template":true,
                 "data":{"info":{"customsId":"17","status":3},"usageCounter":"3","usageLog":{"a":1}}})")
            << "" << 0 << "" << 0 << "" << 0 << QStringList();
        // A fraction is neither cut nor rounded: 1.5, 17.25 and 2.5 all give 0.
        QTest::newRow("non-integral numbers")
            << QByteArray(R"({"uid":"U","type":1.5,"template":"VEXAv1",
                 "data":{"info":{"customsId":17.25},"usageCounter":2.5}})")
            << "U" << 0 << "VEXAv1" << 0 << "" << 0 << QStringList();
        QTest::newRow("integral doubles")
            << QByteArray(R"({"uid":"U","type":4.0,"template":"VEXAv1",
                 "data":{"info":{"customsId":17.0,"status":"active"},"usageCounter":2e0}})")
            << "U" << 4 << "VEXAv1" << 17 << "active" << 2 << QStringList();
        // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1. The expected 0 shows that
        // an out-of-range number is dropped, not wrapped or clamped.
        QTest::newRow("numbers beyond int")
            << QByteArray(R"({"uid":"U","type":4294967297,"template":"VEXAv1",
                 "data":{"info":{"customsId":-3e10},"usageCounter":1e300}})")
            << "U" << 0 << "VEXAv1" << 0 << "" << 0 << QStringList();
        QTest::newRow("negative integers kept")
            << QByteArray(R"({"type":-1,"data":{"info":{"customsId":-4},"usageCounter":-2}})") << "" << -1 << ""
            << -4 << "" << -2 << QStringList();
        QTest::newRow("combined type bits kept")
            << QByteArray(R"({"type":3})") << "" << 3 << "" << 0 << "" << 0 << QStringList();
        // Each array element yields a record, even the 7, which is no object and reads like {}.
        // The third element keeps only its locationId, since its timestamp has a blank where the T
        // belongs.
        QTest::newRow("record fields missing or mistyped")
            << QByteArray(R"({"data":{"usageLog":[{}, 7, {"type":1,"deviceId":null,"usageCounter":"4",
                 "timestamp":"2024-03-05 14:07:09","locationId":"L"}, {"usageCounter":4.5}]}})")
            << "" << 0 << "" << 0 << "" << 0
            << QStringList{"|||invalid|0", "|||invalid|0", "||L|invalid|0", "|||invalid|0"};
        QTest::newRow("extra keys ignored")
            << QByteArray(R"({"uid":"U","x":1,"data":{"extra":[1],"info":{"customsId":2,"more":1},
                 "usageLog":[{"timestamp":"2024-01-02T03:04:05","type":"exit","usageCounter":7,
                 "deviceId":"D","locationId":"L","note":"n"}]}})")
            << "U" << 0 << "" << 2 << "" << 0 << QStringList{"exit|D|L|2024-01-02T03:04:05|7"};
    }
    void readDocument()
    {
        QFETCH(QByteArray, doc);
        const auto card = VEXAv1Card::fromJson(QJsonDocument::fromJson(doc).object());
        QVERIFY(card);
        QTEST(card->uid(), "uid");
        QTEST(int(card->type()), "type");
        QTEST(card->name(), "name");
        QTEST(card->customsId(), "customsId");
        QTEST(card->status(), "status");
        QTEST(card->usageCounter(), "usageCounter");
        QTEST(recordTexts(card->usageLogs()), "records");
        QFETCH(QStringList, records);
        // lastUsage() points at the last record read and is null when there is none, so it must be
        // tested before it is dereferenced.
        if (records.isEmpty())
            QVERIFY(card->lastUsage() == nullptr);
        else
            QCOMPARE(recordText(*card->lastUsage()), records.last());
        // What was read is never written back.
        QCOMPARE(card->data().value("usageLog").toArray(), QJsonArray());
    }

    // A card that nothing was read into already has its name and the status "available", and both
    // go into the document.
    void newCardDocument()
    {
        VEXAv1Card card;
        QCOMPARE(card.name(), QStringLiteral("VEXAv1"));
        QCOMPARE(card.data(), obj(R"({"info":{"version":0,"customsId":0,"status":"available"},
                                      "usageCounter":0,"usageLog":[]})"));
        QCOMPARE(card.toJson(), obj(R"({"uid":"","type":0,"template":"VEXAv1",
            "data":{"info":{"version":0,"customsId":0,"status":"available"},"usageCounter":0,"usageLog":[]}})"));
        QVERIFY(card.lastUsage() == nullptr);
    }

    // Reads a full document, adds one record and writes. The three records read stay out of the
    // output, while uid, type and customsId pass through. The counter goes from 3 to 4 by the
    // increment.
    void writesOnlyAddedRecords()
    {
        const auto card = VEXAv1Card::fromJson(obj(FullDoc));
        VEXAv1Card::_Usage exit;
        exit.type = "exit";
        exit.deviceId = "D9";
        exit.locationId = "L9";
        // A fixed time allows an exact comparison, and its one-digit parts show the zero padding:
        // 6, 5, 4 is written as 06:05:04.
        exit.timestamp = QDateTime(QDate(2024, 4, 1), QTime(6, 5, 4));
        exit.usageCounter = 4;
        card->incrUsageCounter(1);
        card->addUsageLog(exit);
        card->setStatus("returned");

        QCOMPARE(card->toJson(), obj(R"({"uid":"04A1B2C3D4","type":1,"template":"VEXAv1",
            "data":{"info":{"version":0,"customsId":17,"status":"returned"},"usageCounter":4,
            "usageLog":[{"timestamp":"2024-04-01T06:05:04","type":"exit","usageCounter":4,
                         "deviceId":"D9","locationId":"L9"}]}})"));
        // The read records stay apart, untouched by the added one.
        QCOMPARE(card->usageLogs().size(), 3);
        QCOMPARE(recordText(*card->lastUsage()), QStringLiteral("entry|D1|L1|2024-03-07T23:59:59|3"));
    }

    // This addUsageLog() overload takes only texts and fills in the current time and the counter
    // as it stands at the call. A later increment must not change a record already added, hence 0
    // and 1 in the log.
    void addedRecordsKeepTheirOrderAndCounter()
    {
        VEXAv1Card card;
        card.setCustomsId(42);
        card.setStatus("active");
        // The written time has no fraction of a second: a record stamped at 14:07:09.8 reads back
        // as 14:07:09.0, before the call that made it. Starting the window a second early allows
        // for that.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        card.addUsageLog("entry", "DEV", "LOC");  // counter 0 at this moment
        card.incrUsageCounter(1);
        card.addUsageLog("exit", "DEV2", "LOC2"); // counter 1
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const QJsonObject data = card.data();
        QCOMPARE(data.value("info").toObject(), obj(R"({"version":0,"customsId":42,"status":"active"})"));
        QCOMPARE(data.value("usageCounter").toInt(), 1);
        const QJsonArray log = data.value("usageLog").toArray();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].toObject().value("type").toString(), QStringLiteral("entry"));
        QCOMPARE(log[0].toObject().value("usageCounter").toInt(), 0);
        QCOMPARE(log[1].toObject().value("type").toString(), QStringLiteral("exit"));
        QCOMPARE(log[1].toObject().value("usageCounter").toInt(), 1);
        QCOMPARE(log[1].toObject().value("deviceId").toString(), QStringLiteral("DEV2"));
        QCOMPARE(log[1].toObject().value("locationId").toString(), QStringLiteral("LOC2"));
        const QDateTime stamp = QDateTime::fromString(log[0].toObject().value("timestamp").toString(),
                                                      VEXAv1Card::TimestampFormat);
        QVERIFY(stamp.isValid());
        QVERIFY(stamp >= before && stamp <= after);
        // Added records are not read records.
        QVERIFY(card.usageLogs().isEmpty());
        QVERIFY(card.lastUsage() == nullptr);
    }

    // A second setData() puts its records behind those already read, 1 + 2 = 3 here, but
    // overwrites the counter and the status.
    void setDataAppendsReadRecords()
    {
        VEXAv1Card card;
        card.setData(obj(R"({"usageLog":[{"type":"entry"}]})"));
        card.setData(obj(R"({"usageCounter":5,"usageLog":[{"type":"exit"},{"type":"entry"}]})"));
        QCOMPARE(card.usageLogs().size(), 3);
        QCOMPARE(card.lastUsage()->type, QStringLiteral("entry"));
        QCOMPARE(card.usageLogs().at(1).type, QStringLiteral("exit"));
        QCOMPARE(card.usageCounter(), 5);
        // "available" does not survive a read without info.
        QCOMPARE(card.status(), QString());
    }

    // Only text that fits the pattern from end to end is valid; a fraction or a zone behind it
    // spoils it. The written column is what toJson() gives after the read, empty for each rejected
    // text.
    void timestamps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("written");
        QTest::newRow("pattern") << "2024-03-05T14:07:09" << true << "2024-03-05T14:07:09";
        QTest::newRow("blank for T") << "2024-03-05 14:07:09" << false << "";
        QTest::newRow("with fraction") << "2024-03-05T14:07:09.123" << false << "";
        QTest::newRow("with zone") << "2024-03-05T14:07:09Z" << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("midnight") << "1999-12-31T00:00:00" << true << "1999-12-31T00:00:00";
    }
    void timestamps()
    {
        QFETCH(QString, text);
        VEXAv1Card::_Usage usage;
        usage.fromJson(QJsonObject{{"timestamp", text}});
        QTEST(usage.timestamp.isValid(), "valid");
        if (usage.timestamp.isValid()) {
            // The text names no zone, so it is taken as local time.
            QCOMPARE(usage.timestamp.timeSpec(), Qt::LocalTime);
            QCOMPARE(usage.timestamp.date().toString(Qt::ISODate), text.left(10));
        }
        QTEST(usage.toJson().value("timestamp").toString(), "written");
        // A default record writes an empty timestamp and zero counter.
        QCOMPARE(VEXAv1Card::_Usage().toJson(), obj(R"({"timestamp":"","type":"","usageCounter":0,
                                                        "deviceId":"","locationId":""})"));
    }

    // The fields start with leftover values, so one that fromJson() did not reset for a missing
    // key would show up in the record text.
    void usageFromJsonOverwritesEveryField()
    {
        VEXAv1Card::_Usage usage;
        usage.type = "old";
        usage.deviceId = "old";
        usage.locationId = "old";
        usage.timestamp = QDateTime::currentDateTime();
        usage.usageCounter = 9;
        QCOMPARE(&usage.fromJson(QJsonObject()), &usage);
        QCOMPARE(recordText(usage), QStringLiteral("|||invalid|0"));
    }

    // 2147483647 is the largest int, and adding 1 would overflow, which is undefined for signed
    // numbers. The counter is expected to stay at the limit.
    void usageCounterSaturates()
    {
        const auto card = VEXAv1Card::fromJson(obj(R"({"data":{"usageCounter":2147483647}})"));
        QCOMPARE(card->usageCounter(), 2147483647);
        card->incrUsageCounter(1);
        QCOMPARE(card->usageCounter(), 2147483647);
    }

    // Card::toJson() writes null rather than {} when data() returns an empty object. The type goes
    // out as the number behind the enum value, 512 for Tag::Emv.
    void emptyDataWritesNull()
    {
        EmptyCard card;
        card.setUid("U");
        card.setType(Tag::Emv);
        card.setName("BLANK");
        QCOMPARE(card.toJson(), obj(R"({"uid":"U","type":512,"template":"BLANK","data":null})"));
    }
};

QTEST_GUILESS_MAIN(TestVEXAv1Card)
#include "tst_vexav1card.moc"
