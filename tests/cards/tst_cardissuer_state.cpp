/*
 * Checks how the issuer turns the reader's and the dispenser's status, together with its own fail
 * count, into one state and reason, and which card it holds and passes on. Messages are published
 * raw or caused through the simulator; a test waits until they have arrived and then reads the
 * issuer. The conditions are ranked: a higher one hides those below it, including their effect on
 * the fail count. The readiness table pins that ranking, and the other tests pin log lines,
 * signals and the life of the current card.
 */
#include "CardIssuerFixture.h"

// Readiness of the card issuer, its fail count and the card events of the
// two services, driven by the services' own status messages on the broker.
class tst_CardIssuerState : public QObject
{
    Q_OBJECT

private:
    BrokerFixture m_broker;

    // The error field is always null, so even the rows with RFID::Error get their result from the
    // state number alone.
    static QByteArray rfidStatus(int state)
    {
        return QJsonDocument(QJsonObject{{"service", true}, {"device", QJsonObject{{"state", state}, {"error", QJsonValue()}}}})
            .toJson(QJsonDocument::Compact);
    }

    static QByteArray dispenserStatus(bool active, bool jammed, bool doorOpen, bool inMouth, bool inRfid,
                                      const QString &cartridge)
    {
        // The percentage stays at 50 in the "empty" rows too, so the "No more cards" result
        // follows from the cartridge word and not from the number.
        const QJsonObject device{{"active", active},     {"isJammed", jammed},  {"isCartridgeDoorOpen", doorOpen},
                                 {"cardInMouth", inMouth}, {"cardInRfid", inRfid}, {"cartridge", cartridge},
                                 {"cartridgePercent", 50}};
        return QJsonDocument(QJsonObject{{"service", true}, {"device", device}}).toJson(QJsonDocument::Compact);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Card::Ptr>();
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void beforeAnyStatus()
    {
        Lane lane(m_broker);
        // Built without lane.ready(), so no status has been waited for: the issuer has to start in
        // Init with no reason, no card and no failures.
        CardIssuer issuer(lane.rfid.get(), lane.dispenser.get());
        QCOMPARE(issuer.state(), CardIssuer::Init);
        QVERIFY(issuer.reason().isEmpty());
        QVERIFY(!issuer.currCard());
        QCOMPARE(issuer.failCount(), 0);
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::Error), QStringLiteral("Error"));
        // A number outside the known states must give a text and not fail.
        QCOMPARE(CardIssuer::stateToStr(7), QStringLiteral("Unknown"));
    }

    void readiness_data()
    {
        QTest::addColumn<int>("rfidState");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("jammed");
        QTest::addColumn<bool>("doorOpen");
        QTest::addColumn<bool>("inMouth");
        QTest::addColumn<bool>("inRfid");
        QTest::addColumn<QString>("cartridge");
        QTest::addColumn<int>("failsBefore");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("failsAfter");

        const int idle = RFID::Idle;
        const int ok = CardIssuer::Ready, busy = CardIssuer::Busy, error = CardIssuer::Error;
        //                                    rfid  active jam    door   mouth  rfid   cartridge  fails  state  reason fails
        QTest::newRow("ready") << idle << true << false << false << false << false << "ok" << 0 << ok << "" << 0;
        // The reader ranks first. The door is open as well, but its rule is not reached, so the 4
        // failures stay, and they do not show as the reason either.
        QTest::newRow("reader error beats door")
            << int(RFID::Error) << true << false << true << false << false << "ok" << 4 << error << "RFID error" << 4;
        QTest::newRow("reader updating beats door")
            << int(RFID::Updating) << false << true << true << false << false << "empty" << 2
            << int(CardIssuer::Init) << "RFID updating" << 2;
        // The open door ranks above the jam and takes the count from 4 to 0. The next row shows
        // the same for an inactive dispenser.
        QTest::newRow("door open clears failures")
            << idle << true << true << true << false << false << "ok" << 4 << error << "Cartridge door open" << 0;
        QTest::newRow("dispenser inactive clears failures")
            << idle << false << true << false << false << false << "ok" << 3 << error << "Dispenser error" << 0;
        // A jam outranks both the empty cartridge and the four failures, but unlike the door it
        // leaves the count alone.
        QTest::newRow("jammed keeps failures")
            << idle << true << true << false << false << false << "empty" << 4 << error << "Dispenser jammed" << 4;
        QTest::newRow("cartridge empty")
            << idle << true << false << false << false << false << "empty" << 4 << error << "No more cards" << 4;
        // An empty cartridge is an error only while no card waits on the RF position; with one
        // there, the issuer is merely busy.
        QTest::newRow("cartridge empty, card on rf position")
            << idle << true << false << false << false << true << "empty" << 0 << busy << "Card on RFID" << 0;
        // The comparison is case-sensitive: "Empty" does not count as empty, so the issuer is
        // ready.
        QTest::newRow("cartridge Empty in another case")
            << idle << true << false << false << false << false << "Empty" << 0 << ok << "" << 0;
        // Four failures are the limit, and they outrank a card on the RF position. With three, as
        // in the next row, the count has no effect on the state.
        QTest::newRow("four failures")
            << idle << true << false << false << false << true << "ok" << 4 << error << "Too many failures" << 4;
        QTest::newRow("three failures")
            << idle << true << false << false << false << false << "ok" << 3 << ok << "" << 3;
        // A reader in CardFound counts as a card on the RF position even though the sensor flag is
        // false and the mouth is reported occupied.
        QTest::newRow("reader found a card")
            << int(RFID::CardFound) << true << false << false << true << false << "ok" << 0 << busy << "Card on RFID" << 0;
        QTest::newRow("card on rf position and in mouth")
            << idle << true << false << false << true << true << "ok" << 0 << busy << "Card on RFID" << 0;
        QTest::newRow("card in mouth")
            << idle << true << false << false << true << false << "low" << 0 << busy << "Card in Mouth" << 0;
    }

    void readiness()
    {
        QFETCH(int, rfidState);
        QFETCH(bool, active);
        QFETCH(bool, jammed);
        QFETCH(bool, doorOpen);
        QFETCH(bool, inMouth);
        QFETCH(bool, inRfid);
        QFETCH(QString, cartridge);
        QFETCH(int, failsBefore);
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(int, failsAfter);

        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // Added only after the lane is ready, because an inactive dispenser or an open door would
        // set the count back to 0.
        for (int i = 0; i < failsBefore; ++i)
            lane.issuer->incrFailCount();
        QCOMPARE(lane.issuer->failCount(), failsBefore);

        // The reader first, so that its state already holds while the
        // dispenser's values come in one by one.
        QVERIFY(lane.publishRaw(lane.rfidRoot + "/status", rfidStatus(rfidState)));
        // In the other order, the open door of "reader error beats door" could be judged while the
        // reader is still idle, and the count would drop from 4 to 0 instead of staying at 4.
        QTRY_COMPARE_WITH_TIMEOUT(int(lane.rfid->state()), rfidState, 10000);
        QVERIFY(lane.publishRaw(lane.dispenserRoot + "/status",
                                dispenserStatus(active, jammed, doorOpen, inMouth, inRfid, cartridge)));
        // Waits for all six values, since a state read halfway could belong to a mixture of old
        // and new ones. The issuer is then compared without a further wait, so it has to follow
        // each change at once.
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->active() == active && lane.dispenser->isJammed() == jammed
                                     && lane.dispenser->isDoorOpen() == doorOpen
                                     && lane.dispenser->cardInMouth() == inMouth
                                     && lane.dispenser->cardInRfid() == inRfid
                                     && lane.dispenser->cartridge() == cartridge,
                                 10000);

        QCOMPARE(int(lane.issuer->state()), state);
        QCOMPARE(lane.issuer->reason(), reason);
        QCOMPARE(lane.issuer->failCount(), failsAfter);
    }

    void stateChangeLinesAndSignals()
    {
        // Created before the lane, so that it also catches the lines written while the lane
        // becomes ready.
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(log.has(QtDebugMsg, "checkState() : Dispenser(true) RFID(Idle) cardInRfid(false) cardInMouth(false) cartridge("
                                        + lane.dispenser->cartridge() + ")"));
        // With no reason the line ends in a space after the state name; the reason in brackets
        // appears only when there is one.
        QVERIFY(log.has(QtInfoMsg, "State changed : (2) Ready "));

        QSignalSpy changed(lane.issuer.get(), &CardIssuer::stateChanged);
        log.clear();
        lane.sim->setCartridge(0);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("No more cards"), 10000);
        // Emptying the cartridge must cause a single change, however many dispenser values are
        // updated on the way.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.count("State changed : (3) Error (reason=No more cards)"), 1);

        // The rules run again and find the same: no line, no signal.
        lane.issuer->incrFailCount();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.count("State changed : (3) Error (reason=No more cards)"), 1);

        // Same state, another reason: a second line and signal.
        lane.sim->setJammed(true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Dispenser jammed"), 10000);
        QCOMPARE(changed.count(), 2);
        QVERIFY(log.has(QtInfoMsg, "State changed : (3) Error (reason=Dispenser jammed)"));
    }

    void failCount()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        log.clear();

        // The fifth call has no effect: the count stops at 4 and no fifth line is logged.
        for (int i = 0; i < 5; ++i)
            lane.issuer->incrFailCount();
        QCOMPARE(lane.issuer->failCount(), 4);
        QCOMPARE(log.texts().filter("Incremented fail counter : "),
                 QStringList({"Incremented fail counter : 1", "Incremented fail counter : 2",
                              "Incremented fail counter : 3", "Incremented fail counter : 4"}));
        // No status message is involved here: incrFailCount applies the rules itself, so the error
        // stands as soon as the call returns.
        QCOMPARE(lane.issuer->state(), CardIssuer::Error);
        QCOMPARE(lane.issuer->reason(), QStringLiteral("Too many failures"));

        // The operator opens and closes the cartridge door: the count is gone.
        lane.sim->setDoorOpen(true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Cartridge door open"), 10000);
        // The count is already gone while the door is open. Closing it only removes the remaining
        // error, which brings the issuer back to Ready.
        QCOMPARE(lane.issuer->failCount(), 0);
        QCOMPARE(log.count("Reset fail counter : 0"), 1);
        lane.sim->setDoorOpen(false);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->state(), CardIssuer::Ready, 10000);

        log.clear();
        QSignalSpy changed(lane.issuer.get(), &CardIssuer::stateChanged);
        // The count is already 0, so a reset must neither log nor signal.
        lane.issuer->resetFailCount();
        QVERIFY(log.texts().isEmpty());
        QCOMPARE(changed.count(), 0);
    }

    void currentCardFollowsTheReader()
    {
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        const QByteArray found = R"({"uid":"04A1B2C3","type":4})";

        QSignalSpy rfidFound(lane.rfid.get(), &RFID::cardFound);
        QVERIFY(lane.publishRaw(lane.rfidRoot + "/card/found", found));
        // The spy needs a new signal for each wait, so the second wait further down cannot be
        // satisfied by this first card.
        QVERIFY(rfidFound.wait(10000));
        const Tag::Ptr first = lane.issuer->currCard();
        QVERIFY(first);
        QCOMPARE(first->uid(), QStringLiteral("04A1B2C3"));

        // The same card again is a new tag: it replaces the current card.
        QVERIFY(lane.publishRaw(lane.rfidRoot + "/card/found", found));
        QVERIFY(rfidFound.wait(10000));
        QVERIFY(lane.issuer->currCard());
        // Compares pointers, not uids, which are equal here. Holding first keeps the old tag
        // alive, so the new one cannot turn up at the same address.
        QVERIFY(lane.issuer->currCard() != first);
        QCOMPARE(lane.issuer->currCard(), lane.rfid->activeCard());

        // Without a current card, a reader in CardFound lends its active card.
        lane.issuer->setCurrCard(Tag::Ptr());
        QVERIFY(lane.publishRaw(lane.rfidRoot + "/status", rfidStatus(RFID::CardFound)));
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->state(), CardIssuer::Busy, 10000);
        QCOMPARE(lane.issuer->currCard(), lane.rfid->activeCard());
    }

    void removedAndDisposedCarryTheCurrentCard_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("withCard");
        QTest::newRow("removed") << "/card/removed" << true;
        QTest::newRow("disposed") << "/card/disposed" << true;
        QTest::newRow("removed, no card") << "/card/removed" << false;
        QTest::newRow("disposed, no card") << "/card/disposed" << false;
    }

    void removedAndDisposedCarryTheCurrentCard()
    {
        QFETCH(QString, event);
        QFETCH(bool, withCard);

        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // The rows without a card use a null pointer: the signal must still come, with null as its
        // argument.
        const Tag::Ptr card = withCard ? Tag::Ptr::create(QStringLiteral("04FFEE"), Tag::MifareClassic1K) : Tag::Ptr();
        lane.issuer->setCurrCard(card);

        QSignalSpy removed(lane.issuer.get(), &CardIssuer::cardRemoved);
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);
        // Starts as a tag of its own, so that the rows without a card cannot pass on a null left
        // over from a handler that never ran.
        Tag::Ptr seenCurrent = Tag::Ptr::create();
        const auto remember = [&](Tag::Ptr) { seenCurrent = lane.issuer->currCard(); };
        // Reads currCard from inside the signal, which is the only moment to tell whether the card
        // is dropped before or after the listeners run.
        connect(lane.issuer.get(), &CardIssuer::cardRemoved, this, remember);
        connect(lane.issuer.get(), &CardIssuer::cardDisposed, this, remember);

        QVERIFY(lane.publishRaw(lane.dispenserRoot + event, QByteArray()));
        QSignalSpy &spy = event == "/card/removed" ? removed : disposed;
        QVERIFY(spy.wait(10000));
        // One event must raise one signal: a removed card is not also reported as disposed, nor
        // the other way round.
        QCOMPARE(removed.count() + disposed.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Tag::Ptr>(), card);
        QCOMPARE(seenCurrent, card); // still held while the signal runs
        QVERIFY(!lane.issuer->currCard());
    }
};

QTEST_GUILESS_MAIN(tst_CardIssuerState)
#include "tst_cardissuer_state.moc"
