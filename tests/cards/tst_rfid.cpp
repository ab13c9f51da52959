/*
 * Runs an RFID reader proxy against a simulated card machine over a broker and checks its state,
 * signals, log lines and call results. Messages reach the proxy in two ways: the simulator reacts
 * to calls and card movements, or publishRaw() puts a hand-written payload on a topic below the
 * reader's root. A call returns a Deferred, which watch() turns into an outcome with settled,
 * resolved and value. Replies and events arrive only while the event loop runs, so the tests wait
 * with QTRY macros, signal spies or settle() before they check. To show that a message had no
 * effect, a test publishes a card/removed marker behind it and waits for that signal.
 */
#include "CardMachineFixture.h"
#include "SignalRecorder.h"
#include "VEXAv1Card.h"

#include <QJsonArray>

using manager::RFID;
using Service = CardMachineSimulator::Service;

namespace {

// Carries two usage records and a counter of 2, so that autoread() can tell a full log from one
// cut to the last record.
const char *const IssuedDoc = R"({"uid":"04C0FFEE","type":4,"template":"VEXAv1","data":{
    "info":{"version":0,"customsId":7,"status":"active"},"usageCounter":2,
    "usageLog":[{"timestamp":"2024-03-05T14:07:09","type":"entry","usageCounter":1,"deviceId":"D1","locationId":"L1"},
                {"timestamp":"2024-03-06T10:00:00","type":"exit","usageCounter":2,"deviceId":"D2","locationId":"L2"}]}})";

} // namespace

// Each test that needs a machine builds its own Lane and waits for ready(), so no card, reader
// state or call id carries over from one test to the next.
class TestRFID : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase() and shared by the lanes. The test that stops a broker makes
    // its own instead.
    BrokerFixture m_broker;

    // A card of the machine onto the RF position: a blank one from the cartridge,
    // or the given one through the mouth.
    static bool cardOnRf(Lane &lane, const QJsonObject &doc = QJsonObject())
    {
        // An empty object selects the cartridge, so it cannot be used to describe a card without
        // content.
        if (doc.isEmpty()) {
            // The wait ends on settled, not on resolved, so a refused issue fails at once instead
            // of using up the 10 seconds.
            auto issued = watch(lane.dispenser->issue());
            if (!QTest::qWaitFor([&] { return issued->settled; }, 10000) || !issued->resolved)
                return false;
        } else {
            // Only the end of this call is awaited, not its success; whether the card gets in is
            // decided by driverInsertsCard() below.
            auto accepting = watch(lane.dispenser->enableAccept());
            if (!QTest::qWaitFor([&] { return accepting->settled; }, 10000))
                return false;
            if (!lane.sim->driverInsertsCard(doc))
                return false;
        }
        // The end of the call or the insertion does not yet mean that the card is in place, so the
        // dispenser proxy's own view of the RF position is awaited.
        return QTest::qWaitFor([&] { return lane.dispenser->cardInRfid(); }, 10000);
    }

    // Runs the event loop until the call has ended either way. The 10 seconds exceed the 3000 ms
    // time-out of a call, so an unanswered call also comes back settled, with its error. The
    // wait's own result is dropped; callers check resolved and value.
    static std::shared_ptr<Outcome<RFID::Result>> settle(const Deferred<RFID::Result> &d)
    {
        auto out = watch(d);
        static_cast<void>(QTest::qWaitFor([&] { return out->settled; }, 10000));
        return out;
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores signal arguments as QVariant, so the tag pointer type must be
        // registered before the spies record it.
        qRegisterMetaType<Tag::Ptr>();
        // A failed start here makes Qt Test skip the test functions, which could do nothing
        // without a broker.
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void infoAndFirstStatus()
    {
        Lane lane(m_broker);
        // Recorder and log are set up before ready(), because the first info and status arrive
        // during that wait and their signals are counted below.
        SignalRecorder rec(lane.rfid.get());
        ProxyLog log;
        QVERIFY(lane.ready());
        QCOMPARE(lane.rfid->uid(), QStringLiteral("SIM-RDR-0001"));
        QCOMPARE(lane.rfid->manufacturer(), QStringLiteral("Lane Simulator"));
        QCOMPARE(lane.rfid->model(), QStringLiteral("SIM-RF1"));
        QCOMPARE(lane.rfid->firmware(), QStringLiteral("2.4.1"));
        QCOMPARE(lane.rfid->software(), QStringLiteral("1.0.0"));
        QCOMPARE(lane.rfid->state(), RFID::Idle);
        QVERIFY(lane.rfid->active());
        QCOMPARE(lane.rfid->error(), QString());
        // One info and one status give one change each. The error is empty before and after the
        // first status, so errorChanged stays at 0.
        QCOMPARE(rec.count("uidChanged"), 1);
        QCOMPARE(rec.count("softwareChanged"), 1);
        QCOMPARE(rec.count("stateChanged"), 1);
        QCOMPARE(rec.count("errorChanged"), 0);
        QVERIFY(log.has(QtInfoMsg, "[RFID] State changed : Idle"));

        // Info without some keys empties them.
        lane.publishRaw(lane.rfidRoot + "/info", R"({"device":{"uid":"R2"}})");
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->uid(), QStringLiteral("R2"), 10000);
        // Read without a further wait: the test expects one info message to update these fields
        // together with the uid.
        QCOMPARE(lane.rfid->model(), QString());
        QCOMPARE(lane.rfid->software(), QString());
    }

    // No row uses Idle, because the lane is already Idle after ready() and the test expects
    // exactly one stateChanged per row. The active column is true only for states 2 and 3.
    void statusHandling_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("stateText");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("active");

        QTest::newRow("searching") << QByteArray(R"({"service":true,"device":{"state":2,"error":null}})") << 2
                                   << "Searching" << "" << true;
        QTest::newRow("card found") << QByteArray(R"({"service":true,"device":{"state":3}})") << 3 << "CardFound"
                                    << "" << true;
        QTest::newRow("updating") << QByteArray(R"({"service":true,"device":{"state":4}})") << 4 << "Updating" << ""
                                  << false;
        QTest::newRow("reader error") << QByteArray(R"({"service":true,"device":{"state":5,"error":"antenna fault"}})")
                                      << 5 << "Error" << "antenna fault" << false;
        // A number outside the table is kept as it is, 7 here; only its text falls back to
        // Unknown, and the reader does not count as active.
        QTest::newRow("state outside the table") << QByteArray(R"({"service":true,"device":{"state":7}})") << 7
                                                 << "Unknown" << "" << false;
        // 2.5 is not cut down to 2. A value that is no whole number reads as 0, the same result as
        // a missing device object in the next row.
        QTest::newRow("state not integral") << QByteArray(R"({"service":true,"device":{"state":2.5}})") << 0 << "Init"
                                            << "" << false;
        QTest::newRow("no device") << QByteArray(R"({"service":true})") << 0 << "Init" << "" << false;
        // The service flag outranks the device object: the state 2 sent along is ignored, and the
        // proxy sets state 5 with its own error text.
        QTest::newRow("service down") << QByteArray(R"({"service":false,"device":{"state":2}})") << 5 << "Error"
                                      << "Service is offline" << false;
        // Only a JSON true counts as up. The string "true" and, in the next row, a missing key are
        // both read as offline.
        QTest::newRow("service not a boolean") << QByteArray(R"({"service":"true","device":{"state":2}})") << 5
                                               << "Error" << "Service is offline" << false;
        QTest::newRow("service absent") << QByteArray(R"({"device":{"state":2}})") << 5 << "Error"
                                        << "Service is offline" << false;
    }
    void statusHandling()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, state);
        QFETCH(QString, stateText);
        QFETCH(QString, error);
        QFETCH(bool, active);

        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Created after ready(), so the change to Idle from the first status is not counted.
        SignalRecorder rec(lane.rfid.get(), {"stateChanged", "errorChanged"});
        ProxyLog log;
        lane.publishRaw(lane.rfidRoot + "/status", payload);
        QTRY_COMPARE_WITH_TIMEOUT(int(lane.rfid->state()), state, 10000);
        QCOMPARE(RFID::stateToStr(lane.rfid->state()), stateText);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->error(), error, 10000);
        QCOMPARE(lane.rfid->active(), active);
        QCOMPARE(rec.count("stateChanged"), 1);
        // The error starts empty, so only a row with a text changes it: "antenna fault" gives one
        // signal, while null or a missing key gives none.
        QCOMPARE(rec.count("errorChanged"), error.isEmpty() ? 0 : 1);
        QVERIFY(log.has(QtInfoMsg, "[RFID] State changed : " + stateText));

        // The same status again changes nothing.
        rec.clear();
        log.clear();
        lane.publishRaw(lane.rfidRoot + "/status", payload);
        lane.publishRaw(lane.rfidRoot + "/card/removed", "{}"); // a marker behind it
        // The spy may be created after publishing because the messages are expected to be
        // delivered only once wait() runs the event loop. When the marker's signal arrives, the
        // repeated status before it has been handled. The recorder filters on two other signals,
        // so the marker does not show up in it.
        QSignalSpy removed(lane.rfid.get(), &RFID::cardRemoved);
        QVERIFY(removed.wait(10000));
        QCOMPARE(rec.names(), QByteArrayList());
        QVERIFY(!log.texts().join('\n').contains("State changed"));
    }

    // Covers the rule that an Idle status drops a card the proxy still holds, even though no
    // card/removed was sent.
    void idleStatusClearsActiveCard()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        lane.publishRaw(lane.rfidRoot + "/status", R"({"service":true,"device":{"state":3}})");
        lane.publishRaw(lane.rfidRoot + "/card/found", R"({"uid":"04AA","type":4})");
        // Waiting for the card also covers the status published before it, so the recorder and log
        // below start with both messages handled.
        QTRY_VERIFY_WITH_TIMEOUT(lane.rfid->activeCard(), 10000);

        SignalRecorder rec(lane.rfid.get(), {"stateChanged", "errorChanged", "activeCardChanged"});
        ProxyLog log;
        lane.publishRaw(lane.rfidRoot + "/status", R"({"service":true,"device":{"state":1,"error":null}})");
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Idle, 10000);
        QVERIFY(!lane.rfid->activeCard());
        // The order matters to listeners: at stateChanged the reader is already Idle, and the loss
        // of the card is signalled after it.
        QCOMPARE(rec.names(), (QByteArrayList{"stateChanged", "activeCardChanged"}));
        // The whole log is compared, so one additional or reordered line fails the test. The
        // warning at index 1 sits between the state change and the tag change.
        QCOMPARE(log.texts(), (QStringList{"[RFID] State changed : Idle", "[RFID] WARN: RF disabled. Clearing active card",
                                           "[RFID] Active tag changed : old=04AA new=<none>"}));
        QCOMPARE(log.lines().at(1).first, QtWarningMsg);
        QCOMPARE(lane.rfid->error(), QString());

        rec.clear();
        log.clear();
        // With neither a new state nor a card to clear, a second Idle status must give no signal
        // and, above all, no second warning.
        lane.publishRaw(lane.rfidRoot + "/status", R"({"service":true,"device":{"state":1,"error":null}})");
        lane.publishRaw(lane.rfidRoot + "/card/removed", "{}");
        QSignalSpy removed(lane.rfid.get(), &RFID::cardRemoved);
        QVERIFY(removed.wait(10000));
        QCOMPARE(rec.names(), QByteArrayList());
        QCOMPARE(log.texts(), QStringList());
    }

    void serviceDownAndBack()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy state(lane.rfid.get(), &RFID::stateChanged);
        // The proxy is expected to learn of the outage by itself and to show it as state Error
        // with the fixed offline text.
        lane.sim->setServiceUp(Service::Rfid, false);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Error, 10000);
        QCOMPARE(lane.rfid->error(), QStringLiteral("Service is offline"));
        QCOMPARE(lane.rfid->uid(), QStringLiteral("SIM-RDR-0001")); // identity kept
        QCOMPARE(state.count(), 1);

        // A call to a service that is down gets no answer.
        auto call = settle(lane.rfid->disable());
        QVERIFY(!call->resolved);
        QCOMPARE(call->value.error, QStringLiteral("Timeout"));
        // The request did go out: the proxy does not refuse calls on account of its Error state,
        // it sends them and lets the time-out end them.
        QCOMPARE(lane.sim->requests(Service::Rfid, "/disable").size(), 1);

        // No call is needed to recover; the status that follows brings back Idle and clears the
        // offline text.
        lane.sim->setServiceUp(Service::Rfid, true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Idle, 10000);
        QCOMPARE(lane.rfid->error(), QString());
    }

    void cardEvents()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy found(lane.rfid.get(), &RFID::cardFound);
        QSignalSpy removed(lane.rfid.get(), &RFID::cardRemoved);
        QSignalSpy changed(lane.rfid.get(), &RFID::activeCardChanged);
        ProxyLog log;

        lane.publishRaw(lane.rfidRoot + "/card/found", R"({"uid":"04AB","type":8})");
        QVERIFY(found.wait(10000));
        // Index 0 twice: the first emission recorded, then its first argument.
        const Tag::Ptr first = found.at(0).at(0).value<Tag::Ptr>();
        QVERIFY(first);
        QCOMPARE(first->uid(), QStringLiteral("04AB"));
        QCOMPARE(first->type(), Tag::MifareClassic4K);
        // Compares pointers, not uids: the signal and the activeCard property must share one tag
        // object.
        QCOMPARE(lane.rfid->activeCard(), first);
        QCOMPARE(changed.count(), 1);

        // The same card reported again is a new tag object.
        lane.publishRaw(lane.rfidRoot + "/card/found", R"({"uid":"04AB","type":8})");
        QVERIFY(found.wait(10000));
        const Tag::Ptr second = found.at(1).at(0).value<Tag::Ptr>();
        // Because each report makes a new object, activeCardChanged fires even when the uid is the
        // same, and code that keeps an older pointer no longer holds the active card.
        QVERIFY(second != first);
        QCOMPARE(lane.rfid->activeCard(), second);
        QCOMPARE(changed.count(), 2);
        QVERIFY(log.has(QtInfoMsg, "[RFID] Active tag changed : old=04AB new=04AB"));

        lane.publishRaw(lane.rfidRoot + "/card/removed", "{}");
        QVERIFY(removed.wait(10000));
        // The signal carries the tag that has just gone, since activeCard() is already null by the
        // time the test can look at it.
        QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), second);
        QVERIFY(!lane.rfid->activeCard());
        // Three changes so far: none to first, first to second, second to none.
        QCOMPARE(changed.count(), 3);

        // Removed without a card: a null tag, no change.
        lane.publishRaw(lane.rfidRoot + "/card/removed", R"({"anything":1})");
        QVERIFY(removed.wait(10000));
        QVERIFY(!removed.at(1).at(0).value<Tag::Ptr>());
        QCOMPARE(changed.count(), 3);
    }

    void autoread()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy autoread(lane.rfid.get(), &RFID::cardAutoread);
        QSignalSpy failed(lane.rfid.get(), &RFID::cardAutoreadFailed);

        // The reader in automatic mode reads a card that the driver inserts.
        QVERIFY(settle(lane.rfid->enable(true))->resolved);
        QVERIFY(cardOnRf(lane, jsonObject(IssuedDoc)));
        QTRY_COMPARE_WITH_TIMEOUT(autoread.count(), 1, 10000);
        // The signal delivers the base type; the cast gives null, and the next check fails, if the
        // proxy built another kind of card.
        const auto card = autoread.at(0).at(0).value<Card::Ptr>().dynamicCast<VEXAv1Card>();
        QVERIFY(card);
        QCOMPARE(card->uid(), QStringLiteral("04C0FFEE"));
        QCOMPARE(card->customsId(), 7);
        QCOMPARE(card->usageLogs().size(), 1); // the machine reads the last record
        QCOMPARE(lane.rfid->activeCard(), card.staticCast<Tag>());

        // A blank card cannot be read.
        auto disposed = watch(lane.dispenser->dispose());
        // The first card must be gone before the second is inserted, or the wait for cardInRfid()
        // in cardOnRf() could be met by the old one.
        QTRY_VERIFY_WITH_TIMEOUT(disposed->resolved, 10000);
        // This document has a uid and a type but no template, which is what makes the card count
        // as blank here.
        QVERIFY(cardOnRf(lane, jsonObject(R"({"uid":"04B1","type":4})")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Card is not formatted"));
        QCOMPARE(lane.rfid->activeCard()->uid(), QStringLiteral("04B1")); // from the card-found event

        // A document of another template gives no card and clears the active one.
        lane.publishRaw(lane.rfidRoot + "/card/autoread", R"({"uid":"X","type":4,"template":"OTHERv2","data":{}})");
        // An unknown template still emits cardAutoread, with a null card, and not
        // cardAutoreadFailed. Receivers therefore have to check the pointer.
        QTRY_COMPARE_WITH_TIMEOUT(autoread.count(), 2, 10000);
        QVERIFY(!autoread.at(1).at(0).value<Card::Ptr>());
        QVERIFY(!lane.rfid->activeCard());
    }

    void callsAndRequests()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // The card is put in place while the reader is off, so the enable below has something to
        // find straight away.
        QVERIFY(cardOnRf(lane));
        const QString uid = lane.sim->card().uid();

        auto enabled = settle(lane.rfid->enable(false));
        QVERIFY(enabled->resolved);
        // A reply to enable carries no card. The tag arrives separately through the card/found
        // event, hence the wait that follows.
        QVERIFY(!enabled->value.tag);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        QCOMPARE(lane.rfid->activeCard()->uid(), uid);

        auto created = settle(lane.rfid->createCard(VEXAv1Card::Name));
        QVERIFY(created->resolved);
        auto createdCard = created->value.tag.dynamicCast<VEXAv1Card>();
        QVERIFY(createdCard);
        QCOMPARE(createdCard->uid(), uid);
        QCOMPARE(createdCard->status(), QStringLiteral("available"));
        // A completed reply replaces the active card with the very object handed to the caller.
        QCOMPARE(lane.rfid->activeCard(), created->value.tag);

        // The terminal's new card has no uid: the card on the antenna takes it.
        auto card = QSharedPointer<VEXAv1Card>::create();
        card->setCustomsId(31);
        card->setStatus("active");
        card->addUsageLog("entry", "DEV-1", "LOC-1");
        card->incrUsageCounter(1);
        auto written = settle(lane.rfid->writeCard(card));
        QVERIFY(written->resolved);
        // The outcome holds a card built from the reply, with the uid filled in. The request
        // itself went out with an empty uid, as checked further down.
        auto writtenCard = written->value.tag.dynamicCast<VEXAv1Card>();
        QVERIFY(writtenCard);
        QCOMPARE(writtenCard->uid(), uid);
        QCOMPARE(writtenCard->customsId(), 31);
        QCOMPARE(writtenCard->usageLogs().size(), 1);

        // Asks for any template with one usage record. The top-up count is left out here and goes
        // out as 0.
        auto read = settle(lane.rfid->readCard("auto", 1));
        QVERIFY(read->resolved);
        auto readCard = read->value.tag.dynamicCast<VEXAv1Card>();
        QVERIFY(readCard);
        QCOMPARE(readCard->usageCounter(), 1);
        QCOMPARE(readCard->lastUsage()->type, QStringLiteral("entry"));
        QCOMPARE(readCard->lastUsage()->deviceId, QStringLiteral("DEV-1"));

        // Started only now, so that the tag changes of the earlier calls are not in it.
        ProxyLog log;
        auto disabled = settle(lane.rfid->disable());
        QVERIFY(disabled->resolved);
        QVERIFY(!lane.rfid->activeCard());
        QVERIFY(log.has(QtInfoMsg, "[RFID] Active tag changed : old=" + uid + " new=<none>"));

        // What went out: ids counted from 1, the request objects as documented.
        QList<CardMachineSimulator::Request> calls;
        // The simulator records the requests of the dispenser as well, and cardOnRf() has caused
        // one, so the list is narrowed to the reader.
        for (const auto &r : lane.sim->requests()) {
            if (r.service == Service::Rfid)
                calls << r;
        }
        QCOMPARE(calls.size(), 5);
        QStringList ids, methods;
        for (const auto &r : calls) {
            ids << r.id;
            methods << r.method;
        }
        // The enable has id 1 although the dispenser was called before it: the reader proxy counts
        // its own calls.
        QCOMPARE(ids, (QStringList{"1", "2", "3", "4", "5"}));
        QCOMPARE(methods, (QStringList{"/enable", "/card/create", "/card/write", "/card/read", "/disable"}));
        QCOMPARE(calls[0].params, jsonObject(R"({"autoread":false})"));
        QCOMPARE(calls[1].params, jsonObject(R"({"template":"VEXAv1"})"));
        QCOMPARE(calls[2].params.value("uid").toString(), QString());
        QCOMPARE(calls[2].params.value("type").toInt(), 0);
        QCOMPARE(calls[2].params.value("template").toString(), QStringLiteral("VEXAv1"));
        QCOMPARE(calls[2].params.value("data").toObject(), card->data());
        QCOMPARE(calls[3].params, jsonObject(R"({"template":"auto","usageLogs":1,"topupLogs":0})"));
        QCOMPARE(calls[4].params, QJsonObject());
        QVERIFY(!calls[0].payload.contains(' ')); // compact JSON
    }

    // State and active card come from different messages: the status sets the state, a completed
    // reply sets the card. CardFound together with a null active card is therefore a valid
    // combination.
    void completedReplyWithoutCardClearsActiveCard()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(cardOnRf(lane, jsonObject(R"({"uid":"04BLANK","type":4})")));
        QVERIFY(settle(lane.rfid->enable(false))->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(lane.rfid->activeCard(), 10000);
        // A blank card reads as a document of no known template.
        auto read = settle(lane.rfid->readCard("auto", 1));
        QVERIFY(read->resolved);
        QVERIFY(!read->value.tag);
        QVERIFY(!lane.rfid->activeCard());
        QCOMPARE(lane.rfid->state(), RFID::CardFound);
    }

    // Separates three outcomes: completed, with or without a usable card; refused, with whatever
    // text the machine gave; and unreadable, where the proxy supplies "Invalid response".
    void replyReading_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("cardUid"); // empty: no card

        QTest::newRow("completed") << QByteArray(R"({"completed":true})") << true << "" << "";
        QTest::newRow("completed with a VEXAv1 card")
            << QByteArray(R"({"completed":true,"data":{"uid":"04DD","type":1,"template":"VEXAv1","data":{}}})")
            << true << "" << "04DD";
        // An unknown template is not a failure: the call resolves, but with a null tag.
        QTest::newRow("completed with another template")
            << QByteArray(R"({"completed":true,"data":{"uid":"04DD","type":1,"template":"OTHERv2"}})") << true << ""
            << "";
        QTest::newRow("refused with a text")
            << QByteArray(R"({"completed":false,"error":{"what":"Card write error"}})") << false << "Card write error"
            << "";
        QTest::newRow("refused without a text") << QByteArray(R"({"completed":false})") << false << "" << "";
        QTest::newRow("completed not a boolean") << QByteArray(R"({"completed":"true"})") << false << "" << "";
        // An empty payload counts as a refusal without a text, not as an invalid response. Compare
        // the array below, which is valid JSON but no object.
        QTest::newRow("empty payload") << QByteArray() << false << "" << "";
        QTest::newRow("array") << QByteArray("[1]") << false << "Invalid response" << "";
        QTest::newRow("not JSON") << QByteArray("oops") << false << "Invalid response" << "";
    }
    void replyReading()
    {
        QFETCH(QByteArray, reply);
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Gives the proxy a card to hold, so that the end of the test can tell a replaced active
        // card from an untouched one.
        lane.publishRaw(lane.rfidRoot + "/card/found", R"({"uid":"HELD","type":4})");
        QTRY_VERIFY_WITH_TIMEOUT(lane.rfid->activeCard(), 10000);

        // Keeps the simulator silent, so that the payload of the row is the only answer to this
        // call.
        lane.sim->leaveNextUnanswered(Service::Rfid, "/card/read");
        auto out = watch(lane.rfid->readCard("auto", 1));
        // The reply topic ends in the request's id, which is known only after the request has
        // arrived. The reply must then go out before the 3000 ms of the call are over.
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->requests(Service::Rfid, "/card/read").size(), 1, 10000);
        const QString id = lane.sim->requests(Service::Rfid, "/card/read").at(0).id;
        lane.publishRaw(lane.rfidRoot + "/card/read/response/" + id, reply);
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 10000);

        QTEST(out->resolved, "resolved");
        QTEST(out->value.error, "error");
        QFETCH(QString, cardUid);
        // A null tag is mapped to an empty string to match the cardUid column.
        QCOMPARE(out->value.tag ? out->value.tag->uid() : QString(), cardUid);
        if (out->resolved) // every completed reply replaces the active card
            QCOMPARE(lane.rfid->activeCard(), out->value.tag);
        else // a failure changes nothing
            QCOMPARE(lane.rfid->activeCard()->uid(), QStringLiteral("HELD"));
    }

    void refusedAndUnansweredCalls()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());

        // The machine's own refusals.
        auto noCard = settle(lane.rfid->createCard(VEXAv1Card::Name));
        QVERIFY(!noCard->resolved);
        QCOMPARE(noCard->value.error, QStringLiteral("RF is disabled"));
        // Replaces the simulator's normal handling of the next enable, which shows that the
        // machine's text reaches the caller word for word.
        lane.sim->refuseNext(Service::Rfid, "/enable", 0, "Reader busy");
        auto refused = settle(lane.rfid->enable(false));
        QVERIFY(!refused->resolved);
        QCOMPARE(refused->value.error, QStringLiteral("Reader busy"));
        QVERIFY(!refused->value.tag);
        QCOMPARE(lane.rfid->state(), RFID::Idle); // the refused enable did nothing

        // No answer within the 3000 ms of a call.
        lane.sim->leaveNextUnanswered(Service::Rfid, "/disable");
        QElapsedTimer timer;
        timer.start();
        auto late = settle(lane.rfid->disable());
        QVERIFY(!late->resolved);
        QCOMPARE(late->value.error, QStringLiteral("Timeout"));
        // The bound is 200 ms below the 3000 to allow for timers that fire a little early. The
        // upper bound is the wait in settle().
        QVERIFY(timer.elapsed() >= 2800);
    }

    void waitCardFoundInEachState()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());

        // Idle: at once.
        auto idle = watch(lane.rfid->waitCardFound(1000));
        // No event loop runs between the call and this check, so it passes only if the refusal
        // comes before waitCardFound() returns.
        QVERIFY(idle->settled && !idle->resolved);
        QCOMPARE(idle->value.error, QStringLiteral("RF is disabled"));

        // Searching without a card: the time-out.
        QVERIFY(settle(lane.rfid->enable(false))->resolved);
        QCOMPARE(lane.rfid->state(), RFID::Searching); // the status came before the reply
        QElapsedTimer timer;
        timer.start();
        auto none = settle(lane.rfid->waitCardFound(300));
        QVERIFY(!none->resolved);
        QCOMPARE(none->value.error, QStringLiteral("Timeout"));
        // The same allowance for an early timer: 270 of the 300 ms.
        QVERIFY(timer.elapsed() >= 270);

        // Searching: the card the dispenser brings.
        auto coming = watch(lane.rfid->waitCardFound(10000));
        QVERIFY(cardOnRf(lane));
        QTRY_VERIFY_WITH_TIMEOUT(coming->settled, 10000);
        QVERIFY(coming->resolved);
        QCOMPARE(coming->value.tag->uid(), lane.sim->card().uid());
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        // The wait made its own tag; the active card came from the same message.
        QVERIFY(coming->value.tag != lane.rfid->activeCard());
        QCOMPARE(lane.rfid->activeCard()->uid(), lane.sim->card().uid());

        // CardFound: the active card, at once.
        auto present = watch(lane.rfid->waitCardFound(1000));
        QVERIFY(present->settled && present->resolved);
        // Here the result is the active card object itself, unlike the separate tag of the wait
        // that had to search.
        QCOMPARE(present->value.tag, lane.rfid->activeCard());

        // CardFound after a completed reply without a card: null, at once.
        lane.sim->leaveNextUnanswered(Service::Rfid, "/card/read");
        auto pending = watch(lane.rfid->readCard("auto", 1));
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->requests(Service::Rfid, "/card/read").size(), 1, 10000);
        lane.publishRaw(lane.rfidRoot + "/card/read/response/" + lane.sim->requests(Service::Rfid, "/card/read")[0].id,
                        R"({"completed":true})");
        QTRY_VERIFY_WITH_TIMEOUT(pending->settled, 10000);
        auto cleared = watch(lane.rfid->waitCardFound(1000));
        QVERIFY(cleared->settled && cleared->resolved);
        // Resolved does not guarantee a tag: in state CardFound the wait hands back whatever the
        // active card is, even null.
        QVERIFY(!cleared->value.tag);

        // Updating and Error: refused like Idle.
        for (int state : {int(RFID::Updating), int(RFID::Error), int(RFID::Init)}) {
            // Only the proxy is told of this state; the simulated reader is not moved into it.
            lane.publishRaw(lane.rfidRoot + "/status",
                            QStringLiteral(R"({"service":true,"device":{"state":%1}})").arg(state).toUtf8());
            QTRY_COMPARE_WITH_TIMEOUT(int(lane.rfid->state()), state, 10000);
            auto refused = watch(lane.rfid->waitCardFound(1000));
            QVERIFY(refused->settled && !refused->resolved);
            QCOMPARE(refused->value.error, QStringLiteral("RF is disabled"));
        }
    }

    void parseFailuresAreLoggedAndDropped()
    {
        Lane lane(m_broker);
        QVERIFY(lane.ready());
        // Has no filter, so an unexpected signal of any recorded kind would appear in the final
        // comparison.
        SignalRecorder rec(lane.rfid.get());
        ProxyLog log;

        lane.publishRaw(lane.rfidRoot + "/info", QByteArray());
        // The closing brace is missing. Nothing may be taken from the readable part, or the reader
        // would go offline; the Idle check below covers this.
        lane.publishRaw(lane.rfidRoot + "/status", "{\"service\":false");
        lane.publishRaw(lane.rfidRoot + "/card/found", "not json");
        // Not ours, or not a known topic: dropped without a word.
        lane.publishRaw(lane.dispenserRoot + "/status", "{\"service\":false}");
        lane.publishRaw("elsewhere/rfid/status", "garbage");
        lane.publishRaw(lane.rfidRoot + "/card/unknown", R"({"uid":"X"})");
        lane.publishRaw(lane.rfidRoot + "/card/removed", "{}"); // marker
        QSignalSpy removed(lane.rfid.get(), &RFID::cardRemoved);
        QVERIFY(removed.wait(10000));

        // Only the marker left a trace, so the six messages before it changed nothing.
        QCOMPARE(rec.names(), QByteArrayList{"cardRemoved"});
        QCOMPARE(lane.rfid->uid(), QStringLiteral("SIM-RDR-0001"));
        QCOMPARE(lane.rfid->state(), RFID::Idle);
        // Narrowed to the reader's prefix, because other parts of the lane write to the same log.
        // The first entry ends after the colon since its payload was empty.
        QCOMPARE(log.texts().filter(QRegularExpression("^\\[RFID\\]")),
                 (QStringList{"[RFID] Failed to parse JSON message: ",
                                           "[RFID] Failed to parse JSON message: {\"service\":false",
                                           "[RFID] Failed to parse JSON message: not json"}));
        for (const auto &line : log.lines()) {
            if (line.second.startsWith("[RFID]"))
                QCOMPARE(line.first, QtCriticalMsg);
        }
    }

    // Uses a broker of its own, so that stopping it does not disturb the one shared by the other
    // tests.
    void notConnectedWhileBrokerIsDown()
    {
        BrokerFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
        Lane lane(broker);
        QVERIFY(lane.ready());

        QVERIFY(settle(lane.rfid->enable(false))->resolved);
        QCOMPARE(lane.rfid->state(), RFID::Searching);

        broker.stop();
        // The client notices the loss only while the event loop runs; before that, a call could
        // still be treated as connected.
        QTRY_VERIFY_WITH_TIMEOUT(!lane.client.isConnected(), 10000);
        auto down = watch(lane.rfid->disable());
        QVERIFY(down->settled && !down->resolved); // at once
        QCOMPARE(down->value.error, QStringLiteral("Not connected"));
        auto wait = watch(lane.rfid->waitCardFound(1000));
        QVERIFY(wait->settled && !wait->resolved);
        // The wait ends at once with the connection error, not with a time-out after 1000 ms or a
        // refusal for the reader's state.
        QCOMPARE(wait->value.error, QStringLiteral("Not connected"));

        // Back on the broker: the subscriptions and the machine's status return.
        QVERIFY(broker.start());
        // Calls made before the subscriptions are back could miss their reply, so the test waits
        // for the lane to be in step again.
        QVERIFY(lane.synced());
        auto again = watch(lane.rfid->disable());
        QTRY_VERIFY_WITH_TIMEOUT(again->settled, 10000);
        QVERIFY(again->resolved);
        QCOMPARE(lane.rfid->state(), RFID::Idle);
        // Counting went on through the failure.
        QCOMPARE(lane.sim->requests(Service::Rfid, "/disable").last().id, QStringLiteral("3"));
    }
};

// The tests need an event loop but no GUI. The include below is required because a Q_OBJECT class
// is defined in this .cpp.
QTEST_GUILESS_MAIN(TestRFID)
#include "tst_rfid.moc"
