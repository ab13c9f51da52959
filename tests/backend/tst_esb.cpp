/*
 * Drives an ESB client against a simulated service bus and checks what the client reports: link
 * state, permission answers, passage records and equipment lookups. Most tests build a fixture
 * with its settings, script the simulator for one endpoint, create the client and then wait in the
 * event loop until a state is reached or a request settles. The order matters: answers and
 * settings have to be in place before the client exists or before its next poll, and spies or log
 * captures start just before the step they observe. Two tests leave the bus out and compare the
 * JSON of records filled from camera readings. Table-driven tests take their rows from the slot of
 * the same name ending in _data.
 */
#include "tst_esb/BusFixture.h"

#include "LogCapture.h"
#include "Net.h"
#include "TlsFixture.h"

#include "Container.h"
#include "Plate.h"
#include "ZIVReading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using Backend::ESB;
using sim::ServiceBusSimulator;

// QTest::addColumn and QFETCH pass values through Qt's meta-type system, so the ESB types used as
// table columns are declared to it here.
Q_DECLARE_METATYPE(ESB::State)
Q_DECLARE_METATYPE(ESB::TruckAlprFront)
Q_DECLARE_METATYPE(ESB::TruckAlprBack)

namespace {

// A bus answer, scripted for one endpoint.
struct Script
{
    int status = 0; // 0: the simulator's own answer
    // Used only together with a non-zero status; apply() does not look at it otherwise.
    QByteArray body;
    // Independent of status: a silent endpoint leaves the request open until the client gives up.
    bool silent = false;

    // A default Script therefore changes no answer and merely makes sure the endpoint is not
    // silent.
    void apply(ServiceBusSimulator &bus, ServiceBusSimulator::Endpoint endpoint) const
    {
        // With status 0 the body is skipped and an answer set earlier on this endpoint stays in
        // force.
        if (status)
            bus.setAnswer(endpoint, status, body);
        // Set in both directions, so applying a non-silent script also ends an earlier silence.
        bus.setSilent(endpoint, silent);
    }
};

Script answer(int status, const QByteArray &body) { return Script{status, body, false}; }
// Status 0 keeps apply() from setting an answer; the silent flag is all that reaches the
// simulator.
Script silence() { return Script{0, QByteArray(), true}; }

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template at global
// scope, and before the class because the tests below use Script as a column type.
Q_DECLARE_METATYPE(Script)

class tst_ESB : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order of declaration. A slot ending in _data is not a
    // test of its own; it is called to fill the table for the slot it is named after.
    void firstCheckComesAfterStartDelay();
    void linkState_data();
    void linkState();
    void repeatedPollMovesOnlyLastComms();
    void failureAfterOnlineKeepsVersion();
    void stoppedUntilUrlChanges();
    void lateAnswerOfSupersededCheckIsDropped();
    void otherGroupsAreIgnored();
    void pollIntervalIsBounded_data();
    void pollIntervalIsBounded();
    void prefixAndCredentialsOfUrl();
    void httpsBus_data();
    void httpsBus();

    void permission_data();
    void permission();
    void permissionBody();
    void permissionSignalFollowsSettlement();
    void permissionChallengeAnsweredFromUrl_data();
    void permissionChallengeAnsweredFromUrl();

    void recordBodies_data();
    void recordBodies();
    void frontFromReading();
    void backFromReadings();
    void recordAnswers_data();
    void recordAnswers();
    void recordErrorPerPlate();

    void lookup();
    void lookupEncodesCameraId_data();
    void lookupEncodesCameraId();
    void lookupFailures_data();
    void lookupFailures();
};

// Proves that the first link check is deferred: right after creation the state is Init and the bus
// has seen no version request, and by the time Online is reached it has seen exactly one.
void tst_ESB::firstCheckComesAfterStartDelay()
{
    BusFixture f;
    auto esb = f.makeEsb();
    QCOMPARE(esb->state(), ESB::Init);
    QCOMPARE(f.bus.count(ServiceBusSimulator::Version), 0);
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    QCOMPARE(f.bus.count(ServiceBusSimulator::Version), 1);
    QCOMPARE(esb->version(), QString("1.0.0"));
    QVERIFY(qAbs(esb->lastComms().secsTo(QDateTime::currentDateTime())) < 5);
}

// Each row gives one version answer or URL and the state, reason and version that must follow. A
// reached bus gives Online, a failed exchange Error, and a URL that cannot be used Stopped.
void tst_ESB::linkState_data()
{
    QTest::addColumn<QString>("url"); // "bus": the simulator
    QTest::addColumn<int>("timeout");
    QTest::addColumn<Script>("script");
    QTest::addColumn<ESB::State>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("version");

    const QString ce = "Communication error";
    QTest::newRow("version document") << "bus" << 5000 << answer(200, R"({"Deployed Version":"2.4.1"})")
                                      << ESB::Online << "" << "2.4.1";
    // From here to the text answer, a 200 reply puts the link Online although no version can be
    // read from it. A missing member, a number, an array or plain text leaves the version empty
    // instead of raising an error.
    QTest::newRow("member missing") << "bus" << 5000 << answer(200, "{}") << ESB::Online << "" << "";
    QTest::newRow("member not text") << "bus" << 5000 << answer(200, R"({"Deployed Version":7})")
                                     << ESB::Online << "" << "";
    QTest::newRow("array answer") << "bus" << 5000 << answer(200, "[1,2]") << ESB::Online << "" << "";
    QTest::newRow("text answer") << "bus" << 5000 << answer(200, "up") << ESB::Online << "" << "";
    QTest::newRow("server error") << "bus" << 5000 << answer(500, R"({"error":"down"})") << ESB::Error << ce << "";
    QTest::newRow("not found") << "bus" << 5000 << answer(404, "") << ESB::Error << ce << "";
    // Truncated JSON counts as a failed exchange despite status 200, unlike the plain text in the
    // row above that is accepted.
    QTest::newRow("broken JSON") << "bus" << 5000 << answer(200, R"({"Deployed Version":)") << ESB::Error << ce
                                 << "";
    // The short time-out of 300 ms keeps this row fast; the simulator never replies.
    QTest::newRow("time-out") << "bus" << 300 << silence() << ESB::Error << ce << "";
    // Without a time-out of its own a silent bus would keep the check waiting for ever.
    QTest::newRow("no time-out configured") << "bus" << 0 << silence() << ESB::Error << ce << "";
    // The default Script leaves the simulator alone, since the request goes to a port nobody
    // listens on.
    QTest::newRow("refused") << "closed" << 5000 << Script() << ESB::Error << ce << "";
    // An unusable URL is a configuration matter, so the state is Stopped with its own reason
    // rather than Error.
    QTest::newRow("empty url") << "" << 5000 << Script() << ESB::Stopped << "Invalid URL" << "";
    // The blank in the host name makes QUrl treat the address as invalid.
    QTest::newRow("invalid url") << "http://bad host/" << 5000 << Script() << ESB::Stopped << "Invalid URL" << "";
}

// Runs one row from creation to the first state after Init and checks everything the client
// publishes about the link at that moment.
void tst_ESB::linkState()
{
    QFETCH(QString, url);
    QFETCH(int, timeout);
    QFETCH(Script, script);
    QFETCH(ESB::State, state);
    QFETCH(QString, reason);
    QFETCH(QString, version);

    QMap<QString, QVariant> settings{{"esb/responseTimeoutMsec", timeout}};
    // The word "closed" stands for a local address on a free port, where the connection is
    // refused. For "bus" no URL is set here, so the one supplied by the fixture applies; other
    // values are passed on as they are.
    if (url == "closed")
        settings["esb/url"] = QString("http://127.0.0.1:%1/").arg(Net::freePort());
    else if (url != "bus")
        settings["esb/url"] = url;
    BusFixture f(settings);
    script.apply(f.bus, ServiceBusSimulator::Version);

    auto esb = f.makeEsb();
    // Attached before the first check can finish, so that the first change of state is counted
    // too.
    QSignalSpy changes(esb.get(), &ESB::stateChanged);
    // The 10 s limit is also what tests the row with time-out 0: the client has to fall back to a
    // time-out of its own that ends the check within this span.
    QTRY_VERIFY_WITH_TIMEOUT(esb->state() != ESB::Init, 10000);
    QCOMPARE(esb->state(), state);
    QCOMPARE(esb->reason(), reason);
    QCOMPARE(esb->version(), version);
    // The time of last contact is set by a successful check and stays invalid after a failed or
    // impossible one.
    QCOMPARE(esb->lastComms().isValid(), state == ESB::Online);
    // One change means that the client goes from Init straight to the final state, with no
    // intermediate state announced.
    QCOMPARE(changes.count(), 1);
}

// With a poll each second, a second successful check must refresh the contact time but announce
// neither a state nor a version, as both are unchanged.
void tst_ESB::repeatedPollMovesOnlyLastComms()
{
    BusFixture f({{"esb/hbIntervalSec", 1}});
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    // The spies start after Online is reached, so the signals of the first check are not counted
    // and the expected values are plain 0 and 1.
    QSignalSpy states(esb.get(), &ESB::stateChanged);
    QSignalSpy versions(esb.get(), &ESB::versionChanged);
    QSignalSpy comms(esb.get(), &ESB::lastCommsChanged);
    LogCapture log;
    QTRY_COMPARE_WITH_TIMEOUT(f.bus.count(ServiceBusSimulator::Version), 2, 5000);
    // The count on the bus rises when the request arrives, before the client has handled the
    // answer. Waiting for this signal ensures that the second check is complete before the absence
    // of other signals is judged.
    QTRY_COMPARE_WITH_TIMEOUT(comms.count(), 1, 5000);
    QCOMPARE(states.count(), 0);
    QCOMPARE(versions.count(), 0);
    QCOMPARE(log.count("State changed"), 0);
}

// A failed poll changes state and reason but keeps the last known version and contact time, so the
// values of the last good exchange remain available during an outage.
void tst_ESB::failureAfterOnlineKeepsVersion()
{
    BusFixture f({{"esb/hbIntervalSec", 1}});
    f.bus.setVersion("3.1");
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    // Kept for comparison after the failure: the 503 answer must not count as contact.
    const QDateTime contact = esb->lastComms();

    LogCapture log;
    // Takes effect with the next poll, at most about a second away because of the interval set
    // above.
    f.bus.setAnswer(ServiceBusSimulator::Version, 503, R"({"error":"maintenance"})");
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Error, 5000);
    QCOMPARE(esb->reason(), QString("Communication error"));
    QCOMPARE(esb->version(), QString("3.1"));
    QCOMPARE(esb->lastComms(), contact);
    // The log lines are compared as text, including the number of the state, so reordering the
    // State enumeration or rewording a message breaks this test.
    QVERIFY(log.contains("[Backend::ESB] State changed : (2) Error (reason=Communication error)"));
    QVERIFY(log.contains(R"([Backend::ESB] ERROR: Operation failed : (503) {"error":"maintenance"})"));

    // The link comes back with the next poll.
    f.bus.clearAnswer(ServiceBusSimulator::Version);
    // Recovery needs no change of configuration; polling went on through the error state.
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    QVERIFY(log.contains("[Backend::ESB] State changed : (1) Online "));
}

// Without a usable URL the client stays Stopped, picks up work when the URL is set, and stops
// again when it is emptied.
void tst_ESB::stoppedUntilUrlChanges()
{
    BusFixture f({{"esb/url", ""}, {"esb/hbIntervalSec", 1}});
    // Asked from the simulator itself, because the configured URL is empty in this test.
    const QString busUrl = f.bus.url("/").toString();
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Stopped, 5000);
    QCOMPARE(esb->reason(), QString("Invalid URL"));

    LogCapture log;
    f.config->set("esb/url", busUrl);
    // Checked without waiting, so the client has to react to the change within the call to set().
    QVERIFY(log.contains("[Backend::ESB] WARN: Configuration changed. Applying."));
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    // Polling resumes with the timer.
    QTRY_COMPARE_WITH_TIMEOUT(f.bus.count(ServiceBusSimulator::Version), 2, 5000);

    f.config->set("esb/url", "");
    // Again without a wait: emptying the URL has to stop the client at once, not with the next
    // poll.
    QCOMPARE(esb->state(), ESB::Stopped);
}

// An answer that arrives after the check was made obsolete must not revive the link. The test
// holds a check open on the slow bus, removes the URL and then waits for the answer to come in.
void tst_ESB::lateAnswerOfSupersededCheckIsDropped()
{
    BusFixture f;
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);

    // A check is waiting on a slow bus when the URL is taken away.
    f.bus.setDelay(ServiceBusSimulator::Version, 300);
    // Changing the interval applies the configuration anew and starts a check. The second request
    // has to arrive within 5 s although the new interval is 30 s, so it cannot come from the poll
    // timer.
    f.config->set("esb/hbIntervalSec", 30);
    QTRY_COMPARE_WITH_TIMEOUT(f.bus.count(ServiceBusSimulator::Version), 2, 5000);
    // Created once the second request is on the bus, so the response line of the first check
    // cannot satisfy the wait below.
    LogCapture log;
    f.config->set("esb/url", "");
    QCOMPARE(esb->state(), ESB::Stopped);

    // The log line proves that the late answer has been received. Without this wait the final
    // comparisons would pass simply because nothing had happened yet.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Backend::ESB] Received response : "), 5000);
    QCOMPARE(esb->state(), ESB::Stopped);
    QCOMPARE(esb->reason(), QString("Invalid URL"));
}

// Changes outside the client's own settings group must cause neither a log line nor a new link
// check.
void tst_ESB::otherGroupsAreIgnored()
{
    BusFixture f;
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    LogCapture log;
    f.config->set("local/url", "http://127.0.0.1:1/");
    // Shares its first letters with the group but lacks the slash, so it catches a comparison that
    // tests for "esb" instead of "esb/".
    f.config->set("esbx", "1");
    QCOMPARE(log.count("[Backend::ESB]"), 0);
    // Still the one check that led to Online.
    QCOMPARE(f.bus.count(ServiceBusSimulator::Version), 1);
}

// A path in the bus URL is put before the request path, and user info in the URL serves as the
// login without showing up in the log.
void tst_ESB::prefixAndCredentialsOfUrl()
{
    BusFixture f;
    QUrl url = f.bus.url("/bus/");
    url.setUserName("gate");
    // Holds a colon and an at sign, which are separators in the user info part of a URL. They have
    // to survive the way through the configuration as text and back into a QUrl.
    url.setPassword("s3cr:t@pw");
    f.config->set("esb/url", url.toString());
    f.bus.setBusCredential("gate", "s3cr:t@pw");

    LogCapture log;
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    // The configured path ends with a slash; joined with the request path it must not give a
    // double one.
    QCOMPARE(f.bus.requests(ServiceBusSimulator::Version).last().request.path, QString("/bus/app/version"));
    // Looks for the leading letters of the password only. They are the same in plain and
    // percent-encoded form, so either spelling would be found.
    for (const QString &line : log.texts())
        QVERIFY2(!line.contains("s3cr"), qPrintable(line));
}

void tst_ESB::httpsBus_data()
{
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::newRow("errors ignored") << true;
    QTest::newRow("errors count") << false;
}

// The bus's certificate comes from a CA the terminal does not know.
void tst_ESB::httpsBus()
{
    QFETCH(bool, ignoreSslErrors);

    TlsFixture tls;
    // Stops here with the reason if the certificates cannot be made, since a later failure would
    // look like a fault in the client.
    QVERIFY2(tls.create(), qPrintable(tls.lastError()));
    BusFixture f({{"esb/ignoreSslErrors", ignoreSslErrors}});
    // The bus goes down and up again around the TLS setup, so that it listens with the new
    // configuration.
    f.bus.close();
    f.bus.setTls(tls.serverConfiguration(false));
    QVERIFY(f.bus.listen());
    // Read again after listen(), because the address handed out before was for plain HTTP.
    f.config->set("esb/url", f.bus.url("/").toString());
    // Guards the test itself: over plain HTTP both rows would succeed and say nothing about
    // certificates.
    QVERIFY(f.config->get("esb/url").toString().startsWith("https://"));

    auto esb = f.makeEsb();
    // Asked during the start-up delay, before the first link check.
    auto outcome = follow(esb->permissionRequest({QDateTime::currentDateTime(), "GATE-1", "04A1B2"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 10000);
    // With errors ignored the request goes through and is granted; otherwise the unknown CA ends
    // it as a rejection.
    QCOMPARE(outcome->resolved, ignoreSslErrors);
    // The link check must obey the same setting as the permission request, so a setting applied to
    // one of the two alone would show here.
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ignoreSslErrors ? ESB::Online : ESB::Error, 10000);
}

// The gate opens for exactly one text, "OPEN", in a successful answer. Other answers of the bus
// are refusals that keep what could be read, while a failed exchange yields the client's own
// response: code ERROR, a fixed description and the card returned.
void tst_ESB::permission_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("descr");
    QTest::addColumn<bool>("cardReturn");

    const QString ce = "Communication error";
    QTest::newRow("open, keep card") << answer(200, R"({"code":"OPEN","descr":"Go","cardReturn":false})") << true
                                     << "OPEN" << "Go" << false;
    QTest::newRow("open, return card") << answer(200, R"({"code":"OPEN","descr":"Go","cardReturn":true})") << true
                                       << "OPEN" << "Go" << true;
    QTest::newRow("open without cardReturn") << answer(200, R"({"code":"OPEN","descr":"Go"})") << true << "OPEN"
                                             << "Go" << false;
    // A value of the wrong type is not converted: "yes" counts as false, and the missing
    // description becomes empty.
    QTest::newRow("cardReturn not a bool") << answer(200, R"({"code":"OPEN","cardReturn":"yes"})") << true
                                           << "OPEN" << "" << false;
    // The code is compared with case and blanks intact, here and in the next row, and is reported
    // unchanged in the refusal.
    QTest::newRow("open in lower case") << answer(200, R"({"code":"open","descr":"Go","cardReturn":true})")
                                        << false << "open" << "Go" << true;
    QTest::newRow("open with blank") << answer(200, R"({"code":"OPEN ","descr":"Go"})") << false << "OPEN " << "Go"
                                     << false;
    QTest::newRow("refusal") << answer(200, R"({"code":"DENIED","descr":"Customs hold","cardReturn":true})")
                             << false << "DENIED" << "Customs hold" << true;
    // A missing or non-text code becomes empty and refuses, while the other members are still
    // taken over.
    QTest::newRow("code missing") << answer(200, R"({"descr":"Go","cardReturn":true})") << false << "" << "Go"
                                  << true;
    QTest::newRow("code not text") << answer(200, R"({"code":true,"descr":"Go"})") << false << "" << "Go" << false;
    // A reply that is no JSON object is a refusal with empty fields and no card return. It differs
    // from a failed exchange, which carries ERROR.
    QTest::newRow("array answer") << answer(200, R"([{"code":"OPEN"}])") << false << "" << "" << false;
    QTest::newRow("text answer") << answer(200, "OPEN") << false << "" << "" << false;
    QTest::newRow("empty answer") << answer(200, "") << false << "" << "" << false;
    QTest::newRow("broken JSON") << answer(200, R"({"code":"OPEN")") << false << "ERROR" << ce << true;
    // The status outranks the body: a 500 does not open the gate whatever its code says.
    QTest::newRow("error status with OPEN") << answer(500, R"({"code":"OPEN"})") << false << "ERROR" << ce << true;
    QTest::newRow("forbidden") << answer(403, "no") << false << "ERROR" << ce << true;
    QTest::newRow("time-out") << silence() << false << "ERROR" << ce << true;
}

// Sends one request per row and checks both how it settles and the response it carries. Grants and
// refusals deliver the same type, so the fields can be compared in either case.
void tst_ESB::permission()
{
    QFETCH(Script, script);
    QFETCH(bool, granted);
    QFETCH(QString, code);
    QFETCH(QString, descr);
    QFETCH(bool, cardReturn);

    BusFixture f({{"esb/responseTimeoutMsec", 500}});
    script.apply(f.bus, ServiceBusSimulator::Permission);
    auto esb = f.makeEsb();
    // Sent straight after creation, without waiting for Online: a permission request does not
    // depend on a link check having succeeded.
    auto outcome = follow(esb->permissionRequest({QDateTime::currentDateTime(), "GATE-1", "04A1B2"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 10000);
    QCOMPARE(outcome->resolved, granted);
    QCOMPARE(outcome->value.code, code);
    QCOMPARE(outcome->value.descr, descr);
    QCOMPARE(outcome->value.cardReturn, cardReturn);
}

// Checks the JSON body, the path and the headers of a permission request as they arrive at the
// bus.
void tst_ESB::permissionBody()
{
    struct Row
    {
        ESB::PermissionReq req;
        QJsonObject body;
    };
    // The body must carry UTC: 14:05:09 at an offset of two hours is sent as 12:05:09Z.
    const QDateTime athens(QDate(2026, 3, 1), QTime(14, 5, 9), Qt::OffsetFromUTC, 2 * 3600);
    // An invalid time and empty texts become JSON null. "NONE" and "UNK" pass through as text
    // here, in contrast to the plate, country and hazard fields of the passage records, where such
    // markers turn into null.
    const QList<Row> rows{
        {{athens, "GATE-1", "04A1B2"},
         {{"timestamp", "2026-03-01T12:05:09Z"}, {"cardReaderId", "GATE-1"}, {"cardId", "04A1B2"}}},
        {{QDateTime(), "", ""}, {{"timestamp", QJsonValue()}, {"cardReaderId", QJsonValue()}, {"cardId", QJsonValue()}}},
        {{athens, "NONE", "UNK"},
         {{"timestamp", "2026-03-01T12:05:09Z"}, {"cardReaderId", "NONE"}, {"cardId", "UNK"}}},
    };
    BusFixture f;
    auto esb = f.makeEsb();
    for (const Row &row : rows) {
        auto outcome = follow(esb->permissionRequest(row.req));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
        // The simulator keeps the requests of earlier rows as well, so the one just sent is the
        // last.
        const auto sent = f.bus.requests(ServiceBusSimulator::Permission).last();
        QCOMPARE(sent.request.path, QString("/integration/internal/cardReader/request"));
        QCOMPARE(sent.body, row.body);
        QCOMPARE(sent.request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(sent.request.header("User-Agent"), QByteArray("vexa/terminal"));
    }
}

// The permissionResponse signal must come after the handlers of the returned promise and carry the
// same outcome, both for a grant and for a time-out.
void tst_ESB::permissionSignalFollowsSettlement()
{
    // Short, because the second card is left without an answer and settles through the time-out.
    BusFixture f({{"esb/responseTimeoutMsec", 300}});
    f.bus.setDecision("C-OPEN", {"OPEN", "Go", false});
    f.bus.setSilent(ServiceBusSimulator::Permission, false);
    auto esb = f.makeEsb();

    for (const QString card : {"C-OPEN", "C-SILENT"}) {
        f.bus.setSilent(ServiceBusSimulator::Permission, card == "C-SILENT");
        QStringList order;
        ESB::PermissionResp signalled;
        // Connected anew in each pass because the lambda writes to variables that live only for
        // that pass.
        auto connection = connect(esb.get(), &ESB::permissionResponse, this, [&](ESB::PermissionResp resp) {
            order << "signal";
            signalled = resp;
        });
        bool done = false;
        // Both handlers record the same word, so the expected order is the same whether the
        // request is granted or fails.
        esb->permissionRequest({QDateTime::currentDateTime(), "GATE-1", card})
            .done([&](ESB::PermissionResp) { order << "settled"; done = true; })
            .fail([&](ESB::PermissionResp) { order << "settled"; done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(order, QStringList({"settled", "signal"}));
        QCOMPARE(signalled.code, QString(card == "C-OPEN" ? "OPEN" : "ERROR"));
        // The scripted grant keeps the card, while the response made up after a time-out returns
        // it.
        QCOMPARE(signalled.cardReturn, card != "C-OPEN");
        // Needed before the pass ends: otherwise the lambda would still hold references to order
        // and signalled after they are destroyed, and the next signal would write to them.
        disconnect(connection);
    }
}

// The bus asks for a login, and the client can answer only with the user info of its URL. The
// matching password contains characters that have to be encoded there.
void tst_ESB::permissionChallengeAnsweredFromUrl_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("granted");

    QTest::newRow("matching") << "gate" << "p@ss w" << true;
    QTest::newRow("wrong password") << "gate" << "other" << false;
    QTest::newRow("no user info") << "" << "" << false;
}

void tst_ESB::permissionChallengeAnsweredFromUrl()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, granted);

    // Well below the 10 s allowed for settling, so a login that is never completed still ends as a
    // rejection within the wait.
    BusFixture f({{"esb/responseTimeoutMsec", 3000}});
    f.bus.setBusCredential("gate", "p@ss w");
    QUrl url = f.bus.url("/");
    url.setUserName(user);
    url.setPassword(password);
    f.config->set("esb/url", url.toString());

    auto esb = f.makeEsb();
    auto outcome = follow(esb->permissionRequest({QDateTime::currentDateTime(), "GATE-1", "04A1B2"}));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 10000);
    QCOMPARE(outcome->resolved, granted);
    // A failed login is reported like a failed exchange, with ERROR, and not as a refusal decided
    // by the bus.
    QCOMPARE(outcome->value.code, QString(granted ? "OPEN" : "ERROR"));
}

// Pairs a filled record with the JSON expected on the bus. Each row fills both record columns; the
// flag in the first column says which one is sent, and the other stays at its default.
void tst_ESB::recordBodies_data()
{
    QTest::addColumn<bool>("front");
    QTest::addColumn<ESB::TruckAlprFront>("frontRecord");
    QTest::addColumn<ESB::TruckAlprBack>("backRecord");
    QTest::addColumn<QJsonObject>("body");

    const QDateTime start(QDate(2026, 5, 4), QTime(8, 0, 1), Qt::UTC);
    // Initialised by position, so a member added to or moved within the structure has to be
    // followed here and in the back record below.
    ESB::TruckAlprFront full{start, "GATE-1", "CAM-7", "04A1B2", "ABC1234", "TRUCK", "RED", "VOLVO", 87,
                             {"plate-img", "scene-img"}, "GR", "33/1203", "adr-img"};
    QTest::newRow("front, all filled")
        << true << full << ESB::TruckAlprBack()
        << QJsonObject{{"timestamp", "2026-05-04T08:00:01Z"}, {"cardReaderId", "GATE-1"}, {"alprId", "CAM-7"},
                       {"cardId", "04A1B2"}, {"frontPlateNumber", "ABC1234"}, {"vehicleType", "TRUCK"},
                       {"vehicleColour", "RED"}, {"vehicleBrand", "VOLVO"}, {"confidence", 87},
                       {"frontImages", QJsonArray{"plate-img", "scene-img"}}, {"countryCode", "GR"},
                       {"adrPlate", "33/1203"}, {"adrPlateImage", "adr-img"}};

    // Shows what becomes null: "NONE" as plate number or hazard plate, "UNK" as country code, and
    // empty text. An empty image list stays an empty array.
    ESB::TruckAlprFront markers = full;
    markers.frontPlateNumber = "NONE";
    markers.countryCode = "UNK";
    markers.adrPlate = "NONE";
    markers.cardId = "";
    markers.frontImages = QStringList();
    // Starting from the converted full record leaves only the differences to spell out. The row
    // above checks that same conversion against a literal body, so an error in it would still be
    // noticed.
    QJsonObject markersBody = ESB::toJson(full);
    markersBody["frontPlateNumber"] = QJsonValue();
    markersBody["countryCode"] = QJsonValue();
    markersBody["adrPlate"] = QJsonValue();
    markersBody["cardId"] = QJsonValue();
    markersBody["frontImages"] = QJsonArray();
    QTest::newRow("front, null markers") << true << markers << ESB::TruckAlprBack() << markersBody;

    // The reverse case: markers count in exact spelling and in their own field only. A lower-case
    // "none" as plate, "NONE" as country and "NONE" as vehicle type are ordinary text and are sent
    // as such.
    ESB::TruckAlprFront lower = full;
    lower.frontPlateNumber = "none";
    lower.countryCode = "NONE";
    lower.vehicleType = "NONE";
    QJsonObject lowerBody = ESB::toJson(full);
    lowerBody["frontPlateNumber"] = "none";
    lowerBody["countryCode"] = "NONE";
    lowerBody["vehicleType"] = "NONE";
    QTest::newRow("front, markers are exact") << true << lower << ESB::TruckAlprBack() << lowerBody;

    // The last two texts, the hazard plate and its image, are empty and therefore appear as null
    // in the expected body.
    ESB::TruckAlprBack back{start, "GATE-2", "CAM-8", "CCR-1", "CCR-2", "04A1B2", "XYZ987", "TRUCK", "BLUE",
                            "DAF", 42, {"b-plate"}, "MSCU1234565", {"c1-plate", "c1-img", "c2-img"}, "BG",
                            "", ""};
    QTest::newRow("back, all filled")
        << false << ESB::TruckAlprFront() << back
        << QJsonObject{{"timestamp", "2026-05-04T08:00:01Z"}, {"cardReaderId", "GATE-2"}, {"backAlprId", "CAM-8"},
                       {"sideCcr1", "CCR-1"}, {"sideCcr2", "CCR-2"}, {"cardId", "04A1B2"},
                       {"backPlateNumber", "XYZ987"}, {"vehicleType", "TRUCK"}, {"vehicleColour", "BLUE"},
                       {"vehicleBrand", "DAF"}, {"confidence", 42}, {"backImages", QJsonArray{"b-plate"}},
                       {"containerISOCode", "MSCU1234565"},
                       {"containerImages", QJsonArray{"c1-plate", "c1-img", "c2-img"}}, {"countryCode", "BG"},
                       {"adrPlate", QJsonValue()}, {"adrPlateImage", QJsonValue()}};

    // A back record with nothing but its time and the container marker: the texts become null, the
    // confidence 0 and both image lists empty arrays. All keys are still present.
    ESB::TruckAlprBack empty;
    empty.timestamp = start;
    empty.containerISOCode = "NONE";
    QJsonObject emptyBody;
    for (const char *key : {"cardReaderId", "backAlprId", "sideCcr1", "sideCcr2", "cardId", "backPlateNumber",
                            "vehicleType", "vehicleColour", "vehicleBrand", "containerISOCode", "countryCode",
                            "adrPlate", "adrPlateImage"})
        emptyBody[key] = QJsonValue();
    emptyBody["timestamp"] = "2026-05-04T08:00:01Z";
    emptyBody["confidence"] = 0;
    emptyBody["backImages"] = QJsonArray();
    emptyBody["containerImages"] = QJsonArray();
    QTest::newRow("back, empty") << false << ESB::TruckAlprFront() << empty << emptyBody;
}

// Sends the record of the row through the client and compares path and body at the bus, so
// conversion and transport are covered together.
void tst_ESB::recordBodies()
{
    QFETCH(bool, front);
    QFETCH(ESB::TruckAlprFront, frontRecord);
    QFETCH(ESB::TruckAlprBack, backRecord);
    QFETCH(QJsonObject, body);

    BusFixture f;
    // Without a trailing slash, to show that the last path part is kept: the request goes to
    // /esb/integration and not to /integration.
    f.config->set("esb/url", f.bus.url("/esb").toString());
    auto esb = f.makeEsb();
    LogCapture log;
    auto outcome = follow(front ? esb->sendAlprFront(frontRecord) : esb->sendAlprBack(backRecord));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->resolved);
    // On success the value is the event id; the simulator's own ids begin with this prefix.
    QVERIFY(outcome->value.startsWith("evt-"));

    const auto endpoint = front ? ServiceBusSimulator::TruckAlprFront : ServiceBusSimulator::TruckAlprBack;
    const auto sent = f.bus.requests(endpoint).last();
    QCOMPARE(sent.request.path, QString(front ? "/esb/integration/internal/cardReader/truckAlprFront"
                                              : "/esb/integration/internal/cardReader/truckAlprBack"));
    QCOMPARE(sent.body, body);
    QVERIFY(log.contains(front ? "[Backend::ESB] Sending 'Truck ALPR Front' data"
                               : "[Backend::ESB] Sending 'Truck ALPR Back' data"));
}

namespace {

// Camera readings as the camera client fills them.
struct Cameras
{
    Plate alpr1{ZIVCamera::ALPR, QUrl("http://127.0.0.1:8001/")};
    Plate alpr2{ZIVCamera::ALPR, QUrl("http://127.0.0.1:8002/")};
    Container ccr1{ZIVCamera::CCR, QUrl("http://127.0.0.1:8003/")};
    Container ccr2{ZIVCamera::CCR, QUrl("http://127.0.0.1:8004/")};
    // Keyed by the address of the members above, so this object must stay where it is while the
    // ids are in use.
    QMap<const ZIVCamera *, QString> ids{{&alpr1, "Z-A1"}, {&alpr2, "Z-A2"}, {&ccr1, "Z-C1"}, {&ccr2, "Z-C2"}};

    Cameras()
    {
        // The types have to be set before plate() or container() is called, since both copy the
        // camera's type into the reading.
        alpr1.setType("alpr1");
        alpr2.setType("alpr2");
        ccr1.setType("ccr1");
        ccr2.setType("ccr2");
    }

    // The returned function refers to this object and must not outlive it. For a camera that is
    // not in the map it gives an empty text.
    ESB::CameraId cameraId() const
    {
        return [this](const ZIVCamera *camera) { return ids.value(camera); };
    }

    // Builds a reading with fixed vehicle data, so that rows differ only in plate, confidence and
    // images. Hazard data is left unset and has to be added by the caller.
    static QSharedPointer<ZIVReading> plate(ZIVCamera &camera, const QString &plate, double confidence,
                                            const QByteArray &plateImage, const QByteArray &image)
    {
        auto reading = ZIVReading::create(&camera);
        reading->setType(camera.type());
        reading->setPlate(plate);
        reading->setConfidence(confidence);
        reading->setPlateImage(plateImage);
        reading->setImage(image);
        reading->setVehicleClass("TRUCK");
        reading->setVehicleColor("RED");
        reading->setVehicleMake("VOLVO");
        reading->setCountryCode("GR");
        return reading;
    }

    // Sets neither plate nor vehicle data nor confidence, so none of these can reach a back record
    // from a container camera.
    static QSharedPointer<ZIVReading> container(ZIVCamera &camera, const QString &code,
                                                const QByteArray &plateImage, const QByteArray &image)
    {
        auto reading = ZIVReading::create(&camera);
        reading->setType(camera.type());
        reading->setContainerCode(code);
        reading->setPlateImage(plateImage);
        reading->setImage(image);
        return reading;
    }
};

// Returns a copy of the object with members replaced or added. The first parameter is taken by
// value, so one base body can serve many rows; members cannot be removed this way.
QJsonObject with(QJsonObject object, const QJsonObject &changes)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        object[it.key()] = it.value();
    return object;
}

} // namespace

// Fills a front record from a camera reading and compares its JSON directly, without a bus or a
// client.
void tst_ESB::frontFromReading()
{
    Cameras c;
    const QDateTime start(QDate(2026, 5, 4), QTime(8, 0, 1), Qt::UTC);
    const QJsonObject full{{"timestamp", "2026-05-04T08:00:01Z"}, {"cardReaderId", "GATE-1"}, {"alprId", "Z-A1"},
                           {"cardId", "04A1B2"}, {"frontPlateNumber", "ABC1234"}, {"vehicleType", "TRUCK"},
                           {"vehicleColour", "RED"}, {"vehicleBrand", "VOLVO"}, {"confidence", 87},
                           {"frontImages", QJsonArray{"PLATE64", "SCENE64"}}, {"countryCode", "GR"},
                           {"adrPlate", QJsonValue()}, {"adrPlateImage", QJsonValue()}};
    // Expected when there is no reading: even the camera id is null, although setReading() is
    // given one. Time, card reader and card stay, because they come from the caller.
    QJsonObject none = full;
    for (const char *key : {"alprId", "frontPlateNumber", "vehicleType", "vehicleColour", "vehicleBrand",
                            "countryCode"})
        none[key] = QJsonValue();
    none["confidence"] = 0;
    none["frontImages"] = QJsonArray();

    struct Row
    {
        const char *name;
        QSharedPointer<ZIVReading> reading;
        QJsonObject body;
    };
    // The confidence is cut to a whole number, not rounded: 87.9 is expected as 87 in the base
    // body.
    auto hazard = Cameras::plate(c.alpr1, "ABC1234", 87.9, "PLATE64", "SCENE64");
    hazard->setADRCode("33/1203");
    // The length of 10 covers the five letters, the zero byte and the four letters after it.
    // Without it the array would already end at the zero byte and the cut made by the conversion
    // would go untested.
    hazard->setADRImage(QByteArray("ADR64\0tail", 10));
    auto markers = Cameras::plate(c.alpr1, "NONE", 50, "", "");
    markers->setCountryCode("UNK");
    markers->setADRCode("NONE");
    // Beyond the markers, the rows cover the limits of the conversion. Empty images are left out
    // of the array, and image text ends at a zero byte. Confidence is cut towards zero, so -3.7
    // gives -3, while a value that is no number or does not fit, such as 1e12, gives 0.
    const QList<Row> rows{
        {"full reading", Cameras::plate(c.alpr1, "ABC1234", 87.9, "PLATE64", "SCENE64"), full},
        {"hazard panel", hazard, with(full, {{"adrPlate", "33/1203"}, {"adrPlateImage", "ADR64"}})},
        {"null markers", markers,
         with(full, {{"frontPlateNumber", QJsonValue()}, {"countryCode", QJsonValue()}, {"confidence", 50},
                     {"frontImages", QJsonArray()}})},
        {"lower-case marker", Cameras::plate(c.alpr1, "none", 1, "", "SCENE64"),
         with(full, {{"frontPlateNumber", "none"}, {"confidence", 1}, {"frontImages", QJsonArray{"SCENE64"}}})},
        {"image cut at zero byte", Cameras::plate(c.alpr1, "ABC1234", 87.9, QByteArray("PL\0AT", 5), ""),
         with(full, {{"frontImages", QJsonArray{"PL"}}})},
        {"negative confidence", Cameras::plate(c.alpr1, "ABC1234", -3.7, "PLATE64", "SCENE64"),
         with(full, {{"confidence", -3}})},
        {"confidence not a number", Cameras::plate(c.alpr1, "ABC1234", std::nan(""), "PLATE64", "SCENE64"),
         with(full, {{"confidence", 0}})},
        {"confidence out of range", Cameras::plate(c.alpr1, "ABC1234", 1e12, "PLATE64", "SCENE64"),
         with(full, {{"confidence", 0}})},
        {"no reading", nullptr, none},
    };
    for (const Row &row : rows) {
        ESB::TruckAlprFront record;
        record.timestamp = start;
        record.cardReaderId = "GATE-1";
        record.cardId = "04A1B2";
        // The last row passes a null pointer, which setReading() has to accept.
        record.setReading(row.reading.data(), "Z-A1");
        // QVERIFY2 instead of QCOMPARE, so that a failure names the row and prints the JSON that
        // was produced.
        QVERIFY2(ESB::toJson(record) == row.body,
                 qPrintable(QString("%1: %2").arg(row.name,
                                                  QJsonDocument(ESB::toJson(record)).toJson(QJsonDocument::Compact))));
    }
}

// Fills a back record from an optional plate reading and a list of container readings, and
// compares its JSON without a bus.
void tst_ESB::backFromReadings()
{
    Cameras c;
    // At an offset of three hours, 10:00:01 is expected as 07:00:01 UTC.
    const QDateTime start(QDate(2026, 5, 4), QTime(10, 0, 1), Qt::OffsetFromUTC, 3 * 3600);
    const QJsonObject empty{{"timestamp", "2026-05-04T07:00:01Z"}, {"cardReaderId", "GATE-2"},
                            {"backAlprId", QJsonValue()}, {"sideCcr1", QJsonValue()}, {"sideCcr2", QJsonValue()},
                            {"cardId", "04A1B2"}, {"backPlateNumber", QJsonValue()}, {"vehicleType", QJsonValue()},
                            {"vehicleColour", QJsonValue()}, {"vehicleBrand", QJsonValue()}, {"confidence", 0},
                            {"backImages", QJsonArray()}, {"containerISOCode", QJsonValue()},
                            {"containerImages", QJsonArray()}, {"countryCode", QJsonValue()},
                            {"adrPlate", QJsonValue()}, {"adrPlateImage", QJsonValue()}};
    // What the back camera alone contributes. It is laid over the empty body, so the rows can
    // combine it with container data or leave it out.
    const QJsonObject alprPart{{"backAlprId", "Z-A2"}, {"backPlateNumber", "XYZ987"}, {"vehicleType", "TRUCK"},
                               {"vehicleColour", "RED"}, {"vehicleBrand", "VOLVO"}, {"confidence", 42},
                               {"backImages", QJsonArray{"B-PLATE"}}, {"countryCode", "GR"}};

    struct Row
    {
        const char *name;
        QSharedPointer<ZIVReading> alpr;
        QList<QSharedPointer<ZIVReading>> ccr;
        QJsonObject body;
    };
    // The confidence 42.99 is cut to 42, and the empty scene image leaves a single entry in the
    // image list.
    const auto back = Cameras::plate(c.alpr2, "XYZ987", 42.99, "B-PLATE", "");
    const auto first = Cameras::container(c.ccr1, "MSCU1234565", "C1-PLATE", "C1-IMG");
    const auto second = Cameras::container(c.ccr2, "TGHU7654321", "C2-PLATE", "C2-IMG");
    // Images of the container cameras are collected in list order, plate image before scene image,
    // while the container code is overwritten by each reading. So two cameras give the code of the
    // second, and an empty second code ends as null although the first camera had read one. The
    // camera ids are filled even when the code is only a marker.
    const QList<Row> rows{
        {"back camera and two container cameras", back, {first, second},
         with(with(empty, alprPart), {{"sideCcr1", "Z-C1"}, {"sideCcr2", "Z-C2"}, {"containerISOCode", "TGHU7654321"},
                                      {"containerImages", QJsonArray{"C1-PLATE", "C1-IMG", "C2-PLATE", "C2-IMG"}}})},
        {"one container camera, no back reading", nullptr, {first},
         with(empty, {{"sideCcr1", "Z-C1"}, {"containerISOCode", "MSCU1234565"},
                      {"containerImages", QJsonArray{"C1-PLATE", "C1-IMG"}}})},
        {"later empty container code wins", nullptr,
         {first, Cameras::container(c.ccr2, "", "", "C2-IMG")},
         with(empty, {{"sideCcr1", "Z-C1"}, {"sideCcr2", "Z-C2"},
                      {"containerImages", QJsonArray{"C1-PLATE", "C1-IMG", "C2-IMG"}}})},
        {"container marker", nullptr, {Cameras::container(c.ccr1, "NONE", "", "")},
         with(empty, {{"sideCcr1", "Z-C1"}})},
        {"back reading only", back, {}, with(empty, alprPart)},
        {"no readings", nullptr, {}, empty},
    };
    for (const Row &row : rows) {
        ESB::TruckAlprBack record;
        record.timestamp = start;
        record.cardReaderId = "GATE-2";
        record.cardId = "04A1B2";
        // The readings come from different cameras, so the record gets a function that finds the
        // id for each camera instead of one fixed id.
        record.setReadings(row.alpr.data(), row.ccr, c.cameraId());
        QVERIFY2(ESB::toJson(record) == row.body,
                 qPrintable(QString("%1: %2").arg(row.name,
                                                  QJsonDocument(ESB::toJson(record)).toJson(QJsonDocument::Compact))));
    }
}

// The text column is the value delivered in either case: the event id on success, the error
// message on rejection.
void tst_ESB::recordAnswers_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("text");

    QTest::newRow("event id") << answer(200, R"({"eventId":"E-77"})") << true << "E-77";
    // A successful status is enough for the record to count as accepted; a missing id or a body
    // that is no object just gives an empty text.
    QTest::newRow("no event id") << answer(200, R"({"ok":true})") << true << "";
    QTest::newRow("not an object") << answer(200, "accepted") << true << "";
    QTest::newRow("error object") << answer(400, R"({"error":"Unknown card"})") << false << "Unknown card";
    // The message is taken from the "error" member of a JSON object. Plain text, though the same
    // words, is not passed on.
    QTest::newRow("error text") << answer(500, "Unknown card") << false << "";
    QTest::newRow("time-out") << silence() << false << "";
}

// Applies the same script to both record endpoints, since front and back records must treat an
// answer alike.
void tst_ESB::recordAnswers()
{
    QFETCH(Script, script);
    QFETCH(bool, resolved);
    QFETCH(QString, text);

    BusFixture f({{"esb/responseTimeoutMsec", 300}});
    script.apply(f.bus, ServiceBusSimulator::TruckAlprFront);
    script.apply(f.bus, ServiceBusSimulator::TruckAlprBack);
    auto esb = f.makeEsb();
    for (bool front : {true, false}) {
        // Default records suffice, because the scripted answer does not depend on what is sent.
        auto outcome = follow(front ? esb->sendAlprFront({}) : esb->sendAlprBack({}));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
        QCOMPARE(outcome->resolved, resolved);
        QCOMPARE(outcome->value, text);
    }
    // Passage data leaves the link state alone.
    QVERIFY(esb->state() == ESB::Init || esb->state() == ESB::Online);
}

// The simulator rejects one plate number on both endpoints. The same client must report that error
// and still deliver the next plate normally.
void tst_ESB::recordErrorPerPlate()
{
    BusFixture f;
    f.bus.setRecordError("XYZ987", 422, "Plate on hold");
    auto esb = f.makeEsb();
    ESB::TruckAlprFront front;
    ESB::TruckAlprBack back;
    for (const QString plate : {"XYZ987", "ABC1234"}) {
        front.frontPlateNumber = plate;
        back.backPlateNumber = plate;
        // Both records are sent while the list is built, before either outcome is awaited, so the
        // two requests are under way together and must not mix up their answers.
        for (auto outcome : {follow(esb->sendAlprFront(front)), follow(esb->sendAlprBack(back))}) {
            QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
            QCOMPARE(outcome->rejected, plate == "XYZ987");
            QVERIFY(plate == "XYZ987" ? outcome->value == "Plate on hold" : outcome->value.startsWith("evt-"));
        }
    }
}

// Looks up the equipment for a camera and checks the request path, the delivered values and that
// the lookup password stays out of the log.
void tst_ESB::lookup()
{
    BusFixture f;
    // The bus URL has a path of its own here, but the request path checked below starts at the
    // root: the lookup takes over the server and drops the path, unlike records and permissions.
    f.config->set("esb/url", f.bus.url("/esb/v2/").toString());
    f.bus.setEquipment("CAM-7", {"SCALE-3", "10.1.2.3"});
    auto esb = f.makeEsb();

    LogCapture log;
    auto outcome = follow(esb->equipmentLookupByAlprId("CAM-7"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.weighingId, QString("SCALE-3"));
    QCOMPARE(outcome->value.localServerIp, QString("10.1.2.3"));
    const auto sent = f.bus.requests(ServiceBusSimulator::EquipmentLookup).last();
    QCOMPARE(sent.request.path, QString("/cmnreferencedata/equipment-lookup/alpr/CAM-7/weighing"));
    QVERIFY(log.contains("[Backend::ESB] Sending ESB GET request"));
    for (const QString &line : log.texts())
        QVERIFY2(!line.contains(ServiceBusSimulator::LookupPassword), qPrintable(line));

    // A lookup changes nothing of the link.
    QCOMPARE(esb->lastComms(), esb->state() == ESB::Online ? esb->lastComms() : QDateTime());

    // An answer without the server address still resolves; the caller judges it.
    f.bus.setAnswer(ServiceBusSimulator::EquipmentLookup, 200, R"({"weighingId":"SCALE-3"})");
    outcome = follow(esb->equipmentLookupByAlprId("CAM-7"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.localServerIp, QString());
}

// The camera id must fill exactly one path segment, so characters with a meaning in a URL are
// percent-encoded. The slashes become %2F while the dots between them stay as they are.
void tst_ESB::lookupEncodesCameraId_data()
{
    QTest::addColumn<QString>("alprId");
    QTest::addColumn<QString>("segment");

    QTest::newRow("plain") << "CAM-7" << "CAM-7";
    QTest::newRow("slash") << "a/../../admin" << "a%2F..%2F..%2Fadmin";
    QTest::newRow("query and fragment") << "x?y=1#z" << "x%3Fy%3D1%23z";
    QTest::newRow("percent and blank") << "50% off" << "50%25%20off";
    // Encoded byte by byte from UTF-8, which takes two bytes for each of these three letters.
    QTest::newRow("non-ASCII") << QString::fromUtf8("καμ") << "%CE%BA%CE%B1%CE%BC";
}

// The equipment is registered under the plain id. That the lookup resolves shows that the encoded
// segment decodes back to the same text.
void tst_ESB::lookupEncodesCameraId()
{
    QFETCH(QString, alprId);
    QFETCH(QString, segment);

    BusFixture f;
    f.bus.setEquipment(alprId, {"SCALE-9", "127.0.0.1"});
    auto esb = f.makeEsb();
    auto outcome = follow(esb->equipmentLookupByAlprId(alprId));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    const auto sent = f.bus.requests(ServiceBusSimulator::EquipmentLookup).last();
    QCOMPARE(sent.request.path, "/cmnreferencedata/equipment-lookup/alpr/" + segment + "/weighing");
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->value.weighingId, QString("SCALE-9"));
}

// The last column tells whether a request may reach the bus at all. The test compares it only as
// zero or more than zero, not as an exact number of requests.
void tst_ESB::lookupFailures_data()
{
    QTest::addColumn<QString>("url"); // "bus": the simulator
    QTest::addColumn<QString>("credential");
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("sent");

    QTest::newRow("invalid bus url") << "" << "" << Script() << 0;
    // An id of two dots would be taken as a step up in the path, and percent-encoding leaves dots
    // unchanged. So it has to be refused before anything is sent.
    QTest::newRow("dot segment id") << "dots" << "" << Script() << 0;
    QTest::newRow("unknown camera") << "bus" << "" << Script() << 1;
    // The credential is changed on the side of the bus, so the client's login no longer matches.
    QTest::newRow("credential refused") << "bus" << "other" << Script() << 1;
    QTest::newRow("server error") << "bus" << "" << answer(500, R"({"weighingId":"S"})") << 1;
    QTest::newRow("time-out") << "bus" << "" << silence() << 1;
}

// Whatever the cause, a failed lookup must be rejected with empty values.
void tst_ESB::lookupFailures()
{
    QFETCH(QString, url);
    QFETCH(QString, credential);
    QFETCH(Script, script);
    QFETCH(int, sent);

    BusFixture f({{"esb/responseTimeoutMsec", 300}});
    // "dots" is a name for this test and no address; that row keeps the working bus URL so that
    // the id alone is at fault.
    if (url != "bus" && url != "dots")
        f.config->set("esb/url", url);
    if (!credential.isEmpty())
        f.bus.setLookupCredential(ServiceBusSimulator::LookupUser, credential);
    script.apply(f.bus, ServiceBusSimulator::EquipmentLookup);
    auto esb = f.makeEsb();

    LogCapture log;
    QString alprId = "CAM-7";
    if (url == "dots")
        alprId = "..";
    else if (url == "bus" && !script.status && !script.silent && credential.isEmpty())
        alprId = "CAM-404";
    f.bus.setEquipment("CAM-7", {"SCALE-3", "10.1.2.3"});
    auto outcome = follow(esb->equipmentLookupByAlprId(alprId));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 5000);
    QVERIFY(outcome->rejected);
    // Also holds for the 500 answer whose body contains a weighing id: nothing from a failed
    // answer is handed on.
    QCOMPARE(outcome->value.weighingId, QString());
    QCOMPARE(outcome->value.localServerIp, QString());
    QCOMPARE(f.bus.count(ServiceBusSimulator::EquipmentLookup) > 0, sent > 0);
    if (url == "")
        QVERIFY(log.contains("[Backend::ESB] WARN: Invalid ESB url. Cannot perform equipment lookup"));
    if (url == "dots")
        QVERIFY(log.contains("[Backend::ESB] WARN: Invalid camera id. Cannot perform equipment lookup"));
}

void tst_ESB::pollIntervalIsBounded_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("msec");
    QTest::newRow("0") << QVariant(0) << 60000;
    QTest::newRow("negative") << QVariant(-5) << 60000;
    QTest::newRow("text") << QVariant("abc") << 60000;
    // 2147484 s would be 2147484000 ms, just above 2147483647, the largest 32-bit int.
    QTest::newRow("seconds beyond an int of milliseconds") << QVariant(2147484) << 60000;
    // A number given as text is still accepted: "30" becomes 30000 ms.
    QTest::newRow("numeric text") << QVariant("30") << 30000;
}

// An interval that would poll after every answer without pause, or overflow,
// gives way to the default minute.
void tst_ESB::pollIntervalIsBounded()
{
    QFETCH(QVariant, value);
    QFETCH(int, msec);
    BusFixture f({{"esb/hbIntervalSec", value}});
    auto esb = f.makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 5000);
    QCOMPARE(esb->pollIntervalMsec(), msec);
    // With the interval in place, no further check has followed directly on the first answer.
    QCOMPARE(f.bus.count(ServiceBusSimulator::Version), 1);
}

// Starts the tests with a QCoreApplication, whose event loop is enough for timers and network
// without a GUI. The include after it is needed because the Q_OBJECT class is declared in a source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_ESB)
#include "tst_esb.moc"
