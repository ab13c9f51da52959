/*
 * Checks both directions of an Update proxy: how status and progress messages turn into its
 * properties and signals, and which requests refresh, check, install and trigger publish. A
 * simulated service records the requests and answers them only where a test switches that on. The
 * tests depend on their order: the first one builds a proxy before the client is connected and
 * then connects it, and the last one stops the broker. Those in between call makeProxyInDownload()
 * for a new proxy in a known state, then act on it and compare values, signals, requests or log
 * lines.
 */
#include "ProxyFixture.h"
#include "SignalRecorder.h"
#include "Update.h"
#include "UpdateSimulator.h"

#include <QtTest>

using manager::Update;
using sim::UpdateSimulator;

namespace {

const QString Root = QStringLiteral("orvo/update");

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT

private:
    ProxyFixture *fx = nullptr;
    UpdateSimulator *updSim = nullptr;
    // Unlike the fixture this is replaced during the run: the first test creates it,
    // makeProxyInDownload() deletes and rebuilds it, and cleanupTestCase() deletes the last one.
    Update *update = nullptr;

    // Collects the values that messages can change, so a test also notices a property that should
    // have stayed the same. The percent is an int, the others are text.
    QVariantMap snapshot()
    {
        return {{"status", update->status()},
                {"current", update->current()},
                {"pending", update->pending()},
                {"progressMessage", update->progressMessage()},
                {"progressPercent", update->progressPercent()}};
    }

    // A fresh proxy on the connected client, brought into a download in
    // progress: version 1.0, pending 2.0, state "Downloading", 40 %.
    void makeProxyInDownload()
    {
        // A failing QVERIFY returns from this helper only; the calling test goes on with the
        // failure recorded.
        QVERIFY(fx->settleNewProbe()); // what the simulator sent before has arrived
        // The old proxy goes first, so that two proxies do not react to the same messages and log
        // twice.
        delete update;
        update = new Update(fx->client, Root);
        QVERIFY(fx->settleNewProbe());
        QVERIFY(fx->deliver(Root + "/status",
                            R"({"updateman": true, "service": true, "version": "1.0", "pending": "2.0",
                                "state": "Downloading"})"));
        // Has to follow the status message, because a status from a running service resets the
        // progress to "Idle" and 0. Code 101 leaves the status at "Downloading".
        QVERIFY(fx->deliver(Root + "/progress", R"({"description": "Downloading 2.0", "percent": 40, "progress": 101})"));
        QCOMPARE(snapshot(), (QVariantMap{{"status", "Downloading"},
                                          {"current", "1.0"},
                                          {"pending", "2.0"},
                                          {"progressMessage", "Downloading 2.0"},
                                          {"progressPercent", 40}}));
        // Forgets the requests received so far, so the exact counts in the tests cover only what
        // they cause themselves.
        updSim->clearRequests();
    }

    // Polls every 10 ms, with qWait() keeping the event loop running so that messages can arrive.
    // It ends at the wanted count or after the fixture's timeout and does not fail by itself: the
    // list may be shorter or longer than count, so callers check its size.
    QList<sim::MqttMessage> waitRequests(const QString &suffix, int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (updSim->requests(suffix).size() < count && clock.elapsed() < ProxyFixture::Timeout)
            QTest::qWait(10);
        return updSim->requests(suffix);
    }

private slots:
    // The client is deliberately left unconnected here, since statusRequestOnConnection() has to
    // observe the proxy before and during the first connection.
    void initTestCase()
    {
        fx = new ProxyFixture;
        updSim = new UpdateSimulator(Root);
        QVERIFY(fx->start(*updSim));
        fx->client.subscribe("other/#", 0);
        fx->client.subscribe("+/" + Root + "/status", 0);
    }

    void cleanupTestCase()
    {
        // The proxy was built on the fixture's client and the fixture was started with the
        // simulator, so they are deleted in that order.
        delete update;
        delete fx;
        delete updSim;
    }

    void init()
    {
        // Runs before each function and data row and undoes the setAnswering(true) of an earlier
        // test, so replies from the simulator cannot mix with hand-delivered messages.
        updSim->setAnswering(false);
    }

    // "Disconnected" until the service reports; the only request on a
    // connection is the status request.
    void statusRequestOnConnection()
    {
        update = new Update(fx->client, Root);
        QCOMPARE(update->status(), QString("Disconnected"));
        QVERIFY(fx->connectClient());
        // The simulator is still silent, so the request is recorded without a reply and the status
        // can be checked as "Disconnected" once more below.
        const QList<sim::MqttMessage> sent = waitRequests("/status/get", 1);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().payload, QByteArray());
        QCOMPARE(sent.first().qos, 0);
        QCOMPARE(sent.first().retain, false);
        // Counts requests on all topics, which shows that nothing besides the status request was
        // sent.
        QCOMPARE(updSim->requests().size(), 1);
        QCOMPARE(update->status(), QString("Disconnected"));

        // The simulated service answers a status request with its document.
        updSim->setAnswering(true);
        // Created before refresh(), so the change caused by the reply cannot be missed.
        QSignalSpy status(update, &Update::statusChanged);
        update->refresh();
        QVERIFY(status.wait(ProxyFixture::Timeout));
        QCOMPARE(update->status(), QString("Idle"));
        QCOMPARE(update->current(), QString("1.0.0"));
    }

    void statusMessages_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QByteArrayList>("emitted");

        const QVariantMap inDownload{{"status", "Downloading"}, {"current", "1.0"}, {"pending", "2.0"},
                                     {"progressMessage", "Downloading 2.0"}, {"progressPercent", 40}};
        // Lays the changed values over the download state, so a row names only what differs from
        // it and everything else is checked as unchanged.
        auto with = [&](const QVariantMap &changes) {
            QVariantMap map = inDownload;
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                map[it.key()] = it.value();
            return map;
        };
        const QVariantMap idle{{"progressMessage", "Idle"}, {"progressPercent", 0}};
        const QByteArrayList stopped{"statusChanged"};

        QTest::newRow("running service")
            << QByteArray(R"({"updateman": true, "service": true, "version": "1.1", "pending": "", "state": "Idle"})")
            << with({{"status", "Idle"}, {"current", "1.1"}, {"pending", ""}, {"progressMessage", "Idle"},
                     {"progressPercent", 0}})
            << QByteArrayList{"currentChanged", "pendingChanged", "statusChanged", "progressMessageChanged",
                              "progressPercentChanged"};
        // A version of "0" is shown as no version. Pending and state equal the starting values,
        // hence no signals for them.
        QTest::newRow("version 0 clears current")
            << QByteArray(R"({"version": "0", "pending": "2.0", "state": "Downloading"})")
            << with({{"current", ""}, {"progressMessage", "Idle"}, {"progressPercent", 0}})
            << QByteArrayList{"currentChanged", "progressMessageChanged", "progressPercentChanged"};
        // If both flags are absent the service counts as running: the document is applied, and
        // only the progress reset is visible.
        QTest::newRow("neither updateman nor service")
            << QByteArray(R"({"version": "1.0", "pending": "2.0", "state": "Downloading"})") << with(idle)
            << QByteArrayList{"progressMessageChanged", "progressPercentChanged"};
        // With the service stopped the rest of the document is ignored: version "9" and state
        // "Idle" are not taken over, and the progress stays at 40.
        QTest::newRow("service false") << QByteArray(R"({"service": false, "version": "9", "state": "Idle"})")
                                       << with({{"status", "Service not running"}}) << stopped;
        // One false flag is enough, even though the other one is true.
        QTest::newRow("updateman false") << QByteArray(R"({"updateman": false, "service": true, "version": "9"})")
                                         << with({{"status", "Service not running"}}) << stopped;
        // A flag that is present must be a real boolean. The text "true" here and the number 1 in
        // the next row both count as not running, unlike an absent flag.
        QTest::newRow("updateman as text") << QByteArray(R"({"updateman": "true", "version": "9"})")
                                           << with({{"status", "Service not running"}}) << stopped;
        QTest::newRow("service as number") << QByteArray(R"({"service": 1, "version": "9"})")
                                           << with({{"status", "Service not running"}}) << stopped;
        // Handled like an empty object and not as a parse error, so every text is cleared and the
        // progress reset.
        QTest::newRow("empty payload")
            << QByteArray() << with({{"status", ""}, {"current", ""}, {"pending", ""}, {"progressMessage", "Idle"},
                                     {"progressPercent", 0}})
            << QByteArrayList{"currentChanged", "pendingChanged", "statusChanged", "progressMessageChanged",
                              "progressPercentChanged"};
        // Wrong types have the same effect as missing members; the number 2 is not turned into the
        // version "2".
        QTest::newRow("mistyped members")
            << QByteArray(R"({"version": 2, "pending": null, "state": ["x"]})")
            << with({{"status", ""}, {"current", ""}, {"pending", ""}, {"progressMessage", "Idle"},
                     {"progressPercent", 0}})
            << QByteArrayList{"currentChanged", "pendingChanged", "statusChanged", "progressMessageChanged",
                              "progressPercentChanged"};
        // The closing brace is missing, so nothing may change and no signal may be emitted, not
        // even the progress reset.
        QTest::newRow("malformed") << QByteArray("{\"state\": \"Idle\"") << inDownload << QByteArrayList();
    }

    void statusMessages()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, emitted);

        makeProxyInDownload();
        LogCapture log;
        // Attached after the proxy has reached its starting state, so the signals of that
        // preparation are not in the list.
        SignalRecorder rec(update);
        QVERIFY(fx->deliver(Root + "/status", payload));
        QCOMPARE(snapshot(), expected);
        QCOMPARE(rec.names(), emitted);
        QCOMPARE(logCount(log, "critical: [Update] Failed to parse JSON message: "),
                 QTest::currentDataTag() == QLatin1String("malformed") ? 1 : 0);
    }

    void progressCodes_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("percent");

        // Inserts the code as raw JSON, which allows forms such as 103.0 or a quoted "204". With
        // 101 the result is {"description": "step", "percent": 70, "progress": 101}.
        auto progress = [](const char *code) {
            return QByteArray(R"({"description": "step", "percent": 70, "progress": )") + code + "}";
        };
        // The status left by makeProxyInDownload(), expected wherever a code must not touch it.
        const QString unchanged = "Downloading";
        QTest::newRow("101") << progress("101") << unchanged << "step" << 70;
        // Among the codes tried here, 102 to 104 report failure and 204 success. Their neighbours
        // 101, 105, 203 and 205 pin the edges: they update message and percent but leave the
        // status alone.
        QTest::newRow("102") << progress("102") << "Installation failed" << "step" << 70;
        QTest::newRow("103") << progress("103") << "Installation failed" << "step" << 70;
        QTest::newRow("104") << progress("104") << "Installation failed" << "step" << 70;
        QTest::newRow("105") << progress("105") << unchanged << "step" << 70;
        QTest::newRow("203") << progress("203") << unchanged << "step" << 70;
        QTest::newRow("204") << progress("204") << "Installation success" << "step" << 70;
        QTest::newRow("205") << progress("205") << unchanged << "step" << 70;
        // JSON does not separate integers from fractions, so 103.0 must act as 103.
        QTest::newRow("103.0") << progress("103.0") << "Installation failed" << "step" << 70;
        // A quoted code is not converted and therefore does not set the status, yet the message
        // and percent beside it are still used.
        QTest::newRow("code as text") << progress("\"204\"") << unchanged << "step" << 70;
        // The fraction is cut off: 45.7 becomes 45, where rounding would give 46.
        QTest::newRow("fractional percent")
            << QByteArray(R"({"description": "half", "percent": 45.7, "progress": 101})") << unchanged << "half" << 45;
        // An empty payload clears message and percent, whereas the malformed one below keeps
        // "Downloading 2.0" and 40.
        QTest::newRow("empty payload") << QByteArray() << unchanged << "" << 0;
        QTest::newRow("malformed") << QByteArray("{\"progress\": 204") << unchanged << "Downloading 2.0" << 40;
    }

    void progressCodes()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, status);
        QFETCH(QString, message);
        QFETCH(int, percent);

        makeProxyInDownload();
        QVERIFY(fx->deliver(Root + "/progress", payload));
        QCOMPARE(update->status(), status);
        QCOMPARE(update->progressMessage(), message);
        QCOMPARE(update->progressPercent(), percent);
        // Versions are the status message's business.
        QCOMPARE(update->current(), QString("1.0"));
        QCOMPARE(update->pending(), QString("2.0"));
    }

    void foreignTopicsIgnored_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::newRow("foreign") << "other/status";
        QTest::newRow("prefix before the root") << "lane/" + Root + "/status";
        // This is the topic the proxy publishes its own check request on; a message there must not
        // be read as status or progress.
        QTest::newRow("request topic") << Root + "/check";
    }

    void foreignTopicsIgnored()
    {
        QFETCH(QString, topic);
        makeProxyInDownload();
        // Makes the shared client receive the request topic as well; without it that row would
        // pass simply because nothing arrived.
        fx->client.subscribe(Root + "/check", 0);
        QVERIFY(fx->settleNewProbe());
        SignalRecorder rec(update);
        // The payload would be visible either way: read as status it gives "Service not running",
        // read as progress "Installation success".
        QVERIFY(fx->deliver(topic, R"({"service": false, "progress": 204})"));
        QCOMPARE(rec.names(), QByteArrayList());
    }

    void checkEndsByTimeout_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QString>("status");
        QTest::newRow("nothing pending") << "" << "No pending updates";
        QTest::newRow("pending version") << "2.0" << "Ready to install";
    }

    void checkEndsByTimeout()
    {
        QFETCH(QString, pending);
        QFETCH(QString, status);

        makeProxyInDownload();
        QVERIFY(fx->deliverJson(Root + "/status", {{"version", "1.0"}, {"pending", pending}, {"state", "Idle"}}));
        // Shortens the wait and is set before check(), which starts the timed phase.
        update->setCheckTimeout(300);
        LogCapture log;
        QSignalSpy changed(update, &Update::statusChanged);

        update->check();
        // check() sets this status itself, before any answer; the simulator is silent in this
        // test.
        QCOMPARE(update->status(), QString("Checking for updates"));
        QCOMPARE(logCount(log, "info: [Update] Checking for updates"), 1);
        const QList<sim::MqttMessage> sent = waitRequests("/check", 1);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().payload, QByteArray());
        QCOMPARE(sent.first().qos, 0);
        QCOMPARE(sent.first().retain, false);

        // A status message does not end the check: the expiry overrides its state.
        QVERIFY(fx->deliverJson(Root + "/status", {{"version", "1.0"}, {"pending", pending}, {"state", "Checked"}}));
        // The pending version decides the outcome: an empty one ends in "No pending updates",
        // "2.0" in "Ready to install". In both rows the "Checked" from the message above is
        // replaced.
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), status, ProxyFixture::Timeout);
        QCOMPARE(logCount(log, "info: [Update] No pedning updates"), 1);
    }

    // A progress message within the check's time ends it: no expiry follows.
    void progressCancelsCheckTimeout()
    {
        makeProxyInDownload();
        update->setCheckTimeout(200);
        LogCapture log;
        update->check();
        QVERIFY(fx->deliver(Root + "/progress", R"({"description": "Checking", "percent": 100, "progress": 101})"));
        QTest::qWait(600); // three times the check's time
        // Code 101 does not set a status, so the text from check() remains once the timer is
        // cancelled.
        QCOMPARE(update->status(), QString("Checking for updates"));
        QCOMPARE(logCount(log, "No pedning updates"), 0);
    }

    void installNeedsPendingVersion()
    {
        makeProxyInDownload();
        // Replaces the "2.0" from the preparation with an empty pending version, the condition
        // under which install() must refuse.
        QVERIFY(fx->deliverJson(Root + "/status", {{"version", "1.0"}, {"pending", ""}, {"state", "Idle"}}));
        LogCapture log;
        update->install();
        QCOMPARE(logCount(log, "warning: [Update] WARN: Cannot install. There are no pending versions"), 1);

        // A request sent after it arrives alone: install sent nothing.
        update->check();
        QCOMPARE(waitRequests("/check", 1).size(), 1);
        // The total over all topics is one, the /check itself. An /install sent earlier on the
        // same connection would have been counted too.
        QCOMPARE(updSim->requests().size(), 1);
    }

    // Install with the simulated service: progress to success, then the
    // pending version becomes the current one.
    void installPendingVersion()
    {
        makeProxyInDownload();
        QVERIFY(fx->deliverJson(Root + "/status", {{"version", "1.0"}, {"pending", "2.0"}, {"state", "Idle"}}));
        // Gives the simulator the same state the proxy was just shown, so its answers continue
        // from there.
        updSim->setStatus({{"updateman", true}, {"service", true}, {"version", "1.0"}, {"pending", "2.0"},
                           {"state", "Idle"}});
        // The script ends with 204, the code that turns the status into "Installation success".
        updSim->setInstallScript({{201, 10, "Installing"}, {204, 100, "Installed"}});
        // Switched on only now, so the preparation above ran without replies from the simulator.
        updSim->setAnswering(true);
        LogCapture log;
        QSignalSpy status(update, &Update::statusChanged);
        update->install();
        QCOMPARE(logCount(log, "info: [Update] Installing pending update : 2.0"), 1);
        QCOMPARE(update->status(), QString("Idle")); // the service tells what follows

        // Progress messages leave the versions alone, so this change shows that a new status
        // document has arrived after the installation.
        QTRY_COMPARE_WITH_TIMEOUT(update->current(), QString("2.0"), ProxyFixture::Timeout);
        QCOMPARE(update->pending(), QString());
        QVERIFY(status.size() >= 2); // "Installation success", then the service's state
        const QList<sim::MqttMessage> sent = updSim->requests("/install");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().payload, QByteArray());
        QCOMPARE(sent.first().qos, 0);
        QCOMPARE(sent.first().retain, false);
    }

    void trigger_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("with checksum")
            << QStringList{"2.1.0", "https://127.0.0.1/vexa-2.1.0.tar", "9e107d9d372bb6826bd81d3542a419d6"}
            << "info: [Update] Triggerring download : v=2.1.0, uri=https://127.0.0.1/vexa-2.1.0.tar, "
               "checksum=9e107d9d372bb6826bd81d3542a419d6";
        // Without the third argument the log line ends in an empty checksum and the request still
        // carries "md5", as an empty text.
        QTest::newRow("without checksum") << QStringList{"2.1.0", "https://127.0.0.1/v.tar"}
                                          << "info: [Update] Triggerring download : v=2.1.0, "
                                             "uri=https://127.0.0.1/v.tar, checksum=";
    }

    void trigger()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, logLine);

        makeProxyInDownload();
        LogCapture log;
        SignalRecorder rec(update);
        // Both call forms are needed, because the two-argument one tests the default for the
        // checksum.
        if (arguments.size() == 3)
            update->trigger(arguments[0], arguments[1], arguments[2]);
        else
            update->trigger(arguments[0], arguments[1]);
        QCOMPARE(logCount(log, logLine), 1);

        const QList<sim::MqttMessage> sent = waitRequests("/trigger", 1);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().qos, 0);
        QCOMPARE(sent.first().retain, false);
        // A line break means the JSON is sent in indented form: compact output has none, and one
        // inside a string would be escaped.
        QVERIFY(sent.first().payload.contains('\n'));
        const QJsonObject doc = jsonObject(sent.first().payload);
        // Compares whole objects, so an additional member would fail as well, while member order
        // is irrelevant. QStringList::value(2) returns an empty string for the two-argument row,
        // which is the expected "md5".
        QCOMPARE(doc, (QJsonObject{{"v", arguments.value(0)},
                                   {"uri", arguments.value(1)},
                                   {"md5", arguments.value(2)},
                                   {"at", 0}}));
        QVERIFY(doc.value("at").isDouble());
        QVERIFY(doc.value("md5").isString());
        QCOMPARE(rec.names(), QByteArrayList()); // the status is not touched
    }

    // Losing the broker shows "Disconnected"; the other values stay.
    void disconnection()
    {
        makeProxyInDownload();
        QVERIFY(fx->stopBroker());
        QCOMPARE(update->status(), QString("Disconnected"));
        QCOMPARE(update->current(), QString("1.0"));
        QCOMPARE(update->pending(), QString("2.0"));
        QCOMPARE(update->progressPercent(), 40);

        // A check while the broker is away still ends by its timer.
        update->setCheckTimeout(100);
        update->check();
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QString("Ready to install"), ProxyFixture::Timeout);
    }
};

// Runs the slots on a QCoreApplication event loop, which the waits and the check timer rely on; no
// GUI is needed.
QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
