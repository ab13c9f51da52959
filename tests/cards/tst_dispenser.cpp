/*
 * Tests how the dispenser proxy turns info, status and event messages into properties, change
 * signals and log lines, and how its commands become numbered requests whose replies settle a
 * Deferred. Where the exact message or its timing matters, a case publishes it raw on the lane's
 * topics instead of letting the simulator act. Many checks are about something not happening, so
 * marker() sends a final message and waits for it before they are made. A card that shows up on
 * the antenna without its insertion message follows rules of its own, covered by two cases.
 */
#include "CardMachineFixture.h"
#include "SignalRecorder.h"

using manager::Dispenser;
using Service = CardMachineSimulator::Service;

namespace {

// Against a lane that has just become ready, six values differ here. The seventh, active, is
// already true and so must cause no signal. Sending the same bytes again has to change nothing.
const QByteArray AllTrue = R"({"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":true,
    "cardInMouth":true,"cardInRfid":true,"cartridge":"low","cartridgePercent":7}})";

} // namespace

class TestDispenser : public QObject
{
    Q_OBJECT

private:
    BrokerFixture m_broker;

    // The 15 s are shorter than the proxy's default command timeout of 30 s. A command without a
    // reply therefore comes back unsettled, not as "Timeout", unless the case has shortened the
    // command timeout.
    static std::shared_ptr<Outcome<Dispenser::Result>> settle(const Deferred<Dispenser::Result> &d)
    {
        auto out = watch(d);
        static_cast<void>(QTest::qWaitFor([&] { return out->settled; }, 15000));
        return out;
    }

    // A message behind the ones under test: once it is seen, they have been handled.
    static bool marker(Lane &lane)
    {
        QSignalSpy disposed(lane.dispenser.get(), &Dispenser::cardDisposed);
        lane.publishRaw(lane.dispenserRoot + "/card/disposed", "{}");
        return disposed.wait(10000);
    }

private slots:
    void initTestCase() { QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError())); }

    void infoAndFirstStatus()
    {
        Lane lane(m_broker);
        // Created before ready() so that the signals of the very first info and status messages
        // are recorded as well.
        SignalRecorder rec(lane.dispenser.get());
        ProxyLog log;
        QVERIFY(lane.ready());
        QCOMPARE(lane.dispenser->model(), CardMachineSimulator::ModelIssue);
        QCOMPARE(lane.dispenser->manufacturer(), QStringLiteral("Lane Simulator"));
        QCOMPARE(lane.dispenser->firmware(), QStringLiteral("3.1"));
        QCOMPARE(lane.dispenser->software(), QStringLiteral("1.0.0"));
        QVERIFY(lane.dispenser->active());
        QCOMPARE(lane.dispenser->cartridge(), QStringLiteral("ok"));
        QCOMPARE(lane.dispenser->cartridgePercent(), 100);
        QVERIFY(!lane.dispenser->cardInMouth() && !lane.dispenser->cardInRfid());
        QCOMPARE(rec.count("modelChanged"), 1);
        // Only a value that differs from the proxy's starting value is signalled: active goes from
        // false to true once, while isJammed starts false, stays false and is silent.
        QCOMPARE(rec.count("activeChanged"), 1);
        QCOMPARE(rec.count("isJammedChanged"), 0);
        QCOMPARE(log.texts("[Dispenser]"), QStringList{"[Dispenser] Active changed : true"});

        // The model that decides the terminal's type.
        QSignalSpy model(lane.dispenser.get(), &Dispenser::modelChanged);
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(model.wait(10000));
        QCOMPARE(lane.dispenser->model(), QStringLiteral("ELG0909"));
        lane.publishRaw(lane.dispenserRoot + "/info", R"({"device":{"model":"X1"}})");
        QVERIFY(model.wait(10000));
        // The second info message has neither field. They are emptied, not kept from the first
        // message, so a changed machine can't show the old one's versions.
        QCOMPARE(lane.dispenser->firmware(), QString());
        QCOMPARE(lane.dispenser->software(), QString());
    }

    void statusHandling()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Starts after ready(), so the signals of the first status are not in the list.
        SignalRecorder rec(lane.dispenser.get());
        ProxyLog log;

        // Every sensor set: one signal each, in the order of the status.
        lane.publishRaw(lane.dispenserRoot + "/status", AllTrue);
        QVERIFY(marker(lane));
        // The order is part of the check. activeChanged is missing because the lane was active
        // already.
        QCOMPARE(rec.names(), (QByteArrayList{"isJammedChanged", "isDoorOpenChanged", "cardInMouthChanged",
                                              "cardInRfidChanged", "cartridgeChanged", "cartridgePercentChanged",
                                              "cardDisposed"}));
        // Of the six changes only the jam and the door are logged; the two card sensors and the
        // cartridge change without a line.
        QCOMPARE(log.texts(), (QStringList{"[Dispenser] Jammed changed : true", "[Dispenser] Door state changed : Open"}));
        for (const auto &line : log.lines())
            QCOMPARE(line.first, QtInfoMsg);
        QVERIFY(lane.dispenser->isJammed() && lane.dispenser->isDoorOpen() && lane.dispenser->cardInMouth()
                && lane.dispenser->cardInRfid());
        QCOMPARE(lane.dispenser->cartridge(), QStringLiteral("low"));
        QCOMPARE(lane.dispenser->cartridgePercent(), 7);

        // Repeated unchanged: nothing.
        rec.clear();
        log.clear();
        lane.publishRaw(lane.dispenserRoot + "/status", AllTrue);
        QVERIFY(marker(lane));
        // The one signal left is the marker's own.
        QCOMPARE(rec.names(), QByteArrayList{"cardDisposed"});
        QCOMPARE(log.texts(), QStringList());

        // Service down: only active changes, the sensors keep their values.
        rec.clear();
        // The message also says isJammed is false, but while the service is down the device part
        // is not applied: the jam, the card in the mouth and the 7 percent all stay.
        lane.publishRaw(lane.dispenserRoot + "/status", R"({"service":false,"device":{"isJammed":false}})");
        QVERIFY(marker(lane));
        QCOMPARE(rec.names(), (QByteArrayList{"activeChanged", "cardDisposed"}));
        QCOMPARE(log.texts(), QStringList{"[Dispenser] Active changed : false"});
        QVERIFY(lane.dispenser->isJammed() && lane.dispenser->cardInMouth());
        QCOMPARE(lane.dispenser->cartridgePercent(), 7);

        // Absent and mistyped values read as false, empty and 0.
        rec.clear();
        log.clear();
        // "yes" and 1 are not booleans and read as false, 5 is not a string and reads as empty,
        // and the absent door and percentage become false and 0. cardInRfid is valid and
        // unchanged, so it is missing from the signals below.
        lane.publishRaw(lane.dispenserRoot + "/status",
                        R"({"service":true,"device":{"active":true,"isJammed":"yes","cardInMouth":1,
                            "cardInRfid":true,"cartridge":5}})");
        QVERIFY(marker(lane));
        QCOMPARE(rec.names(), (QByteArrayList{"activeChanged", "isJammedChanged", "isDoorOpenChanged",
                                              "cardInMouthChanged", "cartridgeChanged", "cartridgePercentChanged",
                                              "cardDisposed"}));
        QCOMPARE(log.texts(), (QStringList{"[Dispenser] Active changed : true", "[Dispenser] Jammed changed : false",
                                           "[Dispenser] Door state changed : Closed"}));
        QCOMPARE(lane.dispenser->cartridge(), QString());
        QCOMPARE(lane.dispenser->cartridgePercent(), 0);
        QVERIFY(lane.dispenser->cardInRfid());

        // A percentage that is not a whole number reads 0.
        lane.publishRaw(lane.dispenserRoot + "/status",
                        R"({"service":true,"device":{"active":true,"cardInRfid":true,"cartridgePercent":40}})");
        QTRY_COMPARE_WITH_TIMEOUT(lane.dispenser->cartridgePercent(), 40, 10000);
        // The 40 before it is needed: the percentage stood at 0, so without it the fall to 0 could
        // not be seen. 40.5 is neither rounded nor cut to 40.
        lane.publishRaw(lane.dispenserRoot + "/status",
                        R"({"service":true,"device":{"active":true,"cardInRfid":true,"cartridgePercent":40.5}})");
        QTRY_COMPARE_WITH_TIMEOUT(lane.dispenser->cartridgePercent(), 0, 10000);
    }

    void machineSensors()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        ProxyLog log;
        QSignalSpy jammed(lane.dispenser.get(), &Dispenser::isJammedChanged);
        QSignalSpy door(lane.dispenser.get(), &Dispenser::isDoorOpenChanged);
        QSignalSpy cartridge(lane.dispenser.get(), &Dispenser::cartridgeChanged);
        QSignalSpy percent(lane.dispenser.get(), &Dispenser::cartridgePercentChanged);
        QSignalSpy active(lane.dispenser.get(), &Dispenser::activeChanged);

        // Each wait() below ends with the next signal after its call, so every switch is seen by
        // the proxy before the next one is made.
        lane.sim->setJammed(true);
        QVERIFY(jammed.wait(10000));
        lane.sim->setJammed(false);
        QVERIFY(jammed.wait(10000));
        lane.sim->setDoorOpen(true);
        QVERIFY(door.wait(10000));
        QVERIFY(lane.dispenser->isDoorOpen());
        lane.sim->setDoorOpen(false);
        QVERIFY(door.wait(10000));
        // No card out of 250 reads as "empty" with 0 percent.
        lane.sim->setCartridge(0, 250);
        QVERIFY(cartridge.wait(10000));
        QCOMPARE(lane.dispenser->cartridge(), QStringLiteral("empty"));
        QCOMPARE(lane.dispenser->cartridgePercent(), 0);
        lane.sim->setCartridge(20, 250);
        QVERIFY(cartridge.wait(10000));
        QCOMPARE(lane.dispenser->cartridge(), QStringLiteral("low"));
        // 20 cards out of 250 are 20 * 100 / 250 = 8 percent.
        QCOMPARE(lane.dispenser->cartridgePercent(), 8);
        // From 100 to 0 and from 0 to 8: two changes.
        QCOMPARE(percent.count(), 2);
        lane.sim->setServiceUp(Service::Dispenser, false);
        QVERIFY(active.wait(10000));
        QVERIFY(!lane.dispenser->active());
        lane.sim->setServiceUp(Service::Dispenser, true);
        QVERIFY(active.wait(10000));
        QVERIFY(lane.dispenser->active());

        // The two cartridge changes leave no line, so only jam, door and active appear here.
        QCOMPARE(log.texts(), (QStringList{"[Dispenser] Jammed changed : true", "[Dispenser] Jammed changed : false",
                                           "[Dispenser] Door state changed : Open",
                                           "[Dispenser] Door state changed : Closed",
                                           "[Dispenser] Active changed : false", "[Dispenser] Active changed : true"}));
    }

    void cardEvents()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy inserted(lane.dispenser.get(), &Dispenser::cardInserted);
        QSignalSpy removed(lane.dispenser.get(), &Dispenser::cardRemoved);
        QSignalSpy disposed(lane.dispenser.get(), &Dispenser::cardDisposed);
        ProxyLog log;

        // Empty payloads and payloads cut at a zero byte still count.
        lane.publishRaw(lane.dispenserRoot + "/card/inserted", QByteArray());
        QVERIFY(inserted.wait(10000));
        // The length of 10 is given because the text holds a zero byte: 2 for the braces, 1 for
        // the zero, 7 for the rest. Without it the array would end after the braces.
        lane.publishRaw(lane.dispenserRoot + "/card/removed", QByteArray("{}\0garbage", 10));
        QVERIFY(removed.wait(10000));
        // Cut at its zero byte, this payload is empty and counts like one.
        lane.publishRaw(lane.dispenserRoot + "/card/disposed", QByteArray("\0", 1));
        QVERIFY(disposed.wait(10000));

        // What does not parse is logged and dropped.
        lane.publishRaw(lane.dispenserRoot + "/card/inserted", "no json");
        lane.publishRaw(lane.dispenserRoot + "/status", "{\"service\":");
        // Another service's topics are not ours.
        lane.publishRaw(lane.rfidRoot + "/card/removed", "{}");
        // A valid message sent last: once its signal arrives, the three before it have been
        // handled and the counts are final.
        lane.publishRaw(lane.dispenserRoot + "/card/disposed", "{}");
        QVERIFY(disposed.wait(10000));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(removed.count(), 1);
        // The status that was cut off changes nothing, so the proxy stays active.
        QVERIFY(lane.dispenser->active());
        // The payload is quoted in the line as it was received. The message on the reader's topic
        // leaves no line at all.
        QCOMPARE(log.texts(),
                 (QStringList{"[Dispenser] ERROR: Failed to parse JSON message (topic=" + lane.dispenserRoot
                                  + "/card/inserted) :no json )",
                              "[Dispenser] ERROR: Failed to parse JSON message (topic=" + lane.dispenserRoot
                                  + "/status) :{\"service\": )"}));
        for (const auto &line : log.lines())
            QCOMPARE(line.first, QtCriticalMsg);
    }

    void commandsMoveTheCard()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());

        auto issued = settle(lane.dispenser->issue());
        QVERIFY(issued->resolved);
        QCOMPARE(issued->value.code, 0);
        QCOMPARE(issued->value.description, QString());
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid(), 10000);
        // One card of the full 100 has gone.
        QCOMPARE(lane.dispenser->cartridgePercent(), 99);

        // The sensor follows the reply: the mouth is still empty when eject resolves.
        bool mouthAtReply = true;
        // Created before the eject, so the sensor change can't slip past between the reply and the
        // wait.
        QSignalSpy mouth(lane.dispenser.get(), &Dispenser::cardInMouthChanged);
        auto ejected = watch(lane.dispenser->eject().done(
            [&](Dispenser::Result) { mouthAtReply = lane.dispenser->cardInMouth(); }));
        QVERIFY(mouth.wait(10000));
        QVERIFY(ejected->resolved);
        QVERIFY(!mouthAtReply);
        // Both sensors come in one status message, which has been handled in full when wait()
        // returns, so neither needs polling.
        QVERIFY(lane.dispenser->cardInMouth() && !lane.dispenser->cardInRfid());

        QVERIFY(settle(lane.dispenser->accept())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid() && !lane.dispenser->cardInMouth(), 10000);

        QSignalSpy disposed(lane.dispenser.get(), &Dispenser::cardDisposed);
        QVERIFY(settle(lane.dispenser->dispose())->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 10000);
        QVERIFY(!lane.dispenser->cardInRfid());
        QCOMPARE(lane.sim->boxCards().size(), 1);

        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);
        // Collect works on a card in the mouth, whereas the dispose above needed it at the RF
        // position. Both raise cardDisposed.
        QVERIFY(settle(lane.dispenser->collect())->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 2, 10000);
        QCOMPARE(lane.sim->boxCards().size(), 2);

        QVERIFY(settle(lane.dispenser->enableAccept())->resolved);
        QVERIFY(lane.sim->acceptEnabled());
        QVERIFY(settle(lane.dispenser->disableAccept())->resolved);
        QVERIFY(!lane.sim->acceptEnabled());

        // Requests: an empty object each, ids counted by this proxy from 1.
        QStringList seen;
        for (const auto &r : lane.sim->requests()) {
            // LED requests would disturb the list; the ids of the others run from 1 to 9 without a
            // gap once they are left out.
            if (r.method == "/led/set")
                continue;
            QCOMPARE(r.service, Service::Dispenser);
            QCOMPARE(r.payload, QByteArray("{}"));
            seen << r.method + "#" + r.id;
        }
        QCOMPARE(seen, (QStringList{"/issue#1", "/eject#2", "/accept#3", "/dispose#4", "/issue#5", "/eject#6",
                                    "/collect#7", "/accept/enable#8", "/accept/disable#9"}));
    }

    // A card on the antenna whose insertion message was lost counts as
    // inserted after a short wait, while cards are accepted; one card is
    // never counted twice, and the wait ends with the card, the acceptance
    // or the proxy.
    void insertionWithoutMessage_data()
    {
        // The words are carried out in turn: "status" puts a card on the antenna, "gone" takes it
        // off, "message" is the machine's insertion event, "off" ends acceptance, "over" waits
        // until no insertion is awaited.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("insertions");
        QTest::addColumn<bool>("assumed"); // taken as inserted without the message

        const auto row = [](const char *name, const QStringList &steps, int insertions, bool assumed) {
            QTest::newRow(name) << steps << insertions << assumed;
        };
        row("message only", {"message", "over"}, 1, false);
        row("status only", {"status", "over"}, 1, true);
        // The message arrives while the proxy is waiting and ends the wait: one insertion and no
        // warning.
        row("status, then message within the wait", {"status", "message", "over"}, 1, false);
        row("message, then status", {"message", "status", "over"}, 1, false);
        // The card has been counted when its message finally arrives, so the message is logged and
        // ignored and the count stays 1. The closing "marker" also selects the check for that log
        // line.
        row("status, message after the wait", {"status", "over", "message", "marker"}, 1, true);
        row("acceptance off", {"off", "status", "over"}, 0, false);
        row("acceptance turned off during the wait", {"status", "off", "over"}, 0, false);
        row("card gone during the wait", {"status", "gone", "over"}, 0, false);
        // The first card's wait ends when it disappears; the second status starts a new one, which
        // runs out. The result is one insertion, not two.
        row("card gone, the next one without message", {"status", "gone", "status", "over"}, 1, true);
        row("proxy deleted during the wait", {"status", "delete", "over"}, 0, false);
    }

    void insertionWithoutMessage()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, insertions);
        QFETCH(bool, assumed);

        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Where the proxy is deleted, a second one of the same machine with
        // acceptance on tells by its own insertion that the wait is over.
        std::unique_ptr<Dispenser> witness;
        if (steps.contains("delete"))
            witness = std::make_unique<Dispenser>(lane.client, lane.dispenserRoot);
        // The second pointer is null in all rows but the one with "delete".
        for (Dispenser *d : {lane.dispenser.get(), witness.get()}) {
            if (!d)
                continue;
            // Long enough for a step and its marker to get through while the wait is still
            // running. Too short a value would let the wait run out before "message", "gone" or
            // "off" takes effect.
            d->setInsertionWait(1500);
            QVERIFY(settle(d->enableAccept())->resolved);
            QVERIFY(d->acceptEnabled());
        }
        int count = 0;
        // A plain counter can still be read after the "delete" step has destroyed the proxy. The
        // witness is not connected to it.
        QObject::connect(lane.dispenser.get(), &Dispenser::cardInserted, [&count] { ++count; });
        ProxyLog log;

        // Apart from cardInRfid the values match those of a lane that is ready, so the card's
        // presence is all that changes.
        const auto status = [&lane](bool onAntenna) {
            lane.publishRaw(lane.dispenserRoot + "/status",
                            QByteArray(R"({"service":true,"device":{"active":true,"cartridge":"ok",)"
                                       R"("cartridgePercent":100,"cardInRfid":)")
                                + (onAntenna ? "true" : "false") + "}}");
        };
        // Every raw message is followed by a marker, so a step begins only when the proxy has
        // handled the one before it.
        for (const QString &step : steps) {
            if (step == "status") {
                status(true);
                QVERIFY(marker(lane));
            } else if (step == "gone") {
                status(false);
                QVERIFY(marker(lane));
            } else if (step == "message") {
                lane.publishRaw(lane.dispenserRoot + "/card/inserted", "{}");
                QVERIFY(marker(lane));
            } else if (step == "marker") {
                QVERIFY(marker(lane));
            } else if (step == "off") {
                QVERIFY(settle(lane.dispenser->disableAccept())->resolved);
                QVERIFY(!lane.dispenser->acceptEnabled());
            } else if (step == "delete") {
                // Without a running wait, deleting the proxy would prove nothing.
                QVERIFY(lane.dispenser->insertionAwaited());
                // From here on lane.dispenser is null. Of the steps, only "over" checks for that,
                // so in a row nothing else may follow "delete".
                lane.dispenser.reset();
            } else if (step == "over") {
                // A living proxy can be asked. For a deleted one, the witness's warning shows that
                // a wait of the same length, begun by the same status, has run out.
                if (lane.dispenser)
                    QTRY_VERIFY_WITH_TIMEOUT(!lane.dispenser->insertionAwaited(), 10000);
                else
                    QTRY_VERIFY_WITH_TIMEOUT(log.texts().contains("[Dispenser] WARN: Card on the antenna without "
                                                                  "insertion message. Taking it as inserted."),
                                             10000);
            }
        }
        QCOMPARE(count, insertions);
        // One warning for an assumed insertion and one from the witness, if there is one. The
        // "delete" row expects 0 + 1 = 1: the deleted proxy must not add its own.
        QCOMPARE(log.texts().count(
                     "[Dispenser] WARN: Card on the antenna without insertion message. Taking it as inserted."),
                 int(assumed) + int(bool(witness)));
        if (steps.endsWith("marker"))
            QVERIFY(log.texts().contains(
                "[Dispenser] WARN: Card insertion message after the card was taken as inserted. Ignoring."));
    }

    // The cards our own commands bring onto the antenna are not insertions,
    // whichever of the reply and the status comes first; a card the driver
    // inserts, with the machine's own message, counts once.
    void ownMovesAreNotInsertions()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        lane.dispenser->setInsertionWait(500);
        // Acceptance stays on for the whole case; with it off, no card would be taken as inserted
        // and the checks below would mean little.
        QVERIFY(settle(lane.dispenser->enableAccept())->resolved);
        QSignalSpy inserted(lane.dispenser.get(), &Dispenser::cardInserted);

        QVERIFY(lane.sim->driverInsertsCard(jsonObject(R"({"uid":"04AA00000000A1","type":4})")));
        // The only insertion of this case; the count at the end must still be 1.
        QVERIFY(inserted.wait(10000));
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);
        // Reply first (the machine's order), then status.
        QVERIFY(settle(lane.dispenser->accept())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid(), 10000);
        // A card has reached the antenna with acceptance on and no insertion message, yet no wait
        // runs, because the proxy's own accept() brought it there.
        QVERIFY(!lane.dispenser->insertionAwaited());
        QVERIFY(settle(lane.dispenser->dispose())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(!lane.dispenser->cardInRfid(), 10000);

        // Status first, while the command is still on its way: no wait begins.
        lane.sim->leaveNextUnanswered(Service::Dispenser, "/issue");
        auto issued = watch(lane.dispenser->issue());
        // The command has to be pending when the status arrives, and the id of the recorded
        // request is needed to address the reply.
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->requests(Service::Dispenser, "/issue").size(), 1, 10000);
        lane.publishRaw(lane.dispenserRoot + "/status",
                        R"({"service":true,"device":{"active":true,"cardInRfid":true,"cartridge":"ok"}})");
        QVERIFY(marker(lane));
        QVERIFY(!lane.dispenser->insertionAwaited());
        // A reply is matched to its command by the topic: root, command, "/response/" and the
        // request's id.
        lane.publishRaw(lane.dispenserRoot + "/issue/response/" + lane.sim->requests(Service::Dispenser, "/issue").last().id,
                        R"({"completed":true})");
        QTRY_VERIFY_WITH_TIMEOUT(issued->resolved, 10000);
        QVERIFY(marker(lane));
        QCOMPARE(inserted.count(), 1);
    }

    void commandFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");

        // Code 1 stands for a missing card at either place; only the description tells which one.
        QTest::newRow("eject without a card") << "" << "/eject" << 1 << "No card in RF position";
        QTest::newRow("accept without a card") << "" << "/accept" << 1 << "No card in mouth";
        QTest::newRow("dispose without a card") << "" << "/dispose" << 1 << "No card in RF position";
        QTest::newRow("issue with the door open") << "door" << "/issue" << 4 << "Cartridge door open";
        QTest::newRow("issue jammed") << "jam" << "/issue" << 3 << "Card jammed";
        QTest::newRow("issue from an empty cartridge") << "empty" << "/issue" << 2 << "Cartridge empty";
        // The card comes from an earlier issue, so this is the second one in the row's case.
        QTest::newRow("issue over a card") << "card" << "/issue" << 14 << "Card already in RF position";
        // There is no card in the machine either, but the prepared refusal comes first: code 5,
        // not 1.
        QTest::newRow("refused with a code") << "refuse" << "/eject" << 5 << "Shutter blocked";
    }
    void commandFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, command);
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // A row with an empty setup matches no branch and leaves the machine as it started.
        if (setup == "door")
            lane.sim->setDoorOpen(true);
        else if (setup == "jam")
            lane.sim->setJammed(true);
        else if (setup == "empty")
            lane.sim->setCartridge(0);
        else if (setup == "card")
            QVERIFY(settle(lane.dispenser->issue())->resolved);
        else if (setup == "refuse")
            lane.sim->refuseNext(Service::Dispenser, "/eject", 5, "Shutter blocked");

        // Maps the row's command to the proxy call. A command that is not listed yields an empty
        // std::function, and calling that throws, so a new row may need a new entry here.
        const QMap<QString, std::function<Deferred<Dispenser::Result>()>> commands{
            {"/eject", [&] { return lane.dispenser->eject(); }},
            {"/accept", [&] { return lane.dispenser->accept(); }},
            {"/dispose", [&] { return lane.dispenser->dispose(); }},
            {"/issue", [&] { return lane.dispenser->issue(); }},
        };
        auto out = settle(commands.value(command)());
        QVERIFY(out->settled);
        QVERIFY(!out->resolved);
        QTEST(out->value.code, "code");
        QTEST(out->value.description, "description");
    }

    void replyReading_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");

        QTest::newRow("completed") << QByteArray(R"({"completed":true,"extra":1})") << true << 0 << "";
        QTest::newRow("code and text") << QByteArray(R"({"completed":false,"error":{"code":5,"description":"Stuck"}})")
                                       << false << 5 << "Stuck";
        QTest::newRow("no error") << QByteArray(R"({"completed":false})") << false << 0 << "";
        // Without "completed" the reply counts as failed, and its code is still read.
        QTest::newRow("completed absent") << QByteArray(R"({"error":{"code":14}})") << false << 14 << "";
        // 5.5 is not a whole number and gives code 0, not 5; the text "5" in the next row is not
        // converted either.
        QTest::newRow("code not integral") << QByteArray(R"({"completed":false,"error":{"code":5.5}})") << false << 0
                                           << "";
        QTest::newRow("code as text") << QByteArray(R"({"completed":false,"error":{"code":"5"}})") << false << 0 << "";
        // An empty payload reads like an object without fields: failed, with code 0. The two rows
        // after it are no JSON objects and get the proxy's own code -1.
        QTest::newRow("empty payload") << QByteArray() << false << 0 << "";
        QTest::newRow("array") << QByteArray("[]") << false << -1 << "Invalid response";
        QTest::newRow("not JSON") << QByteArray("{oops") << false << -1 << "Invalid response";
    }
    void replyReading()
    {
        QFETCH(QByteArray, reply);
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // With the simulator silent, the raw reply is the only one the command can receive.
        lane.sim->leaveNextUnanswered(Service::Dispenser, "/collect");
        auto out = watch(lane.dispenser->collect());
        // The reply needs the request's id, which is known once the simulator has recorded the
        // request.
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->requests(Service::Dispenser, "/collect").size(), 1, 10000);
        lane.publishRaw(lane.dispenserRoot + "/collect/response/" + lane.sim->requests(Service::Dispenser, "/collect")[0].id,
                        reply);
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 10000);
        QTEST(out->resolved, "resolved");
        QTEST(out->value.code, "code");
        QTEST(out->value.description, "description");
    }

    void commandTimeout()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QCOMPARE(lane.dispenser->commandTimeout(), 30000);
        lane.dispenser->setCommandTimeout(400);
        lane.sim->leaveNextUnanswered(Service::Dispenser, "/issue");
        QElapsedTimer timer;
        timer.start();
        auto out = settle(lane.dispenser->issue());
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.code, -1);
        QCOMPARE(out->value.description, QStringLiteral("Timeout"));
        // Slightly less than the 400 that were set, as a timer may fire a little early.
        QVERIFY(timer.elapsed() >= 360);
        // The next one is answered.
        QVERIFY(settle(lane.dispenser->issue())->resolved);
    }

    void waitCollect()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);

        // Not taken in time.
        QElapsedTimer timer;
        timer.start();
        // The limit is in seconds: 1 here means at least about 900 ms below. The wait moves
        // nothing, so the same card is still in the mouth for the next one.
        auto late = settle(lane.dispenser->waitCollect(1));
        QVERIFY(!late->resolved);
        QCOMPARE(late->value.code, -1);
        QCOMPARE(late->value.description, QStringLiteral("Timeout"));
        QVERIFY(timer.elapsed() >= 900);

        // Taken: the wait ends, and the proxy still reports the removal.
        QSignalSpy removed(lane.dispenser.get(), &Dispenser::cardRemoved);
        auto taken = watch(lane.dispenser->waitCollect(10));
        // The predicate acts as well as asks: the first true means the card has been taken, and
        // the polling stops there, so it is not taken twice.
        QVERIFY(QTest::qWaitFor([&] { return lane.sim->driverTakesCard(); }, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(taken->settled, 10000);
        QVERIFY(taken->resolved);
        QCOMPARE(taken->value.code, 0);
        QCOMPARE(taken->value.description, QString());
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!lane.dispenser->cardInMouth(), 10000);

        // The next card taken is still reported: the wait left the proxy's subscription alone.
        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);
        QVERIFY(lane.sim->driverTakesCard());
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 2, 10000);

        // Taken while its removal message was lost (a broker restart): the
        // status published again shows the mouth empty, which ends the wait.
        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);
        auto unseen = watch(lane.dispenser->waitCollect(10));
        // Only the proxy is told that the mouth is empty; in the simulator the card is still
        // there.
        lane.publishRaw(lane.dispenserRoot + "/status",
                        R"({"device":{"active":true,"cardInMouth":false,"cardInRfid":false,"cartridge":"ok",)"
                        R"("isCartridgeDoorOpen":false,"isJammed":false},"service":true})");
        // Shorter than the wait's own limit of 10 seconds, so an end by timeout can't be mistaken
        // for success.
        QTRY_VERIFY_WITH_TIMEOUT(unseen->settled, 5000);
        QVERIFY(unseen->resolved);
        QCOMPARE(unseen->value.code, 0);
        // The status ends the wait, but it is no removal message, so cardRemoved is not raised.
        QCOMPARE(removed.count(), 2);
        // The simulator's card can therefore still be taken, and its real message makes the count
        // 3.
        QVERIFY(lane.sim->driverTakesCard());
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 3, 10000);

        // Without limit: 0 seconds.
        auto unlimited = watch(lane.dispenser->waitCollect(0));
        QTest::qWait(200);
        QVERIFY(!unlimited->settled);
        lane.publishRaw(lane.dispenserRoot + "/card/removed", "{}");
        QTRY_VERIFY_WITH_TIMEOUT(unlimited->resolved, 10000);
    }

    void setLEDs()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // The lane's start may have recorded LED requests; they are counted so that mid() can
        // leave them out.
        const int before = lane.sim->requests(Service::Dispenser, "/led/set").size();
        QVERIFY(lane.dispenser->setLEDs(Dispenser::LedRed));
        QVERIFY(lane.dispenser->setLEDs(Dispenser::LedRed | Dispenser::LedGreen));
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->requests(Service::Dispenser, "/led/set").size(), before + 2, 10000);
        const auto leds = lane.sim->requests(Service::Dispenser, "/led/set").mid(before);
        // Each request carries the state of both LEDs, so one that is not named in the flags is
        // switched off explicitly.
        QCOMPARE(leds[0].params, jsonObject(R"({"red":true,"green":false})"));
        QCOMPARE(leds[1].params, jsonObject(R"({"red":true,"green":true})"));
        QVERIFY(leds[0].payload.contains('\n')); // indented
    }

    void notConnectedWhileBrokerIsDown()
    {
        // Stopping the shared broker would break the other cases, so this one brings its own.
        BrokerFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
        Lane lane(broker);
        QVERIFY(lane.ready());
        broker.stop();
        // Commands fail at once only when the client has noticed the loss, so the case waits for
        // that first.
        QTRY_VERIFY_WITH_TIMEOUT(!lane.client.isConnected(), 10000);

        auto down = watch(lane.dispenser->issue());
        // Settled on return, with no command timeout to sit through.
        QVERIFY(down->settled && !down->resolved);
        QCOMPARE(down->value.code, -1);
        QCOMPARE(down->value.description, QStringLiteral("Not connected"));
        auto wait = watch(lane.dispenser->waitCollect(5));
        QVERIFY(wait->settled && !wait->resolved);
        QCOMPARE(wait->value.code, -1);
        QCOMPARE(wait->value.description, QStringLiteral("Not connected"));
        // setLEDs() has no Deferred; its return value is the only sign that nothing was sent.
        QVERIFY(!lane.dispenser->setLEDs(0));

        QVERIFY(broker.start());
        QVERIFY(lane.synced());
        auto again = settle(lane.dispenser->issue());
        QVERIFY(again->resolved);
        // The command that failed while the broker was down used up id 1 although it did not reach
        // the machine, so this one carries 2.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/issue").last().id, QStringLiteral("2"));
    }
};

// Runs on QCoreApplication: the event loop that waits and signal spies depend on, without needing
// a display.
QTEST_GUILESS_MAIN(TestDispenser)
#include "tst_dispenser.moc"
