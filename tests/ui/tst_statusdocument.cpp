/*
 * Checks the JSON status document built from a lane's terminal, and what a subscriber receives
 * when it is published. One shared environment supplies the broker and TLS settings, and each test
 * creates its own lane on them. The tests bring the lane to a known condition, build the document
 * directly and compare it with the terminal, the card counts or an earlier document. Starting a
 * lane sets off asynchronous work, so the tests poll with a time limit before they read values
 * that depend on it.
 */
#include "tst_remote/RemoteLane.h"

#include "MqttPeer.h"
#include "OtherConnection.h"
#include "StatusDocument.h"

#include <QJsonArray>
#include <QJsonDocument>

// The status document of both lane types, built from a terminal on its
// simulators, and its publication.
class tst_StatusDocument : public QObject
{
    Q_OBJECT

    RemoteEnvironment env;

    // Sorting both the found and the expected names makes the comparison independent of the order
    // in which they are written.
    static QStringList keys(const QJsonObject &o)
    {
        QStringList k = o.keys();
        k.sort();
        return k;
    }

    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }

private slots:
    // Runs once before the tests; if the environment does not start, Qt Test skips them all
    // instead of letting each one time out.
    void initTestCase() { QVERIFY(env.start()); }

    void laneTypes_data()
    {
        // The cartridge decides the level on a vending lane and the box on a collection lane, so
        // rows also set the other count to show that it has no influence.
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("cartridge"); // cards of 100 in the dispenser
        QTest::addColumn<int>("boxCount");  // cards of 250 in the box
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("level");

        const QString issue = CardMachineSimulator::ModelIssue;
        const QString collect = CardMachineSimulator::ModelCollect;
        // An entry lane takes one card onto the reader as soon as it is idle:
        // the level is that of the cards left in the cartridge.
        QTest::newRow("vending 80") << issue << Terminal::VendingType << 81 << 0 << 80 << "ALMOST_FULL";
        // One of the 10 cards moves to the reader, leaving 9 of 100, which is 9 percent. Together
        // with the next row, where 11 cards leave 10, this fixes the border between EMPTY and LOW.
        QTest::newRow("vending 9") << issue << Terminal::VendingType << 10 << 0 << 9 << "EMPTY";
        QTest::newRow("vending 10") << issue << Terminal::VendingType << 11 << 200 << 10 << "LOW";
        // The level comes from the box: 200 * 100 / 250 = 80 percent. The 10 cards in the
        // cartridge do not count.
        QTest::newRow("collection 200 of 250") << collect << Terminal::CollectionType << 10 << 200 << 80
                                               << "ALMOST_FULL";
        // A full cartridge with an empty box still reads 0 percent.
        QTest::newRow("collection empty") << collect << Terminal::CollectionType << 100 << 0 << 0 << "EMPTY";
    }

    void laneTypes()
    {
        QFETCH(QString, model);
        QFETCH(QString, type);
        QFETCH(int, cartridge);
        QFETCH(int, boxCount);
        QFETCH(int, percent);
        QFETCH(QString, level);

        RemoteLane lane(env.broker, env.tls, model);
        // The cartridge is filled before the start, so the lane never works with another count.
        lane.machine->setCartridge(cartridge, 100);
        QVERIFY(lane.start());
        lane.terminal->storageBox()->incrCount(boxCount);
        // The type is not known until the dispenser model has been read, so it is polled for
        // rather than compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->type(), type, remote::Timeout);
        // Until the card has reached the reader the cartridge may still hold one more, 81 instead
        // of 80, and the percentage would be read too early.
        if (type == Terminal::VendingType)
            QTRY_VERIFY_WITH_TIMEOUT(lane.machine->cardPlace() == CardMachineSimulator::Place::RfPosition,
                                     remote::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->cardLevelPercent(), percent, remote::Timeout);

        const QJsonObject doc = StatusDocument::build(*lane.terminal, lane.sessions.get());
        // The complete set of names is compared, so an added key fails the test just as a missing
        // one does. Extending the document means extending these lists.
        QCOMPARE(keys(doc), sorted({ "cardBo", "cameras", "barrier", "button", "loop", "box", "esb", "zone",
                                     "cardLevel", "cardLevel%", "uptime", "state", "error", "occupied",
                                     "technician", "service" }));
        QCOMPARE(keys(doc.value("cardBo").toObject()),
                 sorted({ "state", "reason", "lastComms", "blacklist", "pending", "failed" }));
        QCOMPARE(keys(doc.value("barrier").toObject()), sorted({ "state", "isOpen", "isPriority", "lastChange" }));
        QCOMPARE(keys(doc.value("button").toObject()), sorted({ "isPressed", "lastChange" }));
        QCOMPARE(keys(doc.value("loop").toObject()), sorted({ "isOccupied", "lastChange" }));
        QCOMPARE(keys(doc.value("box").toObject()), sorted({ "capacity", "count", "level", "percent" }));
        QCOMPARE(keys(doc.value("esb").toObject()), sorted({ "state", "reason", "lastComms", "version" }));
        QCOMPARE(keys(doc.value("zone").toObject()), sorted({ "isEnabled", "isOccupied", "lastChange" }));

        // Comparing QJsonValue objects checks the type as well: the percentage has to be a number,
        // and the text "80" would fail.
        QCOMPARE(doc.value("cardLevel%"), QJsonValue(percent));
        QCOMPARE(doc.value("cardLevel").toString(), level);
        QCOMPARE(doc.value("box").toObject().value("count"), QJsonValue(boxCount));
        QCOMPARE(doc.value("box").toObject().value("capacity"), QJsonValue(250));
        QCOMPARE(doc.value("box").toObject().value("percent"), QJsonValue(boxCount * 100 / 250));
        QCOMPARE(doc.value("cameras"), QJsonValue(QJsonArray())); // none configured
        QCOMPARE(doc.value("service"), QJsonValue(true));
        QCOMPARE(doc.value("technician"), QJsonValue(false));
        QCOMPARE(doc.value("occupied"), QJsonValue(lane.terminal->isOccupied())); // no engine: the session is Stopped
        QVERIFY(doc.value("error").isString()); // never null
        QVERIFY(doc.value("uptime").toDouble() > 0);
        QCOMPARE(doc.value("barrier").toObject().value("state").toString(), QString("Ready"));
        // The key must be present with a JSON null until the button is first pressed; a missing
        // key would give Undefined, which is not equal to Null.
        QCOMPARE(doc.value("button").toObject().value("lastChange"), QJsonValue(QJsonValue::Null));
        QCOMPARE(doc.value("zone").toObject().value("isEnabled"), QJsonValue(false));
        const QJsonObject bo = doc.value("cardBo").toObject();
        // An empty reason is published as null and any other as its text, unlike "error", which
        // stays a string even when empty.
        QCOMPARE(bo.value("reason").isNull(), lane.terminal->cardBO()->reason().isEmpty());
        QVERIFY(bo.value("blacklist").isString());
        QCOMPARE(bo.value("pending"), QJsonValue(0));
        QCOMPARE(doc.value("state").toString(), Terminal::stateToStr(lane.terminal->state()));
    }

    // Before the dispenser model is known the level reads 0 and "EMPTY".
    void typeNotKnown()
    {
        // The lane is deliberately not started, so no dispenser has reported its model. The null
        // session manager passed below must read as no technician logged in.
        RemoteLane lane(env.broker, env.tls);
        const QJsonObject doc = StatusDocument::build(*lane.terminal, nullptr);
        QCOMPARE(doc.value("cardLevel%"), QJsonValue(0));
        QCOMPARE(doc.value("cardLevel").toString(), QString("EMPTY"));
        QCOMPARE(doc.value("technician"), QJsonValue(false));
        QCOMPARE(doc.value("error").toString(), lane.terminal->reason());
    }

    // Another process holds the store locked: once a statement has waited
    // the busy bound, the document reads nothing from the store (each read
    // would wait as long) and gives the values of the last publication, until
    // a check finds the store sound again.
    void lockedStoreGivesTheLastPublishedValues()
    {
        RemoteLane lane(env.broker, env.tls);
        QVERIFY(lane.start());
        Backend::Database *db = lane.terminal->database();
        // Carries the store values from one build to the next; the first build fills it and marks
        // it valid.
        StatusDocument::StoreReads last;
        const QJsonObject before = StatusDocument::build(*lane.terminal, nullptr, &last).value("cardBo").toObject();
        QVERIFY(last.valid);
        // The store is changed after the first document, so a read that did take place later would
        // show a different blacklist version and pending count.
        db->setParam("blacklistVer", "v9");
        QVERIFY(db->transAdd(Backend::Transaction::create(Backend::Transaction::Scan, "DEV-0001", "04A1B2")));
        {
            // The inner scope closes the second connection before the store is checked again.
            OtherConnection other(db->fileName());
            QVERIFY(other.exec("BEGIN EXCLUSIVE"));
            QCOMPARE(db->transCount("FAILED"), 0); // waits the bound, fails
            QVERIFY(db->isLocked());
            // Taken after the failed count above, which is what marks the store as locked. Any
            // further attempt by the build or the publication would raise the number.
            const int refusals = db->refusals();
            const QJsonObject locked = StatusDocument::build(*lane.terminal, nullptr, &last).value("cardBo").toObject();
            lane.remote->publishStatus();
            QCOMPARE(db->refusals(), refusals); // nothing read
            for (const char *key : { "blacklist", "pending", "failed" })
                QCOMPARE(locked.value(key), before.value(key));
            QVERIFY(other.exec("ROLLBACK"));
        }
        // Releasing the lock is not enough by itself: this check clears the locked mark, and only
        // then does the build read the store again.
        db->checkStore();
        QVERIFY(!db->isLocked());
        const QJsonObject after = StatusDocument::build(*lane.terminal, nullptr, &last).value("cardBo").toObject();
        QCOMPARE(after.value("blacklist").toString(), QString("v9"));
        // The scan added before the lock accounts for the one extra pending transaction; comparing
        // with the earlier count avoids assuming an empty store.
        QCOMPARE(after.value("pending").toInt(), before.value("pending").toInt() + 1);
    }

    // A maintenance login shows in the published document, retained.
    void technicianAndPublication()
    {
        RemoteLane lane(env.broker, env.tls);
        QVERIFY(lane.start());
        MqttPeer peer;
        QVERIFY(peer.connect(env.broker.host(), env.broker.port()));
        const QString topic = lane.base() + "/status";
        QVERIFY(peer.subscribe(topic, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!peer.messages(topic).isEmpty(), remote::Timeout);
        // A broker sets the retain flag when it hands a stored message to a new subscription, not
        // when it forwards a live one. The flag therefore shows that the document was kept for
        // late subscribers.
        QVERIFY(peer.messages(topic).first().retain);

        // The PIN is taken from the lane's own configuration, so the test does not depend on its
        // default.
        lane.sessions->loginRequest(lane.config->get("gui/settingsPin").toString());
        QVERIFY(lane.sessions->sessionActive());
        // Earlier documents are dropped so that the wait below ends on one published after the
        // login.
        peer.clear();
        lane.remote->publishStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!peer.messages(topic).isEmpty(), remote::Timeout);
        const QJsonObject doc = QJsonDocument::fromJson(peer.messages(topic).last().payload).object();
        QCOMPARE(doc.value("technician"), QJsonValue(true));
        // A line break, four spaces and a quote appear only in the indented JSON form, not in the
        // compact one.
        QVERIFY(peer.messages(topic).last().payload.contains("\n    \"")); // indented
    }
};

QTEST_GUILESS_MAIN(tst_StatusDocument)
#include "tst_statusdocument.moc"
