/*
 * Runs the issuer's card movements over a test broker and checks how each operation ends, what it
 * logs and where the card lies afterwards. Every test builds its own lane on the one broker
 * started in initTestCase, sets up the starting position, and only then calls the issuer. Where
 * the driver must act midway, watch holds the pending operation; settled is used where just the
 * outcome counts. The simulator performs, refuses or ignores requests, and ScriptedDispenser
 * stands in for its dispenser when the order of sensor status and reply is under test.
 */
#include "CardIssuerFixture.h"
#include "Config.h"
#include "StorageBox.h"
#include "TempFolder.h"

#include <limits>

// Answers the dispenser's commands in place of the simulator, whose own
// dispenser service is down meanwhile, so that a test chooses whether the
// sensor status comes before the reply, after it, or not at all.
class ScriptedDispenser : public QObject
{
    Q_OBJECT

public:
    // In both modes a request gets a successful reply. Never leaves out the sensor status before
    // it, so the issuer is told that a move is done but does not see it happen.
    enum class Sensor { BeforeReply, Never };

    // The lane is kept by reference, so the script has to be declared after it and go away first.
    // Construct it after lane.ready(), as the tests do, because it takes the simulator's dispenser
    // down.
    ScriptedDispenser(Lane &lane, Sensor sensor) : m_lane(lane), m_sensor(sensor)
    {
        lane.sim->setServiceUp(Service::Dispenser, false);
        connect(&lane.simClient, &manager::MqttClient::received, this, &ScriptedDispenser::onReceived);
    }

    // The card on the RF position, as the dispenser reports it.
    void publishStatus(bool inRfid, bool inMouth)
    {
        // Only the two card flags vary. The dispenser stays active, which scriptedCardOnRfid waits
        // for, and the cartridge stays "ok", so that neither adds an error state of its own.
        const QJsonObject device{{"active", true}, {"cardInRfid", inRfid}, {"cardInMouth", inMouth}, {"cartridge", "ok"}};
        m_lane.publishRaw(m_lane.dispenserRoot + "/status",
                          QJsonDocument(QJsonObject{{"service", true}, {"device", device}}).toJson(QJsonDocument::Compact));
    }

    // The driver takes the card from the mouth.
    void cardTaken()
    {
        // The sensors are cleared before the event goes out, so the removal is announced when both
        // positions are already reported empty.
        publishStatus(false, false);
        m_lane.publishRaw(m_lane.dispenserRoot + "/card/removed", "{}");
    }

private:
    // Answers every request below the dispenser's root with success, whatever the method; eject
    // and accept are the two that can also move the card flags.
    void onReceived(const QByteArray &payload, const QByteArray &topic)
    {
        Q_UNUSED(payload)
        const QString t = QString::fromUtf8(topic);
        const QString prefix = m_lane.dispenserRoot + "/";
        // The script's own status and response topics do not contain "/request/", so they are
        // dropped here if the client hands them back, instead of being answered again.
        const int mark = t.indexOf("/request/");
        if (!t.startsWith(prefix) || mark < 0)
            return;
        // Keeps the slash in front of the method. With root "x", the topic "x/eject/request/7" has
        // mark 7 and a prefix of 2 characters, so mid(1, 6) gives "/eject". The 9 characters of
        // "/request/" are then skipped, and the response topic is "x/eject/response/7".
        const QString method = t.mid(prefix.size() - 1, mark - prefix.size() + 1);
        const QString response = t.left(mark) + "/response/" + t.mid(mark + 9);
        // This has to stay above the reply. Below it, the script would no longer produce the order
        // that mouthSensorBeforeReply and the "sensor before reply" row of retract depend on.
        if (m_sensor == Sensor::BeforeReply) {
            if (method == "/eject")
                publishStatus(false, true);
            else if (method == "/accept")
                publishStatus(true, false);
        }
        // Sent in Never mode too, so a time-out seen there comes from the missing sensor change
        // and not from an unanswered request.
        m_lane.publishRaw(response, R"({"completed":true})");
    }

    Lane &m_lane;
    Sensor m_sensor;
};

// Presenting, retracting, accepting and collecting cards.
class tst_CardIssuerMouth : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests and started once; what differs between tests lives in the lane that each
    // of them creates.
    BrokerFixture m_broker;
    TempFolder m_folder;

    // Waits until presentCard has started waiting for the driver.
    static bool waitingForDriver(const IssuerLog &log, int sec)
    {
        // Has to match the issuer's log text to the letter, with the same number of seconds that
        // was given to presentCard.
        const QString line = QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(sec);
        // The wait counts as begun when the line stands in the log exactly twice. Use a fresh log
        // for each presentCard, since lines from an earlier call would be counted as well.
        return QTest::qWaitFor([&] { return log.count(line) == 2; }, 10000);
    }

    // A card brought to the RF position under a scripted dispenser.
    static bool scriptedCardOnRfid(IssuerLane &lane, ScriptedDispenser &script)
    {
        // The status travels through the broker, so the card flags and the active flag are both
        // waited for before the issuer is used. Otherwise an eject could start from an older
        // status.
        script.publishStatus(true, false);
        return lane.sensors(true, false) && QTest::qWaitFor([&] { return lane.dispenser->active(); }, 10000);
    }

private slots:
    void initTestCase()
    {
        // Signal spies store arguments as QVariant, and the tests read them back with
        // value<Tag::Ptr>(), so the pointer types are registered before any spy is made.
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Card::Ptr>();
        // When this fails, Qt Test runs none of the test functions, and the broker's own error
        // text is what gets reported.
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void ejectResolvesBeforeSignalling()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        const Tag::Ptr card = lane.issuer->currCard();
        QSignalSpy ejected(lane.issuer.get(), &CardIssuer::cardEjected);
        // Starts at -1 so that a callback that never ran cannot pass for a count of 0.
        int signalsAtResolve = -1;

        // The callback notes how many cardEjected signals exist at the moment eject resolves. A
        // count of 0 there and 1 after settled shows the order: the caller's continuation runs
        // first, the signal follows.
        auto out = settled(lane.issuer->eject().done([&](IssuerResult) { signalsAtResolve = ejected.count(); }));
        QVERIFY(out->resolved);
        QCOMPARE(out->value.tag, card);
        QCOMPARE(signalsAtResolve, 0);
        QCOMPARE(ejected.count(), 1);
        QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>(), card);
        QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
        QVERIFY(log.has(QtInfoMsg, "Card ejected successfully"));
    }

    void ejectFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("ejectError");
        QTest::newRow("refused") << "refuse" << "Failed to eject card : Card jammed";
        QTest::newRow("no card") << "none" << "Failed to eject card : No card in RF position";
        QTest::newRow("no reply") << "silent" << "Failed to eject card : Timeout";
    }

    // presentCard passes an eject failure on with its own prefix.
    void ejectFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, ejectError);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // The "no card" row gets its failure simply from leaving the card out; the other two need
        // a card on the RF position and get theirs from the simulator.
        if (setup != "none")
            QVERIFY(lane.prepared());
        if (setup == "refuse")
            lane.sim->refuseNext(Service::Dispenser, "/eject", 3, "Card jammed");
        if (setup == "silent")
            lane.sim->leaveNextUnanswered(Service::Dispenser, "/eject");

        auto out = settled(lane.issuer->presentCard(10));
        QVERIFY(!out->resolved);
        // The messages nest, as in "Eject failed: Failed to eject card : Timeout". The log must
        // hold both the inner line from the eject and the outer one from presentCard.
        QCOMPARE(out->value.error, "Eject failed: " + ejectError);
        QVERIFY(log.has(QtCriticalMsg, "ERROR: " + ejectError));
        QVERIFY(log.has(QtCriticalMsg, "ERROR: Eject failed: " + ejectError));
        // The card never reached the mouth, so presentCard must not try to pull it back in.
        QVERIFY(lane.sim->requests(Service::Dispenser, "/accept").isEmpty());
    }

    void presentAndCollect()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        // Taken now, because currCard is empty once the card has gone, and the removed signal is
        // compared with it below.
        const Tag::Ptr card = lane.issuer->currCard();
        QSignalSpy removed(lane.issuer.get(), &CardIssuer::cardRemoved);

        auto out = watch(lane.issuer->presentCard(10));
        // The driver may act only after the issuer has begun to wait. Taking the card earlier
        // would test another order of events.
        QVERIFY(waitingForDriver(log, 10));
        QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
        QVERIFY(!out->settled);
        QVERIFY(lane.sim->driverTakesCard());
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 10000);
        QVERIFY(out->resolved);
        // Success carries no tag; which card was taken is told by cardRemoved alone.
        QVERIFY(!out->value.tag);
        QVERIFY(out->value.error.isEmpty());
        QVERIFY(log.has(QtInfoMsg, "Card collected successfully"));
        // Waited for separately, so the test does not depend on whether the signal or the outcome
        // comes first.
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 10000);
        QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), card);
        QVERIFY(!lane.issuer->currCard());
        QVERIFY(lane.sim->requests(Service::Dispenser, "/accept").isEmpty());
    }

    // A card the driver does not take is pulled back in and the operation fails.
    void cardNotCollected_data()
    {
        QTest::addColumn<bool>("retractFails");
        QTest::addColumn<QString>("removedError");
        // This column is what the log must say. The caller gets "Card not collected" in both rows,
        // so a failed retract can be told apart only by the log and the card's place.
        QTest::newRow("taken back") << false << "Card not collected";
        QTest::newRow("retract refused") << true << "Card not collected and card retract failed";
    }

    void cardNotCollected()
    {
        QFETCH(bool, retractFails);
        QFETCH(QString, removedError);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        if (retractFails)
            lane.sim->refuseNext(Service::Dispenser, "/accept", 3, "Card jammed");

        // Nobody takes the card here, so one second is enough for the wait to run out and the
        // retract to begin.
        auto out = settled(lane.issuer->presentCard(1));
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, QStringLiteral("Card not collected"));
        QVERIFY(log.has(QtCriticalMsg, "ERROR: " + removedError));
        // A refused accept is not tried again: one request is expected in either row.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/accept").size(), 1);
        QCOMPARE(lane.sim->cardPlace(), retractFails ? Place::Mouth : Place::RfPosition);
        if (!retractFails) {
            QCOMPARE(log.count("ERROR: Card not collected"), 2);
            QVERIFY(log.has(QtInfoMsg, "Retracted card : " + lane.sim->card().uid()));
        }
    }

    // The dispenser reports the card in the mouth before it answers the eject:
    // the change is not waited for again, and the driver is.
    void mouthSensorBeforeReply()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        ScriptedDispenser script(lane, ScriptedDispenser::Sensor::BeforeReply);
        QVERIFY(scriptedCardOnRfid(lane, script));

        // The mouth status arrives while the eject is still unanswered. An issuer that began to
        // look for the change only after the reply would miss it and log the sensor time-out
        // checked below.
        auto out = watch(lane.issuer->presentCard(10));
        QVERIFY(waitingForDriver(log, 10));
        QVERIFY(log.has(QtInfoMsg, "Card ejected successfully"));
        QVERIFY(!log.has(QtCriticalMsg, "ERROR: Timeout waiting for mouth sensor"));
        QVERIFY(!out->settled);
        script.cardTaken();
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 10000);
        QVERIFY(out->resolved);
        QVERIFY(out->value.error.isEmpty());
    }

    // The mouth sensor never reports the card: the eject is taken as done,
    // as before, and the passage goes on.
    void mouthSensorSilent()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        ScriptedDispenser script(lane, ScriptedDispenser::Sensor::Never);
        QVERIFY(scriptedCardOnRfid(lane, script));

        // On its own, eject rejects when the sensor stays silent. The script leaves the last
        // status as it was, so presentCard below starts from the same card on the RF position.
        auto ejected = settled(lane.issuer->eject());
        QVERIFY(!ejected->resolved);
        QCOMPARE(ejected->value.error, QStringLiteral("Timeout waiting for mouth sensor"));

        auto out = settled(lane.issuer->presentCard(10));
        // The same time-out now comes with a resolved outcome and its text in the error field.
        // Code that uses presentCard must therefore judge by resolved, not by whether the error is
        // empty.
        QVERIFY(out->resolved);
        QVERIFY(!out->value.tag);
        QCOMPARE(out->value.error, QStringLiteral("Timeout waiting for mouth sensor"));
        QVERIFY(log.has(QtWarningMsg, "WARN: Eject failed : Timeout waiting for mouth sensor"));
        QVERIFY(log.has(QtWarningMsg, "WARN: Considering eject successful."));
    }

    void retract_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("back on rf position") << "mouth" << "";
        QTest::newRow("sensor before reply") << "scriptedEarly" << "";
        QTest::newRow("sensor silent") << "scriptedNever" << "Retract timeout";
        QTest::newRow("no card in mouth") << "none" << "Accept failed : No card in mouth";
    }

    void retract()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        std::unique_ptr<ScriptedDispenser> script;
        if (setup == "mouth") {
            QVERIFY(lane.prepared());
            QVERIFY(settled(lane.issuer->eject())->resolved);
        } else if (setup.startsWith("scripted")) {
            // Every scripted setup other than "scriptedEarly" gets Never, so a new row with
            // another mode needs its own case here.
            script = std::make_unique<ScriptedDispenser>(lane, setup == "scriptedEarly"
                                                                   ? ScriptedDispenser::Sensor::BeforeReply
                                                                   : ScriptedDispenser::Sensor::Never);
            script->publishStatus(false, true);
            // The retract may start only when the dispenser object has taken over the card in the
            // mouth from the script's status.
            QVERIFY(lane.sensors(false, true));
        }

        auto out = settled(lane.issuer->retract());
        // The error column decides the outcome as well: a row with an empty error must resolve,
        // and one with a text must fail with exactly that text.
        QCOMPARE(out->resolved, error.isEmpty());
        QCOMPARE(out->value.error, error);
        QVERIFY(!out->value.tag);
        if (setup == "none")
            QVERIFY(log.has(QtInfoMsg, "Retracting card : <none>"));
        if (setup == "mouth")
            QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
    }

    void acceptance_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("enable") << true << false;
        QTest::newRow("enable refused") << true << true;
        QTest::newRow("disable") << false << false;
        QTest::newRow("disable refused") << false << true;
    }

    void acceptance()
    {
        QFETCH(bool, enable);
        QFETCH(bool, refuse);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        const QString method = enable ? "/accept/enable" : "/accept/disable";
        // Acceptance is switched on first so that disabling has something to change, and a refused
        // disable can be seen to leave it on.
        if (!enable)
            QVERIFY(settled(lane.dispenser->enableAccept())->resolved);
        if (refuse)
            lane.sim->refuseNext(Service::Dispenser, method, 9, "Not now");

        auto out = settled(enable ? lane.issuer->enableAccept() : lane.issuer->disableAccept());
        QCOMPARE(out->resolved, !refuse);
        QCOMPARE(out->value.error, refuse ? QStringLiteral("Not now") : QString());
        QVERIFY(!out->value.tag);
        // A refusal keeps the earlier setting. Enable gives true or, when refused, false; disable
        // gives false or, when refused, true, which is what the inequality says.
        QCOMPARE(lane.sim->acceptEnabled(), enable != refuse);
        QVERIFY(log.has(QtInfoMsg, enable ? "Enabling automatic card acceptance" : "Disabling automatic card acceptance"));
        if (refuse)
            QVERIFY(log.has(QtCriticalMsg, "ERROR: Not now"));
    }

    void acceptCard_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("sec");
        QTest::addColumn<QString>("error");
        QTest::newRow("card inserted") << "insert" << 10 << "";
        QTest::newRow("card inserted, no time limit") << "insertLate" << 0 << "";
        // In milliseconds this is 2147483647 * 1000, far more than an int can hold. The wait must
        // still be pending when the card comes, which a product that overflowed could not promise.
        QTest::newRow("card inserted, longest time limit") << "insert" << std::numeric_limits<int>::max() << "";
        QTest::newRow("card already in mouth") << "mouth" << 10 << "";
        QTest::newRow("no card in time") << "" << 1 << "Timeout";
        QTest::newRow("acceptance refused") << "refuse" << 10 << "Not now";
    }

    void acceptCard()
    {
        QFETCH(QString, setup);
        QFETCH(int, sec);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(lane.ready());
        if (setup == "mouth") {
            QVERIFY(lane.prepared());
            QVERIFY(settled(lane.issuer->eject())->resolved);
            QVERIFY(lane.sensors(false, true));
            // The eject above was only preparation; after this, the recorded requests are those of
            // acceptCard.
            lane.sim->clearRequests();
        }
        if (setup == "refuse")
            lane.sim->refuseNext(Service::Dispenser, "/accept/enable", 9, "Not now");

        auto out = watch(lane.issuer->acceptCard(sec));
        if (setup.startsWith("insert")) {
            // The card may go in only once the simulator has acceptance switched on, so the enable
            // request has to arrive first.
            QTRY_VERIFY_WITH_TIMEOUT(lane.sim->acceptEnabled(), 10000);
            if (setup == "insertLate")
                QTest::qWait(1500); // longer than any time-out would be
            QVERIFY(!out->settled);
            QVERIFY(lane.sim->driverInsertsCard(issuedCardDocument("04BEEF02", 3)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 10000);
        QCOMPARE(out->resolved, error.isEmpty());
        QCOMPARE(out->value.error, error);
        // A refused enable ends the operation before any waiting, so that row need not have the
        // line.
        QVERIFY(log.has(QtInfoMsg, QStringLiteral("Waiting for card to be placed on Rfid : timeout=%1 sec").arg(sec))
                || setup == "refuse");
        if (setup == "mouth") {
            QCOMPARE(lane.sim->cardPlace(), Place::Mouth); // resolved without moving the card
            QCOMPARE(lane.sim->requests(Service::Dispenser, "/accept").size(), 0);
        }
        // Acceptance stays on after success, after a time-out and when the card was already in the
        // mouth. A caller that wants it off has to call disableAccept itself.
        QCOMPARE(lane.sim->acceptEnabled(), setup != "refuse"); // left on
    }

    void waitInserted()
    {
        IssuerLane lane(m_broker);
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(lane.ready());

        auto none = settled(lane.issuer->waitInserted(1));
        QVERIFY(!none->resolved);
        QCOMPARE(none->value.error, QStringLiteral("Timeout"));

        QVERIFY(settled(lane.issuer->enableAccept())->resolved);
        // Without a time limit, and with the longest one that seconds can say.
        auto out = watch(lane.issuer->waitInserted(0));
        // Both waits run at the same time and one inserted card has to settle both, so a second
        // call must not replace the first.
        auto longest = watch(lane.issuer->waitInserted(std::numeric_limits<int>::max()));
        QVERIFY(lane.sim->driverInsertsCard(issuedCardDocument("04BEEF03", 3)));
        QTRY_VERIFY_WITH_TIMEOUT(out->settled && longest->settled, 10000);
        for (const auto &wait : {out, longest}) {
            QVERIFY(wait->resolved);
            QVERIFY(wait->value.tag);
            QCOMPARE(wait->value.tag->uid(), QStringLiteral("04BEEF03"));
        }
    }

    void collectCard_data()
    {
        QTest::addColumn<QString>("refuse");
        QTest::addColumn<QString>("error");
        QTest::newRow("kept") << "" << "";
        // The first column names the method to refuse: "/dispose" is refused by the dispenser, any
        // other non-empty name by the reader.
        QTest::newRow("dispose refused") << "/dispose" << "Card jammed";
        // The card is in the box all the same: the collection stands.
        QTest::newRow("reader stays on") << "/disable" << "";
    }

    void collectCard()
    {
        QFETCH(QString, refuse);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(lane.ready());
        QMap<QString, QVariant> defaults{{"terminal/storageBoxCapacity", 250}};
        Config config(m_folder.filePath(QStringLiteral("gui-%1.conf").arg(QTest::currentDataTag())), defaults);
        // Both files carry the row's name, so a count saved by one row cannot become the starting
        // count of the next; the checks below expect exactly 0 or 1.
        StorageBox::setSettingsFile(m_folder.filePath(QStringLiteral("box-%1.ini").arg(QTest::currentDataTag())));
        StorageBox box(config);
        // The box counts through the signal, not through collectCard. It is connected before the
        // spy, so its count is already raised when the spy records the signal.
        connect(lane.issuer.get(), &CardIssuer::cardDisposed, &box, [&box](Tag::Ptr) { box.incrCount(); });
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        QVERIFY(settled(lane.issuer->enableAccept())->resolved);
        // Created before the card goes in, so that the insertion cannot slip past it.
        QSignalSpy inserted(lane.issuer.get(), &CardIssuer::cardInserted);
        QVERIFY(lane.sim->driverInsertsCard(issuedCardDocument("04BEEF04", 3)));
        QVERIFY(inserted.wait(10000));
        const Tag::Ptr card = lane.issuer->currCard();
        QVERIFY(card);
        if (refuse == "/dispose")
            lane.sim->refuseNext(Service::Dispenser, refuse, 3, "Card jammed");
        else if (!refuse.isEmpty())
            lane.sim->refuseNext(Service::Rfid, refuse, 0, "Busy");

        auto out = settled(lane.issuer->collectCard());
        QCOMPARE(out->resolved, error.isEmpty());
        QCOMPARE(out->value.error, error);
        QVERIFY(!out->value.tag);
        QVERIFY(log.has(QtInfoMsg, "Collecting card : uid=04BEEF04"));
        // A refused dispose leaves the card on the RF position and the box count at 0, so the
        // checks for a kept card do not apply.
        if (!error.isEmpty()) {
            QVERIFY(log.has(QtCriticalMsg, "ERROR: " + error));
            QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
            QCOMPARE(box.count(), 0);
            return;
        }
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 10000);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), card);
        QCOMPARE(box.count(), 1);
        QCOMPARE(lane.issuer->failCount(), 0);
        // A reader that will not switch off costs only a warning. In the remaining row the RF
        // field must really be off after the collection.
        if (refuse == "/disable")
            QVERIFY(log.has(QtWarningMsg, "WARN: RFID disable failed : Busy"));
        else
            QVERIFY(!lane.sim->rfOn());
    }
};

// Runs the tests with an event loop but without a GUI. Both Q_OBJECT classes are defined in this
// source file, which is why its moc output has to be included after them.
QTEST_GUILESS_MAIN(tst_CardIssuerMouth)
#include "tst_cardissuer_mouth.moc"
