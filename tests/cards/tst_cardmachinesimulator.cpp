/*
 * Checks a simulated card machine through the two proxies a terminal uses, one for the dispenser
 * and one for the reader. Commands travel over a broker and their replies settle a Deferred, while
 * status and event messages arrive on their own; that is why the simulator's card place is
 * compared right after a reply, but the proxies' values are polled. Two cases follow a card
 * through a whole entry and exit, the others cover refusals, jams, reader faults, the request
 * record and a broker restart.
 */
#include "CardMachineFixture.h"
#include "VEXAv1Card.h"

#include <QJsonArray>

using manager::Dispenser;
using manager::RFID;
using Service = CardMachineSimulator::Service;
using Place = CardMachineSimulator::Place;

namespace {

// A card used twice: its counter of 2 equals the counter of its last log entry. With two entries
// that differ, exitLane() can tell which one a read limited to one record returns.
const char *const ReturnedDoc = R"({"uid":"04BEEF01","type":4,"template":"VEXAv1","data":{
    "info":{"version":0,"customsId":7,"status":"active"},"usageCounter":2,
    "usageLog":[{"timestamp":"2024-03-05T14:07:09","type":"entry","usageCounter":1,"deviceId":"D1","locationId":"L1"},
                {"timestamp":"2024-03-06T10:00:00","type":"entry","usageCounter":2,"deviceId":"D1","locationId":"L1"}]}})";

template<class R>
std::shared_ptr<Outcome<R>> settle(const Deferred<R> &d)
{
    auto out = watch(d);
    static_cast<void>(QTest::qWaitFor([&] { return out->settled; }, 15000));
    return out;
}

} // namespace

// The machine as the terminal's two proxies see it: where the card is decides
// what each service reports.
class TestCardMachineSimulator : public QObject
{
    Q_OBJECT

private:
    BrokerFixture m_broker;

private slots:
    void initTestCase()
    {
        // The spies on cardFound and cardRemoved read their argument back as Tag::Ptr, which
        // requires a registered type.
        qRegisterMetaType<Tag::Ptr>();
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void entryLane()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Ten cards out of ten, so that one issue leaves the count of 9 checked below.
        lane.sim->setCartridge(10, 10);
        QCOMPARE(lane.sim->cardPlace(), Place::Cartridge);

        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        QCOMPARE(lane.sim->cartridgeCount(), 9);
        // The simulator has moved the card by the time the reply is in; the proxy learns of it
        // from a status message, hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid(), 10000);
        QCOMPARE(lane.rfid->state(), RFID::Idle); // the field is off: the reader sees nothing
        const QString uid = lane.sim->card().uid();
        QVERIFY(!uid.isEmpty());

        // The field on: the reply comes while searching, the card right after it.
        RFID::State atReply = RFID::Init;
        // Has to exist before the field is switched on, because the card is found right after the
        // reply and a spy misses earlier signals.
        QSignalSpy found(lane.rfid.get(), &RFID::cardFound);
        // The handler captures the state at the moment of the reply. Since atReply starts as Init,
        // a handler that did not run would fail the comparison with Searching.
        QVERIFY(settle(lane.rfid->enable(false).done([&](RFID::Result) { atReply = lane.rfid->state(); }))->resolved);
        QCOMPARE(atReply, RFID::Searching);
        QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 10000);
        QCOMPARE(found.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
        QCOMPARE(found.at(0).at(0).value<Tag::Ptr>()->type(), Tag::MifareClassic1K);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);

        // The issued card is blank and the reader refuses to write to a blank card, so the
        // template has to be created first.
        QVERIFY(settle(lane.rfid->createCard(VEXAv1Card::Name))->resolved);
        // This object gets no uid, and the write still resolves; readerRefusals() shows that the
        // uid of another card is refused.
        auto card = QSharedPointer<VEXAv1Card>::create();
        card->setCustomsId(12);
        card->setStatus("active");
        card->addUsageLog("entry", "DEV-9", "LOC-3");
        card->incrUsageCounter(1);
        QVERIFY(settle(lane.rfid->writeCard(card))->resolved);
        // With the field off, ejecting the card causes no cardRemoved from the reader. exitLane()
        // leaves it on and gets one.
        QVERIFY(settle(lane.rfid->disable())->resolved);
        QCOMPARE(lane.rfid->state(), RFID::Idle);

        // Presented and taken.
        QSignalSpy rfidRemoved(lane.rfid.get(), &RFID::cardRemoved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInMouth(), 10000);
        QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
        QSignalSpy taken(lane.dispenser.get(), &Dispenser::cardRemoved);
        QVERIFY(lane.sim->driverTakesCard());
        QVERIFY(taken.wait(10000));
        QVERIFY(!lane.dispenser->cardInMouth());
        QCOMPARE(lane.sim->cardPlace(), Place::Taken);
        // The mouth is empty now, so a second take has to fail.
        QVERIFY(!lane.sim->driverTakesCard());
        QCOMPARE(rfidRemoved.count(), 0); // the reader was off

        // What the card carries away.
        const QJsonObject doc = lane.sim->card().document();
        QCOMPARE(doc.value("uid").toString(), uid);
        QCOMPARE(doc.value("template").toString(), QStringLiteral("VEXAv1"));
        const QJsonObject data = doc.value("data").toObject();
        // The info object is compared as a whole; version 0 was not set by this case but comes
        // with a new card.
        QCOMPARE(data.value("info").toObject(), jsonObject(R"({"version":0,"customsId":12,"status":"active"})"));
        QCOMPARE(data.value("usageCounter").toInt(), 1);
        const QJsonArray log = data.value("usageLog").toArray();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].toObject().value("deviceId").toString(), QStringLiteral("DEV-9"));
    }

    void exitLane()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(!lane.sim->driverInsertsCard(jsonObject(ReturnedDoc))); // not accepting yet
        QVERIFY(settle(lane.dispenser->enableAccept())->resolved);

        QSignalSpy inserted(lane.dispenser.get(), &Dispenser::cardInserted);
        QVERIFY(lane.sim->driverInsertsCard(jsonObject(ReturnedDoc)));
        QVERIFY(inserted.wait(10000));
        // Checked without polling: were the event to overtake the status, this line would fail.
        QVERIFY(lane.dispenser->cardInRfid()); // the status came before the event
        QVERIFY(!lane.sim->driverInsertsCard(jsonObject(ReturnedDoc))); // transport busy

        QVERIFY(settle(lane.rfid->enable(false))->resolved);
        // enable() resolves while the reader is still searching, so the uid can be compared only
        // after this wait.
        auto found = settle(lane.rfid->waitCardFound(5000));
        QVERIFY(found->resolved);
        QCOMPARE(found->value.tag->uid(), QStringLiteral("04BEEF01"));

        // Read with one usage record: the last one only.
        auto read = settle(lane.rfid->readCard("auto", 1));
        QVERIFY(read->resolved);
        auto card = read->value.tag.dynamicCast<VEXAv1Card>();
        QVERIFY(card);
        QCOMPARE(card->usageCounter(), 2);
        QCOMPARE(card->usageLogs().size(), 1);
        // Two entries are stored, with counters 1 and 2; a limit of one has to return the entry
        // with 2.
        QCOMPARE(card->lastUsage()->usageCounter, 2);

        // Written back: the new record joins the card's log.
        card->incrUsageCounter(1);
        VEXAv1Card::_Usage exit;
        exit.type = "exit";
        exit.deviceId = "D2";
        exit.locationId = "L2";
        exit.timestamp = QDateTime(QDate(2024, 3, 7), QTime(9, 0));
        exit.usageCounter = card->usageCounter();
        card->addUsageLog(exit);
        QVERIFY(settle(lane.rfid->writeCard(card))->resolved);
        const QJsonArray log = lane.sim->card().data().value("usageLog").toArray();
        // The object held one old record and the new one, yet the card now has 2 + 1 = 3: a write
        // appends to the stored log and does not replace it with the shorter list that was read.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log[2].toObject().value("type").toString(), QStringLiteral("exit"));
        QCOMPARE(lane.sim->card().data().value("usageCounter").toInt(), 3);

        // Handed back with the field still on: the reader loses the card.
        QSignalSpy rfidRemoved(lane.rfid.get(), &RFID::cardRemoved);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(rfidRemoved.count(), 1, 10000);
        QCOMPARE(rfidRemoved.at(0).at(0).value<Tag::Ptr>()->uid(), QStringLiteral("04BEEF01"));
        // The field stays on, so losing the card takes the reader back to searching, not to idle.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Searching, 10000);

        // Taken back in and kept.
        QVERIFY(settle(lane.dispenser->accept())->resolved);
        // No new enable is needed: the retracted card is found again by the field that is still
        // on.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        QSignalSpy disposed(lane.dispenser.get(), &Dispenser::cardDisposed);
        QVERIFY(settle(lane.dispenser->dispose())->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 10000);
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
        QCOMPARE(lane.sim->boxCards().size(), 1);
        QCOMPARE(lane.sim->boxCards().at(0).uid(), QStringLiteral("04BEEF01"));
        // Waiting for the reader to lose the disposed card matters: otherwise the CardFound
        // checked after the next insertion could still be the old card's.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Searching, 10000);

        // A blank card is read as a document of no template.
        QVERIFY(lane.sim->driverInsertsCard(jsonObject(R"({"uid":"04FF","type":1})")));
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        auto blank = settle(lane.rfid->readCard("auto", 1));
        QVERIFY(blank->resolved);
        // The read resolves with a null tag, so code that uses the result has to check the tag as
        // well as the outcome.
        QVERIFY(!blank->value.tag);
    }

    void readerRefusals_data()
    {
        // The text is a key that readerRefusals() maps to a call, not a command sent to the
        // machine.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("error");
        QTest::newRow("create of an unknown template") << "create OTHERv2" << "Unknown template";
        QTest::newRow("write on a blank card") << "write blank" << "Card is not formatted";
        QTest::newRow("write to another card") << "write other uid" << "Wrong card";
        QTest::newRow("read with another template") << "read OTHERv2" << "Template mismatch";
        QTest::newRow("read without a card") << "read no card" << "No card";
    }
    void readerRefusals()
    {
        QFETCH(QString, call);
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Every other row needs a card at the antenna, or the refusal would be for the missing
        // card.
        if (call != "read no card")
            QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.rfid->enable(false))->resolved);

        auto card = QSharedPointer<VEXAv1Card>::create();
        Deferred<RFID::Result> d;
        if (call == "create OTHERv2") {
            d = lane.rfid->createCard("OTHERv2");
        } else if (call == "write blank") {
            d = lane.rfid->writeCard(card);
        } else if (call == "write other uid") {
            // The card is formatted first, so that the uid is the only reason left to refuse the
            // write.
            QVERIFY(settle(lane.rfid->createCard(VEXAv1Card::Name))->resolved);
            card->setUid("0000DEAD");
            d = lane.rfid->writeCard(card);
        } else {
            // Serves both read rows: the one without a card asks for "auto", so no template
            // mismatch can come into play.
            d = lane.rfid->readCard(call == "read OTHERv2" ? "OTHERv2" : "auto", 1);
        }
        auto out = settle(d);
        QVERIFY(out->settled && !out->resolved);
        // QTEST takes the expected text straight from the row's "error" column, which is why that
        // column is not fetched above.
        QTEST(out->value.error, "error");
    }

    void codeFourteenStillMovesTheCard()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // The trailing true lets the machine carry out the move although it answers with an error,
        // so the caller gets code 14 and the card still arrives at the RF position.
        lane.sim->refuseNext(Service::Dispenser, "/issue", 14, "Card position uncertain", true);
        auto out = settle(lane.dispenser->issue());
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.code, 14);
        QCOMPARE(out->value.description, QStringLiteral("Card position uncertain"));
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid(), 10000);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        // A refusal without the move leaves the machine as it was.
        lane.sim->refuseNext(Service::Dispenser, "/eject", 7, "Motor fault");
        QCOMPARE(settle(lane.dispenser->eject())->value.code, 7);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
    }

    void jamStopsTheTransport()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // The card is brought to the antenna before the jam, so that eject and dispose fail
        // because of the jam and not for want of a card.
        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QVERIFY(settle(lane.dispenser->enableAccept())->resolved);
        lane.sim->setJammed(true);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->isJammed(), 10000);
        // The member pointers share one signature, which lets them sit in one list. Issue is
        // refused with the jam code too, although a card already lies at the RF position, so the
        // jam is what gets reported.
        for (const auto &command : {&Dispenser::eject, &Dispenser::dispose, &Dispenser::issue}) {
            auto out = settle((lane.dispenser.get()->*command)());
            QCOMPARE(out->value.code, int(CardMachineSimulator::ErrJammed));
        }
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        lane.sim->setJammed(false);
        QVERIFY(settle(lane.dispenser->eject())->resolved);
        // Collect takes the card from the mouth, where the eject has just put it, into the box.
        QVERIFY(settle(lane.dispenser->collect())->resolved);
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
    }

    void readerFaults()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        lane.sim->setReaderFault(CardMachineSimulator::ReaderUpdating, QString());
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Updating, 10000);
        // While updating, the reader answers with a fixed text; in the error state below, the
        // reply carries the text given with the fault.
        QCOMPARE(settle(lane.rfid->enable(false))->value.error, QStringLiteral("Reader not ready"));
        lane.sim->setReaderFault(CardMachineSimulator::ReaderError, "Antenna open circuit");
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Error, 10000);
        QCOMPARE(lane.rfid->error(), QStringLiteral("Antenna open circuit"));
        QCOMPARE(settle(lane.rfid->disable())->value.error, QStringLiteral("Antenna open circuit"));
        lane.sim->clearReaderFault();
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Idle, 10000);
        // Clearing the fault has to empty the error text too, not just bring the state back to
        // Idle.
        QCOMPARE(lane.rfid->error(), QString());
    }

    void everyRequestIsRecorded()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Two commands below get no answer, and each costs a full timeout.
        lane.dispenser->setCommandTimeout(300);
        // Drops what the lane's start has recorded, so the indexes below count from this case's
        // first request.
        lane.sim->clearRequests();
        QSignalSpy received(lane.sim.get(), &CardMachineSimulator::requestReceived);

        lane.sim->leaveNextUnanswered(Service::Dispenser, "/eject");
        QCOMPARE(settle(lane.dispenser->eject())->value.description, QStringLiteral("Timeout"));
        // A service that is down still records the request, but neither answers nor moves a card:
        // the cartridge stays at 100.
        lane.sim->setServiceUp(Service::Dispenser, false);
        QCOMPARE(settle(lane.dispenser->issue())->value.description, QStringLiteral("Timeout"));
        QCOMPARE(lane.sim->cartridgeCount(), 100); // nothing moved
        lane.sim->setServiceUp(Service::Dispenser, true);
        QVERIFY(lane.rfid->beepInvalid());
        // The raw request comes from another client: let the beep arrive first
        // so that the record's order is known.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 10000);
        lane.publishRaw(lane.dispenserRoot + "/bogus/request/77", "not json");
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 4, 10000);

        const auto requests = lane.sim->requests();
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests[0].method, QStringLiteral("/eject"));
        QCOMPARE(requests[1].method, QStringLiteral("/issue"));
        QCOMPARE(requests[2].service, Service::Rfid);
        QCOMPARE(requests[2].method, QStringLiteral("/beep/invalid"));
        // The beep carries no request id, unlike the commands sent before it.
        QCOMPARE(requests[2].id, QString());
        QCOMPARE(requests[3].id, QStringLiteral("77"));
        QCOMPARE(requests[3].payload, QByteArray("not json"));
        QCOMPARE(received.at(0).at(0).value<CardMachineSimulator::Request>().method, QStringLiteral("/eject"));

        // An unknown command is answered with an error.
        auto reply = settle(lane.client.executeRpc(lane.dispenserRoot + "/bogus", "78", QJsonObject(), 5000));
        QVERIFY(reply->resolved);
        QCOMPARE(reply->value.toObject(),
                 jsonObject(R"({"completed":false,"error":{"code":9,"description":"Unknown command"}})"));
    }

    void statusAfterBrokerRestart()
    {
        // A broker of its own, so that the restart does not cut the connection the other cases
        // rely on.
        BrokerFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
        Lane lane(broker);
        QVERIFY(lane.ready());
        QVERIFY(settle(lane.dispenser->issue())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.dispenser->cardInRfid(), 10000);
        QVERIFY(broker.restart());
        QVERIFY(lane.synced());

        // A terminal that comes up now still learns the machine's state.
        manager::MqttClient late;
        // The client is set up and both proxies are attached before it connects, the order a
        // starting terminal follows here.
        Lane::setUp(late, broker, "late-terminal");
        Dispenser dispenser(late, lane.dispenserRoot);
        RFID rfid(late, lane.rfidRoot);
        late.connect();
        // No command is sent after the restart, so the new proxy has to learn of the card from the
        // machine's published state alone.
        QTRY_VERIFY_WITH_TIMEOUT(dispenser.cardInRfid(), 15000);
        QCOMPARE(dispenser.model(), CardMachineSimulator::ModelIssue);
        // The reader's field was not switched on in this case, so it is idle although a card lies
        // on the antenna.
        QTRY_COMPARE_WITH_TIMEOUT(rfid.state(), RFID::Idle, 10000);
    }
};

QTEST_GUILESS_MAIN(TestCardMachineSimulator)
#include "tst_cardmachinesimulator.moc"
