/*
 * Runs an issuer's dispense, accept-and-eject and accept-and-dispose tests against a simulated
 * card machine behind a broker. The broker is started once and shared, while each case builds its
 * own lane, so card place, fail count and recorded requests start afresh. A case waits for the
 * lane to be ready, puts a card or a fault in place, starts the test and compares the outcome with
 * the card's final place, the recorded requests and the log.
 */
#include "CardIssuerFixture.h"

// The diagnostic card sequences of the maintenance menu.
class tst_CardIssuerTests : public QObject
{
    Q_OBJECT

private:
    BrokerFixture m_broker;

    // Puts a card where the case wants it: "rf", "mouth" or nowhere.
    static bool placeCard(IssuerLane &lane, const QString &where)
    {
        if (where.isEmpty())
            return true;
        if (!lane.prepared())
            return false;
        if (where == "mouth" && !settled(lane.issuer->eject())->resolved)
            return false;
        return lane.sensors(where == "rf", where == "mouth");
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy can record the Tag::Ptr argument that dispense() reads back only if the type
        // is known to the meta-type system.
        qRegisterMetaType<Tag::Ptr>();
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void dispense()
    {
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        auto out = settled(lane.issuer->testDispense());
        QVERIFY(out->resolved);
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
        // The signal may come after the outcome has settled, so the count is polled.
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 10000);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), lane.sim->card().uid());
        QCOMPARE(lane.issuer->failCount(), 0);
        QStringList moves;
        // LED requests are no card moves and would break the exact sequence compared below.
        for (const auto &request : lane.sim->requests())
            if (request.service == Service::Dispenser && request.method != "/led/set")
                moves << request.method;
        QCOMPARE(moves, QStringList({"/issue", "/eject", "/accept", "/dispose"}));
    }

    void dispenseFailures_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("error");
        // Held as an int, so the column needs no meta-type of its own; the comparison casts the
        // simulator's place the same way.
        QTest::addColumn<int>("place");
        QTest::newRow("issue") << "dispenser" << "/issue" << "Issue failed : Card jammed" << int(Place::Cartridge);
        // The reader refuses here, not the dispenser: the card was issued, its uid stays unknown,
        // and it ends in the box.
        QTest::newRow("uid not read") << "rfid" << "/enable" << "RFID enable failed : Antenna fault" << int(Place::Box);
        QTest::newRow("eject") << "dispenser" << "/eject" << "Failed to eject card : Card jammed" << int(Place::RfPosition);
        QTest::newRow("retract") << "dispenser" << "/accept" << "Accept failed : Card jammed" << int(Place::Mouth);
        // The retract has already brought the card back from the mouth, so a refused disposal
        // leaves it at the RF position.
        QTest::newRow("dispose") << "dispenser" << "/dispose" << "Dispose failed : Card jammed" << int(Place::RfPosition);
    }

    // A step's failure ends the test with that step's record; a card whose
    // uid was not read is disposed of first, without counting a failure.
    void dispenseFailures()
    {
        QFETCH(QString, service);
        QFETCH(QString, method);
        QFETCH(QString, error);
        QFETCH(int, place);

        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // The code, 0 or 3, does not show up in the expected error, which is built from the step's
        // own prefix and this description: "Issue failed : Card jammed".
        if (service == "rfid")
            lane.sim->refuseNext(Service::Rfid, method, 0, "Antenna fault");
        else
            lane.sim->refuseNext(Service::Dispenser, method, 3, "Card jammed");

        auto out = settled(lane.issuer->testDispense());
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, error);
        QVERIFY(!out->value.tag);
        QCOMPARE(int(lane.sim->cardPlace()), place);
        QCOMPARE(lane.issuer->failCount(), 0);
        // Counts requests, not successes: the refused /dispose is one, and so is the clean-up
        // after a failed /enable. The other rows stop before any disposal.
        const int disposals = lane.sim->requests(Service::Dispenser, "/dispose").size();
        QCOMPARE(disposals, method == "/dispose" || method == "/enable" ? 1 : 0);
    }

    // The mouth sensor never reports the ejected card: unlike a passage, the
    // test fails at the eject, and the card is neither taken back nor disposed of.
    void dispenseWithSilentMouthSensor()
    {
        // Declared before the lane and therefore destroyed after it, so the log still exists while
        // the lane is torn down.
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        lane.sim->setMouthSensorBroken(true);

        auto out = settled(lane.issuer->testDispense());
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, QStringLiteral("Timeout waiting for mouth sensor"));
        QVERIFY(!out->value.tag);
        QVERIFY(log.has(QtCriticalMsg, "ERROR: Timeout waiting for mouth sensor"));
        QVERIFY(!log.has(QtWarningMsg, "WARN: Considering eject successful."));
        QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/eject").size(), 1);
        QVERIFY(lane.sim->requests(Service::Dispenser, "/accept").isEmpty());
        QVERIFY(lane.sim->requests(Service::Dispenser, "/dispose").isEmpty());
        QCOMPARE(lane.issuer->failCount(), 0);
    }

    void acceptEject_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("line");
        QTest::newRow("card in mouth") << "mouth" << "Card in mouth. Retracting.";
        QTest::newRow("card on rf position") << "rf" << "Card in RFID. Ejecting.";
        QTest::newRow("no card") << "" << "ERROR: No card found";
    }

    void acceptEject()
    {
        QFETCH(QString, where);
        QFETCH(QString, line);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(placeCard(lane, where));
        // Bringing the card to the mouth sends an eject of its own; emptying the record leaves
        // only the requests of the test itself.
        lane.sim->clearRequests();

        // watch() returns without waiting, which lets the case without a card check that the
        // outcome is already settled.
        auto out = watch(lane.issuer->testAcceptEject());
        if (where.isEmpty()) {
            QVERIFY(out->settled); // at once
            QVERIFY(!out->resolved);
            QCOMPARE(out->value.error, QStringLiteral("No card found"));
            QVERIFY(lane.sim->requests(Service::Dispenser, "/eject").isEmpty());
            QVERIFY(lane.sim->requests(Service::Dispenser, "/accept").isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(out->settled, 15000);
            QVERIFY(out->resolved);
            QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
            // A card in the mouth is retracted once before it is ejected again; one at the RF
            // position needs no /accept.
            QCOMPARE(lane.sim->requests(Service::Dispenser, "/accept").size(), where == "mouth" ? 1 : 0);
            QVERIFY(log.has(QtInfoMsg, "Card ejected successfully"));
        }
        QVERIFY(log.texts().contains(line));
    }

    void acceptDispose_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("line");
        QTest::newRow("card in mouth") << "mouth" << "Card in mouth. Retracting and disposing.";
        QTest::newRow("card on rf position") << "rf" << "Card in RFID. Disposing.";
        QTest::newRow("card inserted") << "insert" << "No card found. Waiting insert.";
    }

    void acceptDispose()
    {
        QFETCH(QString, where);
        QFETCH(QString, line);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // "insert" is no place: passed on as it is, it would make placeCard() prepare a card,
        // while this row must start with none.
        QVERIFY(placeCard(lane, where == "insert" ? QString() : where));
        QSignalSpy inserted(lane.issuer.get(), &CardIssuer::cardInserted);

        auto out = watch(lane.issuer->testAcceptDispose());
        if (where == "insert") {
            // The simulator turns a driver's card away until acceptance is on, so the insertion
            // has to wait for the test to enable it.
            QTRY_VERIFY_WITH_TIMEOUT(lane.sim->acceptEnabled(), 10000);
            QVERIFY(lane.sim->driverInsertsCard(issuedCardDocument("04BEEF05", 3)));
            QVERIFY(inserted.wait(10000)); // the read the insertion starts is over too
        }
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 15000);
        QVERIFY(out->resolved);
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
        QCOMPARE(lane.issuer->failCount(), 0);
        QVERIFY(log.texts().contains(line));
        QCOMPARE(lane.sim->acceptEnabled(), where == "insert"); // left on
    }

    void acceptDisposeWithoutCard()
    {
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // No card is inserted in this case, so a short limit lets the test run into its timeout
        // quickly.
        lane.issuer->setTestAcceptTimeout(1);
        auto out = settled(lane.issuer->testAcceptDispose());
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, QStringLiteral("Timeout"));
        QVERIFY(lane.sim->requests(Service::Dispenser, "/dispose").isEmpty());
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file, not
// in a header.
QTEST_GUILESS_MAIN(tst_CardIssuerTests)
#include "tst_cardissuer_tests.moc"
