/*
 * Checks how a card reader object and its security modules (SAM) take over JSON documents, and
 * which change signals they emit in which order. A validator document can carry an info part, a
 * status part or both; the status part also rebuilds the list of SAM children. The cases attach a
 * SignalRecorder before the call under test, then compare the recorded names with the exact
 * expected list and read values back through getters or properties.
 */
#include "SAM.h"
#include "SignalRecorder.h"
#include "ValidatorRfid.h"

#include <QJsonDocument>
#include <QPointer>
#include <QtTest>

class TestValidatorSam : public QObject
{
    Q_OBJECT

private:
    // Stops the whole run on malformed text. Otherwise the parser would return an empty object,
    // and a typing mistake in a test would pass for the "{}" case.
    static QJsonObject json(const char *text)
    {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
        if (err.error != QJsonParseError::NoError)
            qFatal("bad test JSON: %s", text);
        return doc.object();
    }

    // Every value differs from the member's default, so loading this into a fresh SAM changes all
    // members. samUpdate also uses it as the starting state.
    static const char *samJson()
    {
        return R"({"slot": 2, "enabled": true, "unlocked": true, "atr": "3B8F", "batch": "B7",
                   "mode": "T=1", "name": "SAM-AV3", "production": "2021-06-15", "uid": "04A1B2",
                   "vendor": "NXP", "version": "3.0"})";
    }

private slots:
    void mapState_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Init";
        QTest::newRow("1") << 1 << "Idle";
        QTest::newRow("2") << 2 << "Searching";
        QTest::newRow("3") << 3 << "CardFound";
        QTest::newRow("4") << 4 << "Updating";
        QTest::newRow("5") << 5 << "Error";
        // Numbers outside 0 to 5 map to "Unknown" on both sides, so a new reader state cannot
        // index past the known names.
        QTest::newRow("6") << 6 << "Unknown";
        QTest::newRow("-1") << -1 << "Unknown";
    }

    void mapState()
    {
        QFETCH(int, number);
        QFETCH(QString, text);
        QCOMPARE(ValidatorRfid::mapState(number), text);
    }

    void validatorFromJson_data()
    {
        QTest::addColumn<QByteArray>("document");
        // Lists only the properties of interest for a row, whereas the emitted column must match
        // completely and in order.
        QTest::addColumn<QVariantMap>("expected"); // property name -> value
        QTest::addColumn<int>("sams");
        QTest::addColumn<QByteArrayList>("emitted");

        // Without "state" the status members keep their initial values and send no signals; the
        // state text is still empty, not "Init". The JSON member "uid" appears as the property
        // deviceUid.
        QTest::newRow("info only")
            << QByteArray(R"({"firmware": "1.2", "model": "V200", "manufacturer": "Orvo", "uid": "D-1"})")
            << QVariantMap{{"firmware", "1.2"}, {"model", "V200"}, {"manufacturer", "Orvo"},
                           {"deviceUid", "D-1"}, {"state", ""}, {"enabled", false}, {"numberOfSlots", 0}}
            << 0 << QByteArrayList{"firmwareChanged", "modelChanged", "manufacturerChanged", "deviceUidChanged"};
        // numberOfSlots is the length of the array, 3, not the number of true entries. The empty
        // error equals the initial value, so errorChanged is absent.
        QTest::newRow("status card found")
            << QByteArray(R"({"state": 3, "active": true, "error": "", "slots": [true, false, true], "sams": []})")
            << QVariantMap{{"state", "CardFound"}, {"enabled", true}, {"active", true},
                           {"numberOfSlots", 3}, {"firmware", ""}}
            << 0
            << QByteArrayList{"activeChanged", "stateChanged", "enabledChanged", "numberOfSlotsChanged", "samChanged"};
        // Slots and modules are renewed with any status, so their two signals come even though
        // both lists were empty and stay empty.
        QTest::newRow("status searching")
            << QByteArray(R"({"state": 2})")
            << QVariantMap{{"state", "Searching"}, {"enabled", true}, {"active", false}, {"numberOfSlots", 0}}
            << 0 << QByteArrayList{"stateChanged", "enabledChanged", "numberOfSlotsChanged", "samChanged"};
        // enabledChanged accompanies stateChanged even when the flag keeps its value: it is false
        // before and after this document.
        QTest::newRow("unknown state")
            << QByteArray(R"({"state": 7, "error": "reader lost"})")
            << QVariantMap{{"state", "Unknown"}, {"enabled", false}, {"error", "reader lost"}}
            << 0
            << QByteArrayList{"errorChanged", "stateChanged", "enabledChanged", "numberOfSlotsChanged", "samChanged"};
        // The presence of "state" is enough to select the status part. The text "3" is not
        // converted to a number but read as 0, hence "Init"; the other mistyped members fall back
        // to false, empty text or an empty list.
        QTest::newRow("mistyped status members")
            << QByteArray(R"({"state": "3", "active": "yes", "error": 5, "slots": {"a": 1}, "sams": "x"})")
            << QVariantMap{{"state", "Init"}, {"enabled", false}, {"active", false}, {"error", ""},
                           {"numberOfSlots", 0}}
            << 0 << QByteArrayList{"stateChanged", "enabledChanged", "numberOfSlotsChanged", "samChanged"};
        // The info part is handled before the status part, as the signal order shows. The absent
        // model stays empty and silent.
        QTest::newRow("both parts")
            << QByteArray(R"({"firmware": "2.0", "state": 1, "sams": [{"slot": 0}, {"slot": 1}]})")
            << QVariantMap{{"firmware", "2.0"}, {"model", ""}, {"state", "Idle"}, {"enabled", false}}
            << 2
            << QByteArrayList{"firmwareChanged", "stateChanged", "enabledChanged", "numberOfSlotsChanged",
                              "samChanged"};
        // "firmware" and "state" decide which parts are present. With neither, the remaining
        // members are ignored, even well-formed ones such as the model and the slots.
        QTest::newRow("neither part")
            << QByteArray(R"({"model": "V200", "active": true, "slots": [true], "sams": [{}]})")
            << QVariantMap{{"model", ""}, {"active", false}, {"numberOfSlots", 0}, {"state", ""}}
            << 0 << QByteArrayList();
        QTest::newRow("empty object") << QByteArray("{}") << QVariantMap{{"state", ""}} << 0 << QByteArrayList();
    }

    void validatorFromJson()
    {
        QFETCH(QByteArray, document);
        QFETCH(QVariantMap, expected);
        QFETCH(int, sams);
        QFETCH(QByteArrayList, emitted);

        ValidatorRfid validator;
        SignalRecorder rec(&validator);
        // fromJson returns the validator itself, so calls can be chained.
        QCOMPARE(validator.fromJson(json(document.constData())), &validator);

        QCOMPARE(rec.names(), emitted);
        // Reading by name also checks that the property is declared and spelled as expected.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(validator.property(it.key().toLatin1()), it.value());
        QCOMPARE(validator.sams().size(), sams);
        // sam() is a shortcut to the first module, and null when there is none.
        QCOMPARE(validator.sam(), sams ? validator.sams().first() : nullptr);
        // The modules are QObject children of the validator, and no surplus child may remain
        // beside those in the list.
        QCOMPARE(validator.findChildren<SAM *>().size(), sams);
    }

    // A repeated status changes no member but still renews slots and modules.
    void repeatedStatus()
    {
        ValidatorRfid validator;
        const QJsonObject status = json(R"({"state": 3, "active": true, "slots": [true], "sams": [{"slot": 1}]})");
        validator.fromJson(status);
        SignalRecorder rec(&validator);
        validator.fromJson(status);
        // State, enabled and active are equal to before and stay silent; only the two renewed
        // lists are announced.
        QCOMPARE(rec.names(), (QByteArrayList{"numberOfSlotsChanged", "samChanged"}));
    }

    void samsAreReplaced()
    {
        ValidatorRfid validator;
        validator.fromJson(json(R"({"state": 1, "sams": [{"slot": 0, "name": "A"}, {"slot": 1, "name": "B"}]})"));
        QCOMPARE(validator.sams().size(), 2);
        QCOMPARE(validator.sam()->name(), QString("A"));
        QCOMPARE(validator.sams().at(1)->slot(), 1);
        QCOMPARE(validator.sam()->parent(), &validator);
        // QPointer turns null when its object is deleted, so the end of the old modules can be
        // observed without touching freed memory.
        QPointer<SAM> first = validator.sams().at(0);
        QPointer<SAM> second = validator.sams().at(1);

        SignalRecorder rec(&validator, {"samChanged"});
        validator.fromJson(json(R"({"state": 1, "sams": []})"));
        // One signal covers the whole replacement, not one for each removed module.
        QCOMPARE(rec.count("samChanged"), 1);
        QCOMPARE(validator.sam(), nullptr);
        QVERIFY(validator.sams().isEmpty());
        // No event loop runs inside the test, so objects released with deleteLater() would stay
        // alive. Delivering the pending delete events by hand lets the checks below see the final
        // state.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());
        QVERIFY(second.isNull());
    }

    void setters()
    {
        ValidatorRfid validator;
        SignalRecorder rec(&validator);
        // Setting the same version or state twice must notify once. setSlots has no such
        // comparison: an empty array on an empty list still emits numberOfSlotsChanged.
        validator.setVersion("1.0");
        validator.setVersion("1.0");
        validator.setState("Searching");
        validator.setState("Searching");
        validator.setSlots(QJsonArray{});
        QCOMPARE(rec.names(), (QByteArrayList{"versionChanged", "stateChanged", "enabledChanged",
                                              "numberOfSlotsChanged"}));
        QCOMPARE(validator.version(), QString("1.0"));
        QVERIFY(validator.enabled());

        validator.setSlots(QJsonArray{true, false, 1, "x"});
        // Only a JSON true counts as true; 1 and "x" become false. They still take up their
        // positions, so the slot count is 4 and later flags do not shift.
        QCOMPARE(validator.slotFlags(), (QVector<bool>{true, false, false, false}));
        QCOMPARE(validator.numberOfSlots(), 4);
    }

    void samFromJson_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QByteArrayList>("emitted");

        // The signals follow the fixed order in which the SAM reads its members, not the order of
        // the JSON text, which has "vendor" and "version" last only because it is written that
        // way.
        QTest::newRow("all members")
            << QByteArray(samJson())
            << QVariantMap{{"slot", 2}, {"enabled", true}, {"unlocked", true}, {"atr", "3B8F"},
                           {"batch", "B7"}, {"mode", "T=1"}, {"name", "SAM-AV3"},
                           {"production", QDate(2021, 6, 15)}, {"uid", "04A1B2"}, {"vendor", "NXP"},
                           {"version", "3.0"}}
            << QByteArrayList{"slotChanged", "enabledChanged", "unlockedChanged", "atrChanged", "batchChanged",
                              "modeChanged", "nameChanged", "productionChanged", "uidChanged",
                              "vendorChanged", "versionChanged"};
        QTest::newRow("missing members") << QByteArray("{}")
                                         << QVariantMap{{"slot", 0}, {"enabled", false}, {"name", ""},
                                                        {"production", QDate()}}
                                         << QByteArrayList();
        // Nothing is converted between JSON kinds: "2" is not a slot number and 1 is not true. The
        // results equal the defaults, so no signal is sent.
        QTest::newRow("mistyped members")
            << QByteArray(R"({"slot": "2", "enabled": 1, "unlocked": "true", "atr": 59, "production": 20210615})")
            << QVariantMap{{"slot", 0}, {"enabled", false}, {"unlocked", false}, {"atr", ""}, {"production", QDate()}}
            << QByteArrayList();
        // 30 February gives a null date, which equals the initial value and therefore sends no
        // productionChanged; the name beside it is still taken.
        QTest::newRow("day that does not exist")
            << QByteArray(R"({"production": "2021-02-30", "name": "X"})")
            << QVariantMap{{"production", QDate()}, {"name", "X"}} << QByteArrayList{"nameChanged"};
        // Only the year-month-day form is understood; another order gives a null date and is not
        // guessed at.
        QTest::newRow("other date form")
            << QByteArray(R"({"production": "15.06.2021"})") << QVariantMap{{"production", QDate()}}
            << QByteArrayList();
    }

    void samFromJson()
    {
        QFETCH(QByteArray, document);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, emitted);

        SAM sam;
        SignalRecorder rec(&sam);
        sam.fromJson(json(document.constData()));
        QCOMPARE(rec.names(), emitted);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(sam.property(it.key().toLatin1()), it.value());
    }

    // Only members whose value changes are replaced and notified.
    void samUpdate()
    {
        // Must be declared before sam. Locals are destroyed in reverse order, so the SAM detaches
        // itself from its parent first; the other way round the owner would try to delete an
        // object on the stack.
        QObject owner;
        SAM sam(json(samJson()), &owner);
        QCOMPARE(sam.parent(), &owner);
        QCOMPARE(sam.production(), QDate(2021, 6, 15));

        SignalRecorder rec(&sam);
        // Loading equal data again must be silent, for the date as well, which is compared after
        // parsing.
        sam.fromJson(json(samJson()));
        QVERIFY(rec.names().isEmpty());

        QJsonObject changed = json(samJson());
        changed["vendor"] = "Infineon";
        changed["production"] = "2022-01-01";
        sam.fromJson(changed);
        // production comes before vendor although vendor was changed first above, because the
        // reading order decides.
        QCOMPARE(rec.names(), (QByteArrayList{"productionChanged", "vendorChanged"}));
        QCOMPARE(sam.vendor(), QString("Infineon"));
        QCOMPARE(sam.production(), QDate(2022, 1, 1));
    }
};

QTEST_GUILESS_MAIN(TestValidatorSam)
#include "tst_validatorsam.moc"
