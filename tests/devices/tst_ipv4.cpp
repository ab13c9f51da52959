/*
 * Checks that an IPv4 record keeps five texts, hands them out as a map and notifies once for each
 * text that changes. The tests are table-driven: a _data slot fills rows, and its partner builds a
 * fresh record for each row. A SignalRecorder is attached after any set-up, so the names it
 * collects come from the step under test. Results are then read three ways: by signal names in
 * order, by getters, and by toMap(), which also shows whether a key exists and whether its value
 * is valid.
 */
#include "IPv4.h"
#include "SignalRecorder.h"

#include <QJsonDocument>
#include <QtTest>

class TestIPv4 : public QObject
{
    Q_OBJECT

private:
    static QVariantMap full(const QString &tag)
    {
        return {{"address", "10.0.0." + tag},
                {"netmask", "255.255.255." + tag},
                {"gateway", "10.0.0.25" + tag},
                {"dns0", "1.1.1." + tag},
                {"dns1", "8.8.8." + tag}};
    }

private slots:
    // Every property goes through its own key and signal, and only a new text notifies.
    void setters_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("address") << QByteArray("address") << "address" << QByteArray("addressChanged");
        // The property is called mask but its map key is netmask, which is why a row carries both
        // names.
        QTest::newRow("mask") << QByteArray("mask") << "netmask" << QByteArray("maskChanged");
        QTest::newRow("gateway") << QByteArray("gateway") << "gateway" << QByteArray("gatewayChanged");
        QTest::newRow("dns0") << QByteArray("dns0") << "dns0" << QByteArray("dns0Changed");
        QTest::newRow("dns1") << QByteArray("dns1") << "dns1" << QByteArray("dns1Changed");
    }

    void setters()
    {
        QFETCH(QByteArray, property);
        QFETCH(QString, key);
        QFETCH(QByteArray, signal);

        IPv4 ip;
        SignalRecorder rec(&ip);

        // Empty on a fresh record: nothing to notify, but the key is now there.
        QVERIFY(ip.setProperty(property, QString("")));
        QVERIFY(rec.names().isEmpty());
        QVERIFY(ip.toMap().contains(key));
        // value() also returns an invalid variant for a missing key, so the contains() check
        // before it is what proves the key was stored.
        QVERIFY(!ip.toMap().value(key).isValid());

        QVERIFY(ip.setProperty(property, QString("255.255.255.0")));
        QCOMPARE(rec.names(), QByteArrayList{signal});
        QCOMPARE(ip.toMap().value(key), QVariant(QString("255.255.255.0")));
        QCOMPARE(ip.property(property).toString(), QString("255.255.255.0"));
        // One entry after two writes: a setter touches its own key and does not create the other
        // four.
        QCOMPARE(ip.toMap().size(), 1);

        QVERIFY(ip.setProperty(property, QString("255.255.255.0")));
        QCOMPARE(rec.names().size(), 1);

        // Clearing a text that was set is a change, so the same signal comes a second time.
        QVERIFY(ip.setProperty(property, QString()));
        QCOMPARE(rec.names(), (QByteArrayList{signal, signal}));
        QCOMPARE(ip.property(property).toString(), QString());
    }

    void fromMap_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QVariantMap>("given");
        QTest::addColumn<QVariantMap>("expected"); // the five getters by key
        QTest::addColumn<QByteArrayList>("emitted");

        // Getters return an empty text for a missing or invalid value, so this map serves as the
        // expected result for cleared fields.
        const QVariantMap none{{"address", ""}, {"netmask", ""}, {"gateway", ""}, {"dns0", ""}, {"dns1", ""}};
        // This is the order in which fromMap() has to emit, and the lists are compared in order.
        // It is not the sorted key order of the map, where dns0 would come before gateway.
        const QByteArrayList all{"addressChanged", "maskChanged", "gatewayChanged", "dns0Changed", "dns1Changed"};

        QTest::newRow("fresh, empty map") << QVariantMap() << QVariantMap() << none << QByteArrayList();
        QTest::newRow("fresh, full map") << QVariantMap() << full("1") << full("1") << all;
        QTest::newRow("same values again") << full("1") << full("1") << full("1") << QByteArrayList();
        QTest::newRow("all values differ") << full("1") << full("2") << full("2") << all;

        QVariantMap onlyAddress = none;
        onlyAddress["address"] = "10.0.0.1";
        QTest::newRow("only address, fresh")
            << QVariantMap() << QVariantMap{{"address", "10.0.0.1"}} << onlyAddress
            << QByteArrayList{"addressChanged"};
        QTest::newRow("only address clears the rest")
            << full("1") << QVariantMap{{"address", "10.0.0.1"}} << onlyAddress
            << QByteArrayList{"maskChanged", "gatewayChanged", "dns0Changed", "dns1Changed"};

        // Values go through text conversion: 42 becomes "42" and true becomes "true". The object,
        // the array and null have no text form, so they end up empty, and on a fresh record that
        // is no change.
        QVariantMap converted = none;
        converted["address"] = "42";
        converted["dns0"] = "true";
        QTest::newRow("non-text values")
            << QVariantMap() << QJsonDocument::fromJson(R"({"address": 42, "netmask": {"a": 1},
                                    "gateway": [1, 2], "dns0": true, "dns1": null})")
                                    .toVariant()
                                    .toMap()
            << converted << QByteArrayList{"addressChanged", "dns0Changed"};

        QVariantMap extra = full("3");
        extra["mask"] = "255.0.0.0";
        extra["interface"] = "eth0";
        QTest::newRow("other keys ignored") << QVariantMap() << extra << full("3") << all;
    }

    void fromMap()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, given);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, emitted);

        IPv4 ip;
        // Loaded before the recorder exists, so its signals are not counted. An empty map is
        // skipped to leave the record truly fresh, since fromMap({}) would already create the
        // keys.
        if (!before.isEmpty())
            ip.fromMap(before);
        SignalRecorder rec(&ip);
        ip.fromMap(given);

        QCOMPARE(rec.names(), emitted);
        QCOMPARE(ip.address(), expected.value("address").toString());
        QCOMPARE(ip.mask(), expected.value("netmask").toString());
        QCOMPARE(ip.gateway(), expected.value("gateway").toString());
        QCOMPARE(ip.dns0(), expected.value("dns0").toString());
        QCOMPARE(ip.dns1(), expected.value("dns1").toString());
        // Whatever the map held, the record now has exactly the five keys.
        QCOMPARE(ip.toMap().keys(), (QStringList{"address", "dns0", "dns1", "gateway", "netmask"}));
    }

    // A key that never held text keeps an invalid value, which does not equal
    // an empty text: the owners' map comparisons depend on it.
    void emptyKeysStayInvalid()
    {
        IPv4 ip;
        ip.fromMap({});
        for (const QVariant &value : ip.toMap())
            QVERIFY(!value.isValid());
        const QVariantMap emptyTexts{{"address", ""}, {"netmask", ""}, {"gateway", ""}, {"dns0", ""}, {"dns1", ""}};
        QVERIFY(ip.toMap() != emptyTexts);

        // Once a key has held text, clearing it leaves a valid empty text; gateway never held any
        // and stays invalid.
        ip.setAddress("10.0.0.1");
        ip.setAddress("");
        QCOMPARE(ip.toMap().value("address"), QVariant(QString("")));
        QVERIFY(!ip.toMap().value("gateway").isValid());
    }

    // Reading an unset field must not add its key, as the non-const operator[] of a QMap would.
    void gettersDoNotInsert()
    {
        IPv4 ip;
        QCOMPARE(ip.address(), QString());
        QCOMPARE(ip.mask(), QString());
        QCOMPARE(ip.gateway(), QString());
        QCOMPARE(ip.dns0(), QString());
        QCOMPARE(ip.dns1(), QString());
        QVERIFY(ip.toMap().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestIPv4)
#include "tst_ipv4.moc"
