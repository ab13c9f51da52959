/*
 * Builds Transaction records and checks their defaults, the mapping between type values and names,
 * and the two texts made from a record: toJson() and toString(). The JSON tests follow a record
 * from its setters to the values that go out, where the timestamp is in UTC and error text appears
 * just for error reports. Each test makes its own records, so their order does not matter. The one
 * piece of shared state is the process time zone, which localTimestampGoesOutInUtc() changes and
 * puts back.
 */
#include "Transaction.h"

#include <QJsonObject>
#include <QTimeZone>
#include <QtTest>

#include <ctime>

using Backend::Transaction;

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestTransaction : public QObject
{
    Q_OBJECT

private slots:
    // The defaults matter to callers that set just some fields: a record left alone is an Issuance
    // with no time and no uuid.
    void newRecordIsPendingAndEmpty()
    {
        const Transaction::Ptr trans(new Transaction);
        QCOMPARE(trans->type(), Transaction::Issuance);
        QVERIFY(trans->timestamp().isNull());
        QVERIFY(trans->uuid().isEmpty());
        QCOMPARE(trans->sendDetails().status, QStringLiteral("PENDING"));
        QCOMPARE(trans->sendDetails().attempts, 0);
        QCOMPARE(trans->sendDetails().respStatus, 0);
        QVERIFY(trans->sendDetails().sendDate.isNull());
        QVERIFY(trans->sendDetails().sendSchedDate.isNull());
        QVERIFY(trans->sendDetails().respData.isEmpty());
        QVERIFY(trans->parent() == nullptr);
    }

    // Matching ignores case. Unknown and empty text both fall back to Issuance, so the result
    // alone cannot tell "REFUND" from a real "ISSUANCE".
    void typeNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("ISSUANCE") << "ISSUANCE" << int(Transaction::Issuance);
        QTest::newRow("scan lower") << "scan" << int(Transaction::Scan);
        QTest::newRow("Collection mixed") << "Collection" << int(Transaction::Collection);
        QTest::newRow("error_report lower") << "error_report" << int(Transaction::ErrorReport);
        QTest::newRow("unknown") << "REFUND" << int(Transaction::Issuance);
        QTest::newRow("empty") << "" << int(Transaction::Issuance);
    }

    // QFETCH must name the same types as the columns, so the enum travels as int and the result is
    // cast to int before comparing.
    void typeNames()
    {
        QFETCH(QString, text);
        QFETCH(int, type);
        QCOMPARE(int(Transaction::strToType(text)), type);
    }

    void typeToStr()
    {
        QCOMPARE(Transaction::typeToStr(Transaction::Issuance), QStringLiteral("ISSUANCE"));
        QCOMPARE(Transaction::typeToStr(Transaction::Scan), QStringLiteral("SCAN"));
        QCOMPARE(Transaction::typeToStr(Transaction::Collection), QStringLiteral("COLLECTION"));
        QCOMPARE(Transaction::typeToStr(Transaction::ErrorReport), QStringLiteral("ERROR_REPORT"));
        // Values just outside the enumerators, on both sides, must give an empty name. QCOMPARE
        // treats a null and an empty QString as equal.
        QCOMPARE(Transaction::typeToStr(Transaction::Type(4)), QString());
        QCOMPARE(Transaction::typeToStr(Transaction::Type(-1)), QString());

        // An out-of-range type must also get through toJson(), with an empty name in the output.
        Transaction bad;
        bad.setType(Transaction::Type(7));
        QCOMPARE(bad.toJson().value("type").toString(), QString());
    }

    // Error text reaches the JSON for an ErrorReport alone; other types send null even when text
    // was set. An ErrorReport with no text sends "", not null.
    void json_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QJsonValue>("errorDetails");
        QTest::newRow("issuance with text") << int(Transaction::Issuance) << "jam" << QJsonValue(QJsonValue::Null);
        QTest::newRow("scan with text") << int(Transaction::Scan) << "jam" << QJsonValue(QJsonValue::Null);
        QTest::newRow("error report") << int(Transaction::ErrorReport) << "jam" << QJsonValue("jam");
        QTest::newRow("error report empty") << int(Transaction::ErrorReport) << "" << QJsonValue("");
    }

    void json()
    {
        QFETCH(int, type);
        QFETCH(QString, errorText);
        QFETCH(QJsonValue, errorDetails);

        Transaction trans;
        trans.setType(Transaction::Type(type));
        trans.setUuid("u-1");
        trans.setZoradDbId("u-1");
        trans.setDeviceSerial("DEV7");
        trans.setErrorDetails(errorText);
        trans.setTimestamp(QDateTime(QDate(2026, 3, 4), QTime(10, 15, 30), Qt::OffsetFromUTC, 7200));
        // sendDetails() returns a reference into the record, so this changes the record itself.
        // The key count below shows that the attempts add no key to the JSON.
        trans.sendDetails().attempts = 4;

        const QJsonObject json = trans.toJson();
        // Seven is the number of keys checked below, so an added or dropped key fails here.
        QCOMPARE(json.keys().size(), 7);
        QCOMPARE(json.value("type").toString(), Transaction::typeToStr(Transaction::Type(type)));
        // 10:15:30 at an offset of 7200 seconds is 08:15:30 in UTC.
        QCOMPARE(json.value("timestamp").toString(), QStringLiteral("2026-03-04T08:15:30Z"));
        QCOMPARE(json.value("deviceSerial").toString(), QStringLiteral("DEV7"));
        // The card was never set. Comparing as QJsonValue tells "" from null or a missing key,
        // which toString() would all turn into empty text.
        QCOMPARE(json.value("cardUid"), QJsonValue(""));
        QCOMPARE(json.value("transactionUid").toString(), QStringLiteral("u-1"));
        QCOMPARE(json.value("zoradDbRecordId").toString(), QStringLiteral("u-1"));
        QCOMPARE(json.value("errorDetails"), errorDetails);
    }

    void localTimestampGoesOutInUtc()
    {
        // The process runs two hours ahead of UTC (no summer time): a local
        // time goes out as the same instant in UTC.
        const QByteArray zone = qgetenv("TZ");
        // POSIX zone strings count westwards, so "XST-2" means two hours ahead of UTC. tzset()
        // makes the C library read the changed variable.
        qputenv("TZ", "XST-2");
        tzset();
        const QDateTime local(QDate(2026, 7, 1), QTime(10, 15, 30), Qt::LocalTime);
        Transaction trans;
        trans.setTimestamp(local);
        // The conversion has to run while the test zone is in force. The result is kept and
        // compared after the zone is restored, because a failing QCOMPARE returns at once and
        // would leave the zone changed for later tests.
        const QString sent = trans.toJson().value("timestamp").toString();
        // qgetenv() gives a null array for an unset variable and an empty one for a variable set
        // to nothing, so isNull() restores either state exactly.
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
        QCOMPARE(sent, QStringLiteral("2026-07-01T08:15:30Z"));
    }

    // A record without a time still sends the key, as "" and not as null.
    void nullTimestampSendsEmptyText()
    {
        Transaction trans;
        QCOMPARE(trans.toJson().value("timestamp"), QJsonValue(""));
    }

    // Unlike toJson(), toString() keeps the offset: the same 10:15:30+02:00 is not turned into
    // 08:15:30Z.
    void toStringKeepsTimestampAsHeld()
    {
        Transaction trans;
        trans.setType(Transaction::Scan);
        trans.setUuid("abc");
        trans.setCardUid("04A1");
        trans.setTimestamp(QDateTime(QDate(2026, 3, 4), QTime(10, 15, 30), Qt::OffsetFromUTC, 7200));
        QCOMPARE(trans.toString(), QStringLiteral("abc (type=SCAN, cardUid=04A1, created=2026-03-04T10:15:30+02:00)"));
    }

    // create() fills in what a bare record lacks: a valid time and a uuid that differs between
    // records and has no braces. The record id starts as the text "0", and the error text may be
    // left out.
    void factory()
    {
        const Transaction::Ptr a = Transaction::create(Transaction::ErrorReport, "DEV", "C1", "boom");
        const Transaction::Ptr b = Transaction::create(Transaction::Scan, "DEV", "C2");
        QCOMPARE(a->type(), Transaction::ErrorReport);
        QCOMPARE(a->zoradDbId(), QStringLiteral("0"));
        QCOMPARE(a->errorDetails(), QStringLiteral("boom"));
        QVERIFY(a->timestamp().isValid());
        QVERIFY(!a->uuid().isEmpty());
        QVERIFY(!a->uuid().startsWith('{'));
        QVERIFY(a->uuid() != b->uuid());
        QCOMPARE(a->sendDetails().status, QStringLiteral("PENDING"));
    }

    // QMetaEnum gives the C++ enumerator name, "ErrorReport", which differs from the
    // "ERROR_REPORT" that typeToStr() returns. fromType() compiles only while the enum is
    // registered with Qt's meta-object system.
    void typeIsKnownToMetaObject()
    {
        const QMetaEnum e = QMetaEnum::fromType<Transaction::Type>();
        QCOMPARE(QString(e.valueToKey(Transaction::ErrorReport)), QStringLiteral("ErrorReport"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below has to
// stay because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"
