/*
 * Runs an Inspector against a simulated service and checks how it turns reports into state and
 * signals, and calls into published requests. One client and one InspectorSimulator serve most
 * tests; refreshOnConnection() must run first, because it builds an inspector before connecting
 * that client. Later tests start from makeProxy(), except the one that stops a broker and so
 * brings its own. State is expected to follow what the service reports, not what was asked for.
 * The power, schedule and monitor tests depend on real time, so they wait with timeouts and
 * compare elapsed time only against lower bounds.
 */
#include "Inspector.h"
#include "InspectorSimulator.h"
#include "ProxyFixture.h"
#include "SignalRecorder.h"

#include <QElapsedTimer>
#include <QtTest>

using manager::Inspector;
using sim::InspectorSimulator;

namespace {
// Shared by inspector and simulator. Expected topics are built from it, and refreshOnConnection()
// cuts it off again to compare suffixes.
const QString Root = QStringLiteral("orvo/inspector");
} // namespace

class TestInspector : public QObject
{
    Q_OBJECT

private:
    ProxyFixture *fx = nullptr;
    InspectorSimulator *insSim = nullptr;
    // May be null between tests or within one; makeProxy() and cleanupTestCase() delete it either
    // way, which is harmless for a null pointer.
    Inspector *inspector = nullptr;

    // Replaces the inspector with one in its initial state: empty status, empty info and volume 0,
    // which the rows of messages() take as their starting point. Requests are cleared last, after
    // the settling, so that a test counts only its own.
    void makeProxy()
    {
        QVERIFY(fx->settleNewProbe()); // what the simulator sent before has arrived
        delete inspector;
        inspector = new Inspector(fx->client, Root);
        QVERIFY(fx->settleNewProbe());
        insSim->clearRequests();
    }

private slots:
    void initTestCase()
    {
        fx = new ProxyFixture;
        insSim = new InspectorSimulator(Root);
        QVERIFY(fx->start(*insSim));
        // The inspector must ignore these topics, but they have to reach the client for that to be
        // tested. They serve the "foreign topic", "deeper topic" and "prefix before the root" rows
        // of messages(); for instance "+/" + Root + "/status" lets "lane/orvo/inspector/status"
        // through.
        fx->client.subscribe("other/#", 0);
        fx->client.subscribe(Root + "/status/+", 0);
        fx->client.subscribe("+/" + Root + "/status", 0);
    }

    void cleanupTestCase()
    {
        delete inspector;
        delete fx;
        delete insSim;
    }

    // Built before the connection: subscribes, publishes nothing; on the
    // connection it asks for audio and statistics.
    void refreshOnConnection()
    {
        // Any value other than the inspector's initial 0 will do: reading 65 later proves that the
        // answer was received.
        insSim->setVolume(65, false);
        LogCapture log;
        inspector = new Inspector(fx->client, Root);
        // The whole list is compared, so building the inspector may log this one line and nothing
        // about a refresh.
        QCOMPARE(logMatching(log, "[Inspector]"), QStringList{"info: [Inspector] Subscribing to topics"});
        QVERIFY(fx->connectClient());

        QTRY_COMPARE_WITH_TIMEOUT(insSim->requests().size(), 4, ProxyFixture::Timeout);
        QStringList topics;
        for (const sim::MqttMessage &m : insSim->requests()) {
            // Leaves the part after the root: "orvo/inspector/audio/get" becomes "/audio/get".
            topics << m.topic.mid(Root.size());
            QCOMPARE(m.payload, QByteArray("{}"));
            QCOMPARE(m.qos, 0);
            QCOMPARE(m.retain, false);
        }
        // The order counts too: audio is asked for first, then memory, disk and cpu.
        QCOMPARE(topics, (QStringList{"/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get"}));
        QCOMPARE(logCount(log, "info: [Inspector] Refreshing data"), 1);

        // The answers: the volume is taken, the statistics are dropped. (The
        // answers to the requests made on connection may come before the
        // subscriptions are renewed, so ask again once they are.)
        QVERIFY(fx->settleNewProbe());
        inspector->refresh();
        // Two in total: one request from the connection and one from the explicit refresh() above.
        QTRY_COMPARE_WITH_TIMEOUT(insSim->requests("/audio/get").size(), 2, ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(inspector->audioVolume(), 65, ProxyFixture::Timeout);
        QVERIFY(inspector->cpu().isEmpty());
        QVERIFY(inspector->memory().isEmpty());
        QVERIFY(inspector->disks().isEmpty());
    }

    // Each row gives the messages that prepare the state, the message under test, and the state
    // and signals expected afterwards. Without preparation the status is "", which differs from
    // "offline".
    void messages_data()
    {
        QTest::addColumn<QStringList>("before");   // "suffix|payload" delivered first
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("version");     // the info map's "version"; "-" when the map is empty
        QTest::addColumn<int>("volume");
        QTest::addColumn<QByteArrayList>("emitted");

        const QStringList none;
        const QByteArrayList quiet;
        const QString info = Root + "/info";
        const QString status = Root + "/status";
        const QString audio = Root + "/audio";

        QTest::newRow("info") << none << info << QByteArray(R"({"service": {"version": "3.1"}})") << "" << "3.1"
                              << 0 << QByteArrayList{"infoChanged"};
        // Info is announced on every message, even an identical one, unlike status and volume,
        // which are announced only on a change.
        QTest::newRow("same info again") << QStringList{R"(/info|{"service": {"version": "3.1"}})"} << info
                                         << QByteArray(R"({"service": {"version": "3.1"}})") << "" << "3.1" << 0
                                         << QByteArrayList{"infoChanged"};
        // The earlier "3.1" is not kept. The map still has its "version" key, now with an empty
        // value, so the column holds "" and not "-".
        QTest::newRow("info without service") << QStringList{R"(/info|{"service": {"version": "3.1"}})"} << info
                                              << QByteArray(R"({"version": "4"})") << "" << "" << 0
                                              << QByteArrayList{"infoChanged"};

        QTest::newRow("running") << none << status << QByteArray(R"({"service": true})") << "online" << "-" << 0
                                 << QByteArrayList{"statusChanged"};
        QTest::newRow("running again") << QStringList{R"(/status|{"service": true})"} << status
                                       << QByteArray(R"({"service": true})") << "online" << "-" << 0 << quiet;
        QTest::newRow("no service member") << QStringList{R"(/status|{"service": true})"} << status
                                           << QByteArray("{}") << "offline" << "-" << 0
                                           << QByteArrayList{"statusChanged"};
        // Only the JSON value true means online. The text "true" gives "offline", and since the
        // status was "" before, that is a change.
        QTest::newRow("service as text") << none << status << QByteArray(R"({"service": "true"})") << "offline"
                                         << "-" << 0 << QByteArrayList{"statusChanged"};
        // An empty payload on the status topic means offline and is not a parse failure:
        // messages() expects no critical line for this row.
        QTest::newRow("empty payload on status") << none << status << QByteArray() << "offline" << "-" << 0
                                                 << QByteArrayList{"statusChanged"};

        QTest::newRow("volume") << none << audio << QByteArray(R"({"internal": {"volume": 40}})") << "" << "-"
                                << 40 << QByteArrayList{"audioVolumeChanged"};
        QTest::newRow("same volume") << QStringList{R"(/audio|{"internal": {"volume": 40}})"} << audio
                                     << QByteArray(R"({"internal": {"volume": 40}})") << "" << "-" << 40 << quiet;
        // The volume is already 0 at the start, so a first report of 0 changes nothing and stays
        // quiet.
        QTest::newRow("first volume 0") << none << audio << QByteArray(R"({"internal": {"volume": 0}})") << ""
                                        << "-" << 0 << quiet;
        // Text is not converted, so "70" reads as 0. After the prepared 40 that is a change, and
        // the signal is due.
        QTest::newRow("volume as text") << QStringList{R"(/audio|{"internal": {"volume": 40}})"} << audio
                                        << QByteArray(R"({"internal": {"volume": "70"}})") << "" << "-" << 0
                                        << QByteArrayList{"audioVolumeChanged"};
        // Only "internal" is read. Its absence gives 0, equal to the starting value, so nothing is
        // emitted.
        QTest::newRow("other device") << none << audio << QByteArray(R"({"hdmi": {"volume": 20}})") << "" << "-"
                                      << 0 << quiet;

        QTest::newRow("cpu statistics") << none << Root + "/stats/cpu" << QByteArray(R"({"load": 0.5})") << ""
                                        << "-" << 0 << quiet;
        // The JSON breaks off early. The message is logged and dropped, and the prepared "online"
        // must survive.
        QTest::newRow("malformed") << QStringList{R"(/status|{"service": true})"} << status
                                   << QByteArray("{\"service\": fals") << "online" << "-" << 0 << quiet;
        QTest::newRow("deeper topic") << none << Root + "/status/extra" << QByteArray(R"({"service": true})") << ""
                                      << "-" << 0 << quiet;
        QTest::newRow("prefix before the root")
            << none << "lane/" + Root + "/status" << QByteArray(R"({"service": true})") << "" << "-" << 0 << quiet;
        QTest::newRow("foreign topic") << none << "other/status" << QByteArray("not json") << "" << "-" << 0
                                       << quiet;
    }

    void messages()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, status);
        QFETCH(QString, version);
        QFETCH(int, volume);
        QFETCH(QByteArrayList, emitted);

        makeProxy();
        // Splits at the first '|' only: "/status|{...}" gives the topic suffix "/status" and
        // everything behind the bar as payload, even if that holds another bar.
        for (const QString &item : before)
            QVERIFY(fx->deliver(Root + item.section('|', 0, 0), item.section('|', 1).toUtf8()));

        // Log and recorder start after the preparing messages, so that their signals and log lines
        // are not counted.
        LogCapture log;
        SignalRecorder rec(inspector);
        QVERIFY(fx->deliver(topic, payload));

        // Compares names and order of all recorded signals, so an unexpected extra signal fails as
        // well.
        QCOMPARE(rec.names(), emitted);
        QCOMPARE(inspector->status(), status);
        if (version == "-")
            QVERIFY(inspector->info().isEmpty());
        else
            QCOMPARE(inspector->info(), (QVariantMap{{"version", version}}));
        QCOMPARE(inspector->audioVolume(), volume);
        QVERIFY(inspector->cpu().isEmpty());

        const bool malformed = QTest::currentDataTag() == QLatin1String("malformed");
        QCOMPARE(logCount(log, "critical: [Inspector] Failed to parse JSON message: "), malformed ? 1 : 0);
        // The log line must appear exactly when the signal does: once on a change, not at all when
        // the status stays the same.
        QCOMPARE(logCount(log, "info: [Inspector] Status changed : " + status),
                 emitted.contains("statusChanged") ? 1 : 0);
    }

    // The call is written as text, a verb and its argument, which requests() splits at the first
    // space.
    void requests_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("volume") << "volume 40" << "/audio/set"
                                << QJsonObject{{"internal", QJsonObject{{"volume", 40}}}}
                                << "info: [Inspector] Setting 'internal' audio volume : 40%";
        // The path contains a space on purpose: it must arrive whole in the payload and in the log
        // line.
        QTest::newRow("play") << "play /usr/share/sounds/card ok.wav" << "/audio/play"
                              << QJsonObject{{"device", "internal"}, {"filepath", "/usr/share/sounds/card ok.wav"}}
                              << "info: [Inspector] Playing audio file (card='internal') : "
                                 "/usr/share/sounds/card ok.wav";
    }

    void requests()
    {
        QFETCH(QString, call);
        QFETCH(QString, suffix);
        QFETCH(QJsonObject, payload);
        QFETCH(QString, logLine);

        makeProxy();
        insSim->setVolume(10, false);
        LogCapture log;
        SignalRecorder rec(inspector);
        // section(' ', 1) returns everything after the first space, so "play
        // /usr/share/sounds/card ok.wav" keeps its full path.
        if (call.startsWith("volume"))
            inspector->setAudioVolume(call.section(' ', 1).toInt());
        else
            inspector->audioPlay(call.section(' ', 1));
        QCOMPARE(rec.names(), QByteArrayList()); // nothing changes before the service reports
        QCOMPARE(logCount(log, logLine), 1);

        QTRY_COMPARE_WITH_TIMEOUT(insSim->requests(suffix).size(), 1, ProxyFixture::Timeout);
        const sim::MqttMessage m = insSim->requests(suffix).first();
        QCOMPARE(m.qos, 0);
        QCOMPARE(m.retain, false);
        // A line break shows that the JSON is sent in indented form, as the compact form has none.
        // The next check compares parsed objects, so spacing and key order do not matter there.
        QVERIFY(m.payload.contains('\n'));
        QCOMPARE(jsonObject(m.payload), payload);
    }

    // The volume changes when the service reports it, not when it is asked.
    void volumeFollowsTheService()
    {
        makeProxy();
        QSignalSpy changed(inspector, &Inspector::audioVolumeChanged);
        inspector->setAudioVolume(40);
        // Still the initial 0, because the setter only publishes a request. The value and the
        // signal come with the service's report, for which the event loop has to run.
        QCOMPARE(inspector->audioVolume(), 0);
        QVERIFY(changed.wait(ProxyFixture::Timeout)); // the simulator reports the new volume
        QCOMPARE(inspector->audioVolume(), 40);
        QCOMPARE(insSim->volumeRequests(), QList<int>{40});
        // Writing through the property system must take the same way: true means that the property
        // exists and is writable, and 55 shows up only after the service has reported it.
        QVERIFY(inspector->setProperty("audioVolume", 55));
        QVERIFY(changed.wait(ProxyFixture::Timeout));
        QCOMPARE(inspector->audioVolume(), 55);
    }

    void powerRequests_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("reboot") << "reboot";
        QTest::newRow("shutdown") << "shutdown";
    }

    // The request goes out after the delay, and only then is it announced.
    void powerRequests()
    {
        QFETCH(QString, action);
        makeProxy();
        inspector->setPowerRequestDelay(300);
        const bool reboot = action == "reboot";
        // Both signals have the same signature, so one spy can be pointed at either, and a single
        // test body covers both actions.
        QSignalSpy started(inspector, reboot ? &Inspector::systemRebootStarted : &Inspector::systemShutdownStarted);
        QSignalSpy requested(insSim, &InspectorSimulator::powerRequested);
        LogCapture log;

        QElapsedTimer clock;
        clock.start();
        reboot ? inspector->systemReboot() : inspector->systemShutdown();
        QCOMPARE(logCount(log, reboot ? "info: [Inspector] Requesting System reboot"
                                          : "info: [Inspector] Requesting System shutdown"),
                 1);
        // Checked before the event loop runs again: the call has logged its intention, but nothing
        // has been announced yet.
        QCOMPARE(started.count(), 0);
        QVERIFY(started.wait(ProxyFixture::Timeout));
        // The bound is the 300 ms delay less 5 %, so 300 - 15 = 285, which leaves room for a
        // coarse timer that fires early.
        QVERIFY2(clock.elapsed() >= 285, qPrintable(QString::number(clock.elapsed())));

        // The request may have reached the simulator during the previous wait. Waiting for another
        // signal would then time out, so the count is looked at first.
        QVERIFY(requested.count() || requested.wait(ProxyFixture::Timeout));
        const QList<sim::MqttMessage> sent = insSim->requests("/power/" + action + "/request/1");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().payload, QByteArray());
        QCOMPARE(sent.first().qos, 0);
        QCOMPARE(sent.first().retain, false);

        // Each call sends its own request.
        reboot ? inspector->systemReboot() : inspector->systemShutdown();
        // Called again while the previous delay is still running: pending requests are not merged.
        // With the first one that makes 3 requests and 3 announcements.
        reboot ? inspector->systemReboot() : inspector->systemShutdown();
        QTRY_COMPARE_WITH_TIMEOUT(insSim->powerRequests().size(), 3, ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 3, ProxyFixture::Timeout);
        for (const InspectorSimulator::PowerRequest &r : insSim->powerRequests())
            QCOMPARE(r.action, action);
        insSim->clearRequests();
    }

    // Without a broker the request is lost: no announcement, a logged failure.
    void powerRequestWithoutBroker()
    {
        // A private broker is stopped here, so the shared one stays up for the remaining tests.
        ProxyFixture local;
        InspectorSimulator localSim(Root);
        QVERIFY(local.start(localSim));
        Inspector proxy(local.client, Root);
        proxy.setPowerRequestDelay(50);
        QVERIFY(local.connectClient());
        QVERIFY(local.stopBroker());

        QSignalSpy reboot(&proxy, &Inspector::systemRebootStarted);
        QSignalSpy shutdown(&proxy, &Inspector::systemShutdownStarted);
        LogCapture log;
        // Both delays are pending together, and each ends in its own log line. The failure shows
        // only when the delay has run out, hence the waiting checks.
        proxy.systemReboot();
        proxy.systemShutdown();
        QTRY_COMPARE_WITH_TIMEOUT(logCount(log, "critical: [Inspector] ERROR: System reboot request could not be sent"),
                                  1, ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(
            logCount(log, "critical: [Inspector] ERROR: System shutdown request could not be sent"), 1,
            ProxyFixture::Timeout);
        // Read after both failures have been logged, when each request has had its chance to be
        // announced.
        QCOMPARE(reboot.count(), 0);
        QCOMPARE(shutdown.count(), 0);
    }

    // The pending delay dies with the inspector.
    void delayBoundToLifetime()
    {
        makeProxy();
        // Long enough for the inspector to be deleted while the request is still pending.
        inspector->setPowerRequestDelay(100);
        inspector->systemReboot();
        delete inspector;
        // makeProxy() deletes whatever this pointer holds, so it must not keep the address of the
        // deleted object.
        inspector = nullptr;
        // A later request from a new inspector is the only one that arrives.
        makeProxy();
        // Longer than the 100 ms above, so the deleted inspector's delay has passed by the time
        // the shutdown request is counted.
        inspector->setPowerRequestDelay(300);
        inspector->systemShutdown();
        QTRY_COMPARE_WITH_TIMEOUT(insSim->requests().size(), 1, ProxyFixture::Timeout);
        QCOMPARE(insSim->requests().first().topic, Root + "/power/shutdown/request/1");
    }

    // Covers four cases on one inspector: aborting with nothing scheduled, a second schedule while
    // one is pending, a schedule that runs out, and schedules that are aborted.
    void scheduledShutdown()
    {
        makeProxy();
        // With no request delay added, the time measured below belongs to the schedule alone.
        inspector->setPowerRequestDelay(0);
        LogCapture log;
        QSignalSpy started(inspector, &Inspector::systemShutdownStarted);

        inspector->abortShutdown(); // nothing scheduled: nothing to say
        QCOMPARE(logMatching(log, "[Inspector]"), QStringList());

        QElapsedTimer clock;
        clock.start();
        inspector->scheduleShutdown(2);
        inspector->scheduleShutdown(1); // the earlier schedule stands
        // A single line, for 2 seconds: the ignored second call must not log anything either.
        QCOMPARE(logMatching(log, "[Inspector]"),
                 QStringList{"info: [Inspector] Scheduling System shutdown in : 2 sec(s)"});
        QVERIFY(started.wait(ProxyFixture::Timeout));
        // The 2 s schedule, not the 1 s one (a coarse timer may fire up to 5 %
        // early, and the two clocks round apart: no tighter bound holds).
        QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(insSim->requests("/power/shutdown/request/1").size(), 1, ProxyFixture::Timeout);

        // An aborted schedule: the timer is stopped, so a new schedule is taken.
        log.clear();
        // The schedule above has fired, so a new one is accepted. The 30 seconds never run out, as
        // each schedule is aborted at once.
        inspector->scheduleShutdown(30);
        inspector->abortShutdown();
        inspector->scheduleShutdown(30);
        inspector->abortShutdown();
        // Had the first abort left the timer active, the second schedule would have been ignored
        // as in the 2 and 1 second case, and its line would be missing here.
        QCOMPARE(logMatching(log, "[Inspector]"),
                 (QStringList{"info: [Inspector] Scheduling System shutdown in : 30 sec(s)",
                              "info: [Inspector] Aborting System shutdown",
                              "info: [Inspector] Scheduling System shutdown in : 30 sec(s)",
                              "info: [Inspector] Aborting System shutdown"}));
    }

    void monitor()
    {
        makeProxy();
        LogCapture log;
        inspector->monitor(30);
        QCOMPARE(logCount(log, "info: [Inspector] Monitor started : 30 msec(s)"), 1);
        // Every refresh asks for cpu statistics, so at least three such requests show that the
        // timer repeats and does not fire just once.
        QTRY_VERIFY_WITH_TIMEOUT(insSim->requests("/stats/cpu/get").size() >= 3, ProxyFixture::Timeout);
        // An interval of 0 stops the monitor instead of starting one without pause.
        inspector->monitor(0);
        QCOMPARE(logCount(log, "info: [Inspector] Monitor stopped"), 1);
        // Taken after the stop and from the log, which is written on this side; requests already
        // sent may still be on their way to the simulator and would blur the count.
        const int refreshes = logCount(log, "info: [Inspector] Refreshing data");
        QTest::qWait(200); // several intervals: no refresh may follow
        QCOMPARE(logCount(log, "info: [Inspector] Refreshing data"), refreshes);
    }
};

// No GUI is needed: a QCoreApplication supplies the event loop that timers, spies and the client
// depend on.
QTEST_GUILESS_MAIN(TestInspector)
#include "tst_inspector.moc"
