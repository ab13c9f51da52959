/*
 * Runs a card issuer through its operations against a simulated card machine and checks both ends:
 * what the caller gets back (result, error text, current card, fail count) and what the machine
 * went through (requests, place of the card, reader on or off). Each test builds a lane of its own
 * on the one broker that initTestCase starts, brings it into a starting position and then runs the
 * operation in question. Refusals and missing replies are armed on the simulator before the
 * operation that is to meet them. Where disposals matter, a storage box is connected to the issuer
 * first, so its count can be compared with the issuer's own fail count.
 */
#include "CardIssuerFixture.h"
#include "StorageBox.h"
#include "Config.h"
#include "TempFolder.h"

// Preparing, issuing, writing, reading and disposing of cards on the RF
// position, against the simulated card machine.
class tst_CardIssuerCards : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase and used by the lanes of all tests; the lanes stay apart by
    // their own roots and client ids.
    BrokerFixture m_broker;
    // Holds gui.conf and one ini file for each storage box. Declared ahead of m_config, so the
    // folder outlives the Config whose file lies in it.
    TempFolder m_folder;
    // Null until initTestCase has run; countDisposals dereferences it without a check.
    std::unique_ptr<Config> m_config;

    // The terminal counts every card the dispenser reports disposed.
    std::unique_ptr<StorageBox> countDisposals(IssuerLane &lane)
    {
        // A fresh file for each box (box-1.ini, box-2.ini and so on), so no box shares its file
        // with that of an earlier test or data row. The file is set on the class rather than on an
        // object, hence before the box is built.
        StorageBox::setSettingsFile(m_folder.filePath(QStringLiteral("box-%1.ini").arg(++m_boxes)));
        auto box = std::make_unique<StorageBox>(*m_config);
        StorageBox *raw = box.get();
        // The box is the context of the connection, so destroying it also ends the connection and
        // the captured raw pointer is not used afterwards. The caller must therefore keep the
        // returned box for as long as it wants disposals counted.
        connect(lane.issuer.get(), &CardIssuer::cardDisposed, raw, [raw](Tag::Ptr) { raw->incrCount(1); });
        return box;
    }
    // Boxes made so far by this test object. It is not reset between tests, which is what keeps
    // the file names distinct.
    int m_boxes = 0;

private slots:
    // Qt Test runs this once before the other slots and skips them if a check in here fails, so
    // the tests can rely on the broker and the config.
    void initTestCase()
    {
        // The signal spies keep arguments as QVariant and the tests take them out again with
        // value<Tag::Ptr>() and value<Card::Ptr>(), so both pointer types are registered before
        // the first spy.
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Card::Ptr>();
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
        // The capacity of 250 is far above the four cards that the longest test here puts into one
        // box.
        m_config = std::make_unique<Config>(m_folder.filePath("gui.conf"),
                                            QMap<QString, QVariant>{{"terminal/storageBoxCapacity", 250}});
    }

    // The plain path: one card is issued to the RF position, the reader goes on only after the
    // move, the uid is read and the reader goes off again.
    void prepareFromCartridge()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QSignalSpy prepared(lane.issuer.get(), &CardIssuer::cardPrepared);
        Tag::Ptr seenAtResolve;
        // Starts at -1 so that the later comparison with 0 proves two things: the done handler
        // ran, and cardPrepared had not been emitted by then.
        int preparedBeforeResolve = -1;

        auto out = settled(lane.issuer->prepareCard().done([&](IssuerResult) {
            preparedBeforeResolve = prepared.count();
        }));
        QVERIFY(out->resolved);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        QVERIFY(out->value.tag);
        QCOMPARE(out->value.tag->uid(), lane.sim->card().uid());
        QVERIFY(out->value.error.isEmpty());
        QCOMPARE(lane.issuer->currCard(), out->value.tag);
        QCOMPARE(preparedBeforeResolve, 0); // the signal follows the result
        QCOMPARE(prepared.count(), 1);
        QCOMPARE(prepared.at(0).at(0).value<Tag::Ptr>(), out->value.tag);
        QVERIFY(!lane.sim->rfOn());
        // One request only: the card is fetched once, with no second attempt.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/issue").size(), 1);
        QCOMPARE(log.steps(),
                 QStringList({"Preparing card", "Moving card on RFID", "Reading card UID", "RFID enabled.",
                              "Card found : " + lane.sim->card().uid(), "RFID disabled"}));
    }

    // Preparing again while the reader already holds a found card must reuse that card: nothing is
    // issued and the reader is not switched on a second time, only off.
    void prepareWithCardAlreadyFound()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        QVERIFY(settled(lane.rfid->enable(false))->resolved);
        // The found state arrives as a message after the enable has settled, so it is waited for;
        // otherwise prepareCard could still take the path for a reader without a card.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        const Tag::Ptr active = lane.rfid->activeCard();
        QVERIFY(active);
        // Drops the requests and log lines of the set-up, so that the checks below see only what
        // the second prepareCard does.
        lane.sim->clearRequests();
        log.clear();

        auto out = settled(lane.issuer->prepareCard());
        QVERIFY(out->resolved);
        // Compares the pointers: the result is the very tag the reader proxy holds, not a new one
        // with the same uid.
        QCOMPARE(out->value.tag, active);
        QVERIFY(lane.sim->requests(Service::Dispenser, "/issue").isEmpty());
        QVERIFY(lane.sim->requests(Service::Rfid, "/enable").isEmpty());
        QCOMPARE(lane.sim->requests(Service::Rfid, "/disable").size(), 1);
        QVERIFY(log.has(QtWarningMsg, "WARN: Card already present. Skipping."));
        QVERIFY(log.has(QtInfoMsg, "Card already present : " + active->uid()));
        QVERIFY(log.has(QtInfoMsg, "RFID disabled"));
    }

    // The reader reports a card found before this proxy listened (left on by
    // a run that ended as it read an inserted card): its state says
    // CardFound, with no card named. The uid read looks for the card anew
    // and names it, instead of a card without a uid.
    void readUidOfACardFoundBeforeListening()
    {
        // The lane's own proxy watched the search and can name the card. A second proxy, made
        // after the fact on the same connection and root, stands in for the next run of the
        // terminal.
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        QVERIFY(settled(lane.rfid->enable(false))->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        const QString uid = lane.sim->card().uid();
        // The next run's proxies: the reader's kept status alone reaches them.
        RFID rfid(lane.client, lane.rfidRoot);
        // Declared after the reader proxy it points to and so destroyed before it. The dispenser
        // proxy is shared with the lane's own issuer.
        CardIssuer issuer(&rfid, lane.dispenser.get());
        QTRY_COMPARE_WITH_TIMEOUT(rfid.state(), RFID::CardFound, 10000);
        // Makes sure of the starting position: found, but without a name. With a named card the
        // read would not have to search again and the test would prove nothing.
        QVERIFY(!rfid.activeCard());
        IssuerLog log;

        auto out = settled(issuer.readCardUid());
        QVERIFY(out->resolved);
        QVERIFY(out->value.tag);
        QCOMPARE(out->value.tag->uid(), uid);
        QCOMPARE(issuer.currCard(), out->value.tag);
        QVERIFY(log.has(QtWarningMsg, "WARN: Reader reports a card it did not name : searching again"));
        QVERIFY(!lane.sim->rfOn());
    }

    void issueCodes_data()
    {
        // The value -1 is no reply code: it selects the branch of issueCodes in which the request
        // is left unanswered. The column "prepared" tells whether the move is expected to succeed.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<QString>("error");
        // 14: a card is already on the RF position, which is what we want.
        QTest::newRow("code 14 is success") << 14 << true << "";
        QTest::newRow("cartridge empty") << 2 << false << "Issue failed : Cartridge empty";
        QTest::newRow("no reply") << -1 << false << "Issue failed : Timeout";
    }

    // Checks how the issuer takes the dispenser's answer to an issue request. The move is called
    // by itself, and only where it succeeds does the uid read follow as a second step.
    void issueCodes()
    {
        QFETCH(int, code);
        QFETCH(bool, prepared);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        if (code == 14) {
            // The card really is there; the dispenser says so with code 14.
            QVERIFY(settled(lane.dispenser->issue())->resolved);
            QVERIFY(lane.sensors(true, false));
            lane.sim->refuseNext(Service::Dispenser, "/issue", 14, "Card already in RF position");
            // Make the issuer go to the dispenser although its sensor says the card is there.
            QVERIFY(lane.publishRaw(lane.dispenserRoot + "/status",
                                    R"({"service":true,"device":{"active":true,"cardInRfid":false,"cartridge":"ok"}})"));
            // Makes sure the made-up status has reached the terminal before the move starts. Only
            // the terminal's picture changes: in the simulator the card still lies on the RF
            // position, which is why the uid read below can find it.
            QVERIFY(lane.sensors(false, false));
        } else if (code == -1) {
            lane.sim->leaveNextUnanswered(Service::Dispenser, "/issue");
        } else {
            // No refusal is armed here: the simulator turns the request down by itself because its
            // cartridge is empty. The wait lets the terminal hear of it first.
            lane.sim->setCartridge(0);
            QTRY_COMPARE_WITH_TIMEOUT(lane.dispenser->cartridge(), QStringLiteral("empty"), 10000);
        }

        // Straight to the dispenser: prepareCard would refuse with "No more cards".
        auto moved = settled(lane.issuer->moveCardOnRfid());
        QCOMPARE(moved->resolved, prepared);
        QCOMPARE(moved->value.error, error);
        // Moving never names the card, not even when it succeeds; the tag comes only from reading
        // the uid afterwards.
        QVERIFY(!moved->value.tag);
        if (!prepared) {
            QVERIFY(log.has(QtCriticalMsg, "ERROR: " + error));
            QVERIFY(lane.sim->boxCards().isEmpty());
            // A move that fails has spoilt no card, so nothing is disposed of and the fail count
            // stays at 0, unlike a card that was moved but could not be read.
            QCOMPARE(lane.issuer->failCount(), 0);
            return;
        }
        auto uid = settled(lane.issuer->readCardUid());
        QVERIFY(uid->resolved);
        QCOMPARE(uid->value.tag->uid(), lane.sim->card().uid());
    }

    // Four failures are the limit at which preparing is refused; here the count is raised directly
    // instead of spoiling four cards.
    void prepareRefusedInError()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        for (int i = 0; i < 4; ++i)
            lane.issuer->incrFailCount();
        lane.sim->clearRequests();
        log.clear();

        // Uses watch, which only attaches handlers and does not wait. That the outcome is settled
        // on the next line therefore shows that the refusal came within the call itself.
        auto out = watch(lane.issuer->prepareCard());
        QVERIFY(out->settled); // at once
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, QStringLiteral("Too many failures"));
        // Compares the whole log: the refusal reaches the caller through the result only and adds
        // no error line.
        QCOMPARE(log.texts(), QStringList({"Preparing card"}));
        QVERIFY(lane.sim->requests().isEmpty());
    }

    // A card in the mouth is pulled back onto the RF position and prepared;
    // when the dispenser refuses, the card stays where it is and nothing counts.
    void prepareWithCardInMouth_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("error");
        QTest::newRow("taken back") << false << "";
        QTest::newRow("accept refused") << true << "Accept failed : Card jammed";
    }

    void prepareWithCardInMouth()
    {
        QFETCH(bool, refuse);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        // Ejecting a prepared card is how the test gets one into the mouth; the sensor check that
        // follows makes sure the terminal knows it before preparing again.
        QVERIFY(settled(lane.issuer->eject())->resolved);
        QVERIFY(lane.sensors(false, true));
        const QString uid = lane.sim->card().uid();
        if (refuse)
            lane.sim->refuseNext(Service::Dispenser, "/accept", 3, "Card jammed");
        lane.sim->clearRequests();
        log.clear();

        auto out = settled(lane.issuer->prepareCard());
        QCOMPARE(out->resolved, !refuse);
        QCOMPARE(out->value.error, error);
        QVERIFY(log.has(QtWarningMsg, "WARN: Card in mouth. Retracting."));
        // Exactly one accept and neither issue nor dispose: the card in the mouth is used again
        // instead of being replaced from the cartridge.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/accept").size(), 1);
        QVERIFY(lane.sim->requests(Service::Dispenser, "/issue").isEmpty());
        QVERIFY(lane.sim->requests(Service::Dispenser, "/dispose").isEmpty());
        QCOMPARE(lane.issuer->failCount(), 0);
        if (refuse) {
            QVERIFY(!out->value.tag);
            QVERIFY(log.has(QtCriticalMsg, "ERROR: " + error));
            // A refused accept ends the preparation before the reader is touched, so there is no
            // search for a card that is still in the mouth.
            QVERIFY(lane.sim->requests(Service::Rfid, "/enable").isEmpty());
            QCOMPARE(lane.sim->cardPlace(), Place::Mouth);
        } else {
            QVERIFY(out->value.tag);
            QCOMPARE(out->value.tag->uid(), uid);
            QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        }
    }

    // Without a card to write or issue, the operations refuse at once and the
    // machine is not touched: no card is prepared, written or disposed of.
    void noCardGiven_data()
    {
        // Issuing is tried both with and without a prepared card, because issueCard takes a
        // different way for each: without one it would normally prepare a card first, and the
        // missing argument must be noticed before that.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<QString>("error");
        QTest::newRow("issue, nothing prepared") << "issue" << false << "Create card failed : no card given";
        QTest::newRow("issue, card prepared") << "issue" << true << "Create card failed : no card given";
        QTest::newRow("create") << "create" << true << "Create card failed : no card given";
        QTest::newRow("write") << "write" << true << "Write card failed : no card given";
        QTest::newRow("return") << "return" << true << "Write card failed : no card given";
    }

    void noCardGiven()
    {
        QFETCH(QString, operation);
        QFETCH(bool, prepared);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        if (prepared)
            QVERIFY(lane.prepared());
        // The current card and its place are kept here so that the end of the test can show that
        // neither has changed.
        const Tag::Ptr current = lane.issuer->currCard();
        const Place place = lane.sim->cardPlace();
        lane.sim->clearRequests();
        log.clear();

        // The operations are stored as functions, so building the map starts none of them; only
        // the one named by the data row is called.
        const QMap<QString, std::function<Deferred<IssuerResult>()>> operations{
            {"issue", [&] { return lane.issuer->issueCard(Card::Ptr()); }},
            {"create", [&] { return lane.issuer->createCard(Card::Ptr()); }},
            {"write", [&] { return lane.issuer->writeCard(Card::Ptr()); }},
            {"return", [&] { return lane.issuer->returnCard(Card::Ptr()); }},
        };
        auto out = watch(operations.value(operation)());
        QVERIFY(out->settled); // at once
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, error);
        QVERIFY(!out->value.tag);
        // The error is the only step logged. A line such as "Card not present. Preparing." would
        // show that work had begun before the argument was checked.
        QCOMPARE(log.steps(), QStringList({"ERROR: " + error}));

        // Whatever the terminal sent before this mark has reached the machine.
        QVERIFY(lane.synced());
        // LED requests are let through because synced() sends them itself. Any other request here
        // must come from the refused operation.
        for (const auto &request : lane.sim->requests())
            QCOMPARE(request.method, QStringLiteral("/led/set"));
        QCOMPARE(lane.sim->cardPlace(), place);
        QCOMPARE(lane.issuer->currCard(), current);
        QCOMPARE(lane.issuer->failCount(), 0);
        QCOMPARE(box->count(), 0);
    }

    // A card whose uid cannot be read goes to the storage box and counts as a
    // failed issue; the result tells why the read failed.
    void unreadCardIsDisposed_data()
    {
        // The column "failure" picks how the read is spoilt: "enable" has the reader refuse while
        // the card is in place, "search" leaves the antenna without a card.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("disposalFails");
        QTest::addColumn<QString>("error");
        QTest::newRow("enable refused") << "enable" << false << "RFID enable failed : Antenna fault";
        QTest::newRow("enable refused, disposal fails")
            << "enable" << true << "RFID enable failed : Antenna fault";
        QTest::newRow("no card found") << "search" << false << "Failed to find card : Timeout";
    }

    // The three rows end differently in the box: with the reader refusing, the card lands there
    // and counts 1; with the disposal refused as well, or with no card present, the count stays 0.
    // The fail count is 1 in all of them.
    void unreadCardIsDisposed()
    {
        QFETCH(QString, failure);
        QFETCH(bool, disposalFails);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        if (failure == "enable") {
            lane.sim->refuseNext(Service::Rfid, "/enable", 0, "Antenna fault");
        } else {
            // The dispenser says it issued, but nothing reaches the antenna.
            lane.sim->refuseNext(Service::Dispenser, "/issue", 14, "Card already in RF position");
        }
        if (disposalFails)
            lane.sim->refuseNext(Service::Dispenser, "/dispose", 3, "Card jammed");

        auto out = settled(lane.issuer->prepareCard());
        QVERIFY(!out->resolved);
        // The error of the read is what the caller gets, even if the disposal that follows fails
        // too; the second error goes to the log only.
        QCOMPARE(out->value.error, error);
        QVERIFY(!out->value.tag);
        QCOMPARE(lane.issuer->failCount(), 1);
        QVERIFY(log.has(QtCriticalMsg, "ERROR: " + error));
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/dispose").size(), 1);

        // In the "search" row a disposal is still requested, but the dispenser finds no card on
        // the RF position and refuses it.
        const bool cardThere = failure == "enable";
        if (cardThere && !disposalFails) {
            QCOMPARE(lane.sim->cardPlace(), Place::Box);
            // The count follows the dispenser's report, which may arrive after the result has
            // settled, so it is waited for.
            QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, 10000);
        } else {
            QVERIFY(log.has(QtCriticalMsg, disposalFails ? "ERROR: Dispose failed : Card jammed"
                                                         : "ERROR: Dispose failed : No card in RF position"));
            QCOMPARE(box->count(), 0);
        }
    }

    // Walks the fail count up to its limit with real failures, shows that preparing is then
    // refused, and shows that a successful write brings it back to 0.
    void fourFailuresBlockUntilACardIsWritten()
    {
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        for (int i = 1; i <= 4; ++i) {
            // A refusal is used up by one request, so it is armed anew in each round.
            lane.sim->refuseNext(Service::Rfid, "/enable", 0, "Antenna fault");
            QVERIFY(!settled(lane.issuer->prepareCard())->resolved);
            QCOMPARE(lane.issuer->failCount(), i);
            // Waiting for the report of this round's card keeps it from arriving in the middle of
            // the next preparation.
            QTRY_COMPARE_WITH_TIMEOUT(box->count(), i, 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Too many failures"), 10000);
        lane.sim->clearRequests();
        auto refused = settled(lane.issuer->prepareCard());
        QCOMPARE(refused->value.error, QStringLiteral("Too many failures"));
        QVERIFY(lane.sim->requests().isEmpty());

        // A card brought onto the RF position by hand and written clears the count.
        QVERIFY(settled(lane.dispenser->issue())->resolved);
        QVERIFY(lane.sensors(true, false));
        // prepareCard is blocked at this point, so the current card is set by hand. Without it
        // issueCard would try to prepare a card itself and be refused like the call above.
        lane.issuer->setCurrCard(Tag::Ptr::create(lane.sim->card().uid(), Tag::MifareClassic1K));
        QVERIFY(settled(lane.issuer->issueCard(newEntryCard()))->resolved);
        QCOMPARE(lane.issuer->failCount(), 0);
        // The written card still lies on the RF position, so once the count is cleared the issuer
        // is busy because of that card and no longer because of the failures.
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->state(), CardIssuer::Busy, 10000);
        QCOMPARE(lane.issuer->reason(), QStringLiteral("Card on RFID"));
    }

    // The main path of issuing: the current card is found again by the reader, created, written,
    // and made the issuer's current card under its new type.
    void issuePreparedCard()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        const QString uid = lane.sim->card().uid();
        log.clear();

        // The 12 can be followed through the test: it goes into the card's data, out with the
        // write request, and is read back as customsId from the simulated card.
        auto card = newEntryCard(12);
        QVERIFY(card->uid().isEmpty());
        auto out = settled(lane.issuer->issueCard(card));
        QVERIFY(out->resolved);
        QVERIFY(out->value.tag);
        QCOMPARE(out->value.tag->uid(), uid);
        QCOMPARE(lane.issuer->currCard(), out->value.tag);
        // Before the write the current card was just a tag with a uid; the result is the typed
        // card.
        QVERIFY(out->value.tag.dynamicCast<VEXAv1Card>());

        // The caller's card went to the reader as it was, uid empty included.
        const auto writes = lane.sim->requests(Service::Rfid, "/card/write");
        QCOMPARE(writes.size(), 1);
        // The request carries no uid, and yet the result above has one: it is that of the card
        // found on the reader, not one supplied by the caller.
        QCOMPARE(writes.at(0).params.value("uid").toString(), QString());
        QCOMPARE(writes.at(0).params.value("template").toString(), QStringLiteral("VEXAv1"));
        QCOMPARE(writes.at(0).params.value("data").toObject(), card->data());
        QCOMPARE(lane.sim->card().data().value("info").toObject().value("customsId").toInt(), 12);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        QVERIFY(!lane.sim->rfOn());
        QCOMPARE(log.steps(),
                 QStringList({"Card present. Creating.", "Creating card : VEXAv1", "RFID enabled.",
                              "Card found : " + uid, "Writing card : " + uid, "Card written successfully : " + uid,
                              "RFID disabled"}));
    }

    // With no current card issueCard prepares one itself and goes on to write it, so a caller need
    // not call prepareCard first.
    void issueWithoutPreparedCard()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto out = settled(lane.issuer->issueCard(newEntryCard()));
        QVERIFY(out->resolved);
        QCOMPARE(out->value.tag->uid(), lane.sim->card().uid());
        QVERIFY(lane.sim->card().isFormatted());
        QVERIFY(log.has(QtWarningMsg, "WARN: Card not present. Preparing."));
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/issue").size(), 1);
    }

    // A failure while issueCard prepares comes back with the preparation's own error text. The
    // preparation has already disposed of the card and counted it, and issueCard must not do
    // either again.
    void issueWhosePreparationFails()
    {
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        lane.sim->refuseNext(Service::Rfid, "/enable", 0, "Antenna fault");
        auto out = settled(lane.issuer->issueCard(newEntryCard()));
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, QStringLiteral("RFID enable failed : Antenna fault"));
        // Disposed of once, by the preparation.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/dispose").size(), 1);
        QCOMPARE(lane.issuer->failCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, 10000);
    }

    // A prepared card that cannot be written goes to the box and counts.
    void createFailures_data()
    {
        // The request the reader is to refuse. The rows follow the steps of writing a prepared
        // card in order: switch on, search, create, write. An empty method stands for the search,
        // which is made to fail by taking the card away.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("error");
        QTest::newRow("enable") << "/enable" << "RFID enable failed : Antenna fault";
        QTest::newRow("search") << "" << "Card search failed : Timeout";
        QTest::newRow("create") << "/card/create" << "Create card failed : Antenna fault";
        QTest::newRow("write") << "/card/write" << "Write card failed : Antenna fault";
    }

    void createFailures()
    {
        QFETCH(QString, method);
        QFETCH(QString, error);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        QVERIFY(lane.prepared());
        if (method.isEmpty()) {
            // The card went missing from the antenna: the reader finds nothing.
            const Tag::Ptr card = lane.issuer->currCard();
            // Goes through the dispenser proxy, past the issuer, so that the card leaves the
            // antenna without an issuer operation.
            QVERIFY(settled(lane.dispenser->dispose())->resolved);
            // The issuer drops its current card when the disposal is reported. Setting the card
            // back before that report came would let the report clear it again, and issueCard
            // would then prepare a new card instead of failing in the search.
            QTRY_VERIFY_WITH_TIMEOUT(!lane.issuer->currCard(), 10000);
            lane.issuer->setCurrCard(card);
        } else {
            lane.sim->refuseNext(Service::Rfid, method, 0, "Antenna fault");
        }
        // Read after the set-up, so the check below is on the increase of one by the failed issue,
        // whatever the count was before.
        const int before = lane.issuer->failCount();

        auto out = settled(lane.issuer->issueCard(newEntryCard()));
        QVERIFY(!out->resolved);
        QCOMPARE(out->value.error, error);
        QVERIFY(log.has(QtCriticalMsg, "ERROR: " + error));
        QCOMPARE(lane.issuer->failCount(), before + 1);
        // In the search row the set-up has already sent one disposal and the failed issue adds its
        // own, which makes two; in the others there is just the one.
        QCOMPARE(lane.sim->requests(Service::Dispenser, "/dispose").size(), method.isEmpty() ? 2 : 1);
        // Left out for the search row, whose card went to the box during the set-up and so tells
        // nothing about the operation.
        if (!method.isEmpty()) {
            QCOMPARE(lane.sim->cardPlace(), Place::Box);
            QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, 10000);
        }
    }

    // Writing to a card that was issued before: on success the new data is on it, and on failure,
    // unlike in issuing, the card is neither disposed of nor moved.
    void writeAndReturn()
    {
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        QVERIFY(lane.prepared());
        QVERIFY(settled(lane.issuer->issueCard(newEntryCard()))->resolved);
        // The reader stays on after a read; the collect lane writes then.
        QVERIFY(settled(lane.rfid->enable(false))->resolved);
        log.clear();

        auto card = newEntryCard(33);
        // Here the caller names the card, as one that was read before would be; issuePreparedCard
        // leaves the uid empty.
        card->setUid(lane.sim->card().uid());
        auto out = settled(lane.issuer->returnCard(card));
        QVERIFY(out->resolved);
        QCOMPARE(out->value.tag->uid(), card->uid());
        QCOMPARE(lane.issuer->currCard(), out->value.tag);
        QCOMPARE(lane.sim->card().data().value("info").toObject().value("customsId").toInt(), 33);
        QVERIFY(!lane.sim->rfOn());
        // There is no "RFID enabled." and no "Creating card" among the steps: returnCard counts on
        // a reader that is already on, and switches it off when done.
        QCOMPARE(log.steps(), QStringList({"Writing card : uid=" + card->uid() + " name=VEXAv1",
                                           "Card written successfully : " + card->uid(), "RFID disabled"}));

        // Refused: the record comes back unchanged and the card stays.
        QVERIFY(settled(lane.rfid->enable(false))->resolved);
        // The successful write has switched the reader off, so it was switched on again for this
        // second attempt.
        lane.sim->refuseNext(Service::Rfid, "/card/write", 0, "Write protected");
        auto refused = settled(lane.issuer->returnCard(card));
        QVERIFY(!refused->resolved);
        QCOMPARE(refused->value.error, QStringLiteral("Write card failed : Write protected"));
        QVERIFY(!refused->value.tag);
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        // The requests are not cleared anywhere in this test, so this covers the successful return
        // as well as the refused one.
        QVERIFY(lane.sim->requests(Service::Dispenser, "/dispose").isEmpty());
    }

    // However the reader's switching off ends, the work is done and the
    // operation settles with the card.
    void disableFailureStillSettles_data()
    {
        // Tells the two ways of failing apart: false has the reader refuse to switch off with
        // "Busy", true leaves the request without a reply until it times out.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("unanswered");
        QTest::newRow("readCardUid") << "readCardUid" << false;
        QTest::newRow("readCardUid, card already found") << "readCardUidFound" << false;
        QTest::newRow("createCard") << "createCard" << false;
        QTest::newRow("writeCard") << "writeCard" << false;
        QTest::newRow("writeCard, no reply") << "writeCard" << true;
    }

    void disableFailureStillSettles()
    {
        QFETCH(QString, operation);
        QFETCH(bool, unanswered);

        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        // Fetches the card through the dispenser proxy, so the issuer has not read it yet and
        // readCardUid starts from scratch.
        QVERIFY(settled(lane.dispenser->issue())->resolved);
        QVERIFY(lane.sensors(true, false));
        if (operation == "createCard" || operation == "writeCard") {
            QVERIFY(settled(lane.rfid->enable(false))->resolved);
            QVERIFY(settled(lane.rfid->createCard("VEXAv1"))->resolved);
        }
        // Takes the other path of the uid read, where the reader has found the card already and is
        // only switched off.
        if (operation == "readCardUidFound") {
            QVERIFY(settled(lane.rfid->enable(false))->resolved);
            QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 10000);
        }
        // Armed last, after the set-up, so that the operation under test is the one that meets it.
        if (unanswered)
            lane.sim->leaveNextUnanswered(Service::Rfid, "/disable");
        else
            lane.sim->refuseNext(Service::Rfid, "/disable", 0, "Busy");

        Deferred<IssuerResult> op;
        // Matches both "readCardUid" and "readCardUidFound"; these differ only in the state the
        // reader was brought into above.
        if (operation.startsWith("readCardUid"))
            op = lane.issuer->readCardUid();
        else if (operation == "createCard")
            op = lane.issuer->createCard(newEntryCard());
        else
            op = lane.issuer->writeCard(newEntryCard());

        auto out = settled(op);
        QVERIFY(out->settled);
        QVERIFY(out->resolved);
        QVERIFY(out->value.tag);
        QCOMPARE(out->value.tag->uid(), lane.sim->card().uid());
        // The failure shows up as a warning in the log and nowhere in the result.
        QVERIFY(log.has(QtWarningMsg, QStringLiteral("WARN: RFID disable failed : ") + (unanswered ? "Timeout" : "Busy")));
    }

    void dispose_data()
    {
        QTest::addColumn<bool>("counted");
        QTest::newRow("failed issue") << false;
        QTest::newRow("card test") << true;
    }

    // The argument decides about the fail count alone: false raises it to 1, true leaves it at 0.
    // In both cases the card goes to the box and is counted there.
    void dispose()
    {
        QFETCH(bool, counted);
        IssuerLog log;
        IssuerLane lane(m_broker);
        QVERIFY(lane.ready());
        auto box = countDisposals(lane);
        QVERIFY(lane.prepared());
        const Tag::Ptr card = lane.issuer->currCard();
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        auto out = settled(lane.issuer->dispose(counted));
        QVERIFY(out->resolved);
        QCOMPARE(lane.issuer->failCount(), counted ? 0 : 1);
        QCOMPARE(lane.sim->cardPlace(), Place::Box);
        QVERIFY(log.has(QtInfoMsg, "Disposing card : " + card->uid()));
        // The signal follows the dispenser's report and may come after the result, so it is waited
        // for. It carries the disposed tag, which is no longer the current card by then.
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 10000);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), card);
        QVERIFY(!lane.issuer->currCard());
        // Needs no wait: the box was connected before the spy, and Qt calls slots in the order of
        // their connection, so it has counted by the time the spy has the signal.
        QCOMPARE(box->count(), 1);

        // Nothing left to dispose of.
        auto empty = settled(lane.issuer->dispose(true));
        QVERIFY(!empty->resolved);
        QCOMPARE(empty->value.error, QStringLiteral("Dispose failed : No card in RF position"));
        QVERIFY(log.has(QtInfoMsg, "Disposing card : <none>"));
    }

    void insertedCard_data()
    {
        // Selects both the document on the inserted card and the request that is refused. For
        // "issued" and "blank" the reader refuses nothing; a blank card is read but turned down as
        // invalid.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("errorLine");
        QTest::newRow("issued card") << "issued" << "";
        QTest::newRow("blank card") << "blank" << "ERROR: Invalid card : uid=<none>";
        QTest::newRow("read refused") << "refused" << "ERROR: Read card failed : Failed to read card : Bad crc";
        QTest::newRow("reader off") << "enable" << "ERROR: Read card failed : RFID enable failed : Antenna fault";
    }

    // An inserted card is read without the test asking for it, and cardInserted is emitted once
    // however the read ends. A null card is how listeners learn that it failed.
    void insertedCard()
    {
        QFETCH(QString, kind);
        QFETCH(QString, errorLine);

        IssuerLog log;
        IssuerLane lane(m_broker);
        lane.sim->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(lane.ready());
        // Accepting has to be enabled before the driver can insert a card, so this is settled
        // first.
        QVERIFY(settled(lane.issuer->enableAccept())->resolved);
        if (kind == "refused")
            lane.sim->refuseNext(Service::Rfid, "/card/read", 0, "Bad crc");
        if (kind == "enable")
            lane.sim->refuseNext(Service::Rfid, "/enable", 0, "Antenna fault");

        // Set up ahead of the insertion, since the read starts by itself and a later spy could
        // miss the signal.
        QSignalSpy inserted(lane.issuer.get(), &CardIssuer::cardInserted);
        // The blank card has a uid and a type but no issued data; the other carries uid 04BEEF01
        // and customsId 7, which are checked on the card that arrives.
        const QJsonObject doc = kind == "blank" ? QJsonObject{{"uid", "04B1A2C3D4"}, {"type", 4}}
                                                : issuedCardDocument("04BEEF01", 7);
        QVERIFY(lane.sim->driverInsertsCard(doc));
        QVERIFY(inserted.wait(10000));
        const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();

        if (kind == "issued") {
            QVERIFY(card);
            QCOMPARE(card->uid(), QStringLiteral("04BEEF01"));
            auto vexa = card.dynamicCast<VEXAv1Card>();
            QVERIFY(vexa);
            QCOMPARE(vexa->customsId(), 7);
            QCOMPARE(vexa->usageCounter(), 1);
            QCOMPARE(lane.issuer->currCard(), card.staticCast<Tag>());
            QVERIFY(log.has(QtInfoMsg, "Card read successfully : uid=04BEEF01 name=VEXAv1"));
            QVERIFY(lane.sim->rfOn()); // left on for the write that may follow
        } else {
            QVERIFY(!card);
            QVERIFY(log.has(QtCriticalMsg, errorLine));
        }
        // The issuer moves nothing: the lane decides.
        QCOMPARE(lane.sim->cardPlace(), Place::RfPosition);
        QVERIFY(lane.sim->requests(Service::Dispenser, "/dispose").isEmpty());
        // Checked last, so that a second signal for the same card during the checks above would
        // show.
        QCOMPARE(inserted.count(), 1);
    }
};

// Supplies a main with a QCoreApplication and no GUI, which gives the waits their event loop. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(tst_CardIssuerCards)
#include "tst_cardissuer_cards.moc"
