/*
 * These tests drive a Zone from three sides and check its occupancy, signals, time-out and log
 * lines. A simulated peer publishes its status on a test broker, and the zone's RemoteTerminal
 * mirrors it. A stub of the local terminal reports finished passages, and changes to the
 * configuration reach the living zone. The broker and the configuration are shared by the tests,
 * so a Zone is built only after a test has set its keys, and it dies with the test. Effects that
 * come over the broker are waited for, while those of a local signal or a configuration change are
 * mostly checked at once.
 */
#include "Config.h"
#include "MqttClient.h"
#include "Net.h"
#include "PeerFixture.h"
#include "RemoteTerminal.h"
#include "SignalRecorder.h"
#include "TempFolder.h"
#include "Zone.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <climits>

using sim::PeerTerminalSimulator;

// What the zone follows of the local terminal.
class LocalTerminalStub : public QObject
{
    Q_OBJECT

signals:
    void sessionStarted();
    // True fills an enabled zone; false leaves the occupancy as it was, whether free or occupied.
    void sessionFinished(bool result);
};

class TestZone : public QObject
{
    Q_OBJECT

private:
    // One broker and one configuration for the whole run, so a key set by a test stays set until
    // init() puts it back.
    PeerFixture *fx = nullptr;
    // Raised before use, so the first topic is peer/zone1. A topic of its own per peer keeps a
    // status retained on the shared broker from reaching a later test.
    int serial = 0;

    QString nextBase() { return QStringLiteral("peer/zone%1").arg(++serial); }

    // Lets every timer that is already due, a 0 ms one included, fire.
    static void settle()
    {
        // The wait runs the event loop for about 50 ms. Without it a timer started by mistake
        // would not fire, and a check that nothing happened would prove nothing.
        QTimer marker;
        marker.setSingleShot(true);
        QSignalSpy fired(&marker, &QTimer::timeout);
        marker.start(50);
        QVERIFY(fired.wait(PeerFixture::Timeout));
    }

private slots:
    void initTestCase()
    {
        // Assigned before the start is verified, so cleanupTestCase() can delete the fixture even
        // if the broker does not come up.
        fx = new PeerFixture;
        QVERIFY(fx->start());
    }

    void cleanupTestCase() { delete fx; }

    // Qt Test runs this before each test function and each data row. Every test thus begins with a
    // disabled zone and a time-out of five minutes, and must set anything else before it builds
    // its Zone.
    void init()
    {
        fx->config.set("zone/terminal", QString());
        fx->config.set("zone/occupancyTimeoutMin", 5);
    }

    void peerAddress_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");

        // Host, port and user are not compared in this row, as the test returns early for a
        // disabled zone.
        QTest::newRow("empty: disabled") << QString() << false << QString() << QString() << 0 << QString();
        // An address without a scheme is taken as mqtt, and the root topic is the path without its
        // leading slash.
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.3:1884/orvo/ui") << true << QStringLiteral("orvo/ui")
                                   << QStringLiteral("127.0.0.3") << 1884 << QString();
        // 1883 is the port used when the address names none.
        QTest::newRow("no port") << QStringLiteral("mqtt://127.0.0.3/orvo/ui") << true << QStringLiteral("orvo/ui")
                                 << QStringLiteral("127.0.0.3") << 1883 << QString();
        // The user is percent-decoded, so lane%20b becomes "lane b".
        QTest::newRow("user and password")
            << QStringLiteral("mqtt://lane%20b:pw@127.0.0.3:1885/a/b") << true << QStringLiteral("a/b")
            << QStringLiteral("127.0.0.3") << 1885 << QStringLiteral("lane b");
    }

    void peerAddress()
    {
        QFETCH(QString, value);
        QFETCH(bool, enabled);
        QFETCH(QString, root);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);

        fx->config.set("zone/terminal", value);
        // Must exist before the zone: the client's settings are logged while the Zone is being
        // built.
        LogCapture log;
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        QCOMPARE(zone.isEnabled(), enabled);
        QCOMPARE(zone.remoteTerminal()->rootTopic(), root);
        // As a child of the zone, the mirror is deleted with it.
        QCOMPARE(zone.remoteTerminal()->parent(), &zone);
        QCOMPARE(zone.localTerminal(), &local);
        QVERIFY(!zone.isOccupied());
        QVERIFY(!zone.lastChange().isValid());
        // The client id carries the process id, so the prefix has to be put together at run time.
        const QString client =
            QStringLiteral("[MqttClient][vexa-remote-client_%1] ").arg(QCoreApplication::applicationPid());
        if (!enabled) {
            QCOMPARE(zone.remoteTerminal()->state(), RemoteTerminal::Init);
            QCOMPARE(log.count(client), 0);
            return;
        }
        QCOMPARE(zone.remoteTerminal()->url().scheme(), QStringLiteral("mqtt"));
        QCOMPARE(log.count(client + "Hostname: " + host), 1);
        QCOMPARE(log.count(client + "Port    : " + QString::number(port)), 1);
        QCOMPARE(log.count(client + "Username: " + user), 1);
        QCOMPARE(log.count(client + "Keepalive   : 10"), 1);
        // Goes through all captured lines, not just the client's, as the password could also slip
        // out with the whole address.
        for (const QString &line : log.texts())
            QVERIFY2(!line.contains(":pw@") && !line.contains("Password"), qPrintable(line));
    }

    void followsThePeer()
    {
        const QString base = nextBase();
        PeerTerminalSimulator peer(base);
        QVERIFY(fx->startPeer(peer));
        QVERIFY(peer.setOccupied(false));

        // Written as an operator would: no scheme.
        fx->config.set("zone/terminal", QStringLiteral("127.0.0.1:%1/%2").arg(fx->broker.port()).arg(base));
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        QTRY_COMPARE_WITH_TIMEOUT(zone.remoteTerminal()->state(), RemoteTerminal::Ready, PeerFixture::Timeout);
        QVERIFY(!zone.isOccupied());

        // Capture and recorder begin after the first Ready, so the lists below hold only what the
        // peer's changes cause.
        LogCapture log;
        SignalRecorder signals_(&zone);
        QVERIFY(peer.setOccupied(true));
        QTRY_VERIFY_WITH_TIMEOUT(zone.isOccupied(), PeerFixture::Timeout);
        // The order matters here: the general change signal comes before the specific one.
        QCOMPARE(signals_.names(), QByteArrayList({"isOccupiedChanged", "occupied"}));
        QVERIFY(zone.lastChange().isValid());
        // The time-out also runs when it was the peer that filled the zone, not just after a local
        // passage.
        QVERIFY(zone.isTimeoutPending());
        QVERIFY(log.texts(QtWarningMsg).contains("[Zone] WARN: Zone is : OCCUPIED"));

        signals_.clear();
        QVERIFY(peer.setOccupied(false));
        QTRY_VERIFY_WITH_TIMEOUT(!zone.isOccupied(), PeerFixture::Timeout);
        QCOMPARE(signals_.names(), QByteArrayList({"isOccupiedChanged", "freed"}));
        QVERIFY(!zone.isTimeoutPending());
        QVERIFY(log.texts(QtWarningMsg).contains("[Zone] WARN: Zone is : FREE"));

        // The peer's service going down leaves the occupancy as it was.
        QVERIFY(peer.setOccupied(true));
        QTRY_VERIFY_WITH_TIMEOUT(zone.isOccupied(), PeerFixture::Timeout);
        QVERIFY(peer.setServiceDown());
        // This reason shows that the mirror has taken in the service's end; checking the occupancy
        // earlier could pass before the message arrived.
        QTRY_COMPARE_WITH_TIMEOUT(zone.remoteTerminal()->reason(), QStringLiteral("Remote terminal inoperational"),
                                  PeerFixture::Timeout);
        QVERIFY(zone.isOccupied());
        peer.clearRetained();
    }

    void localPassages_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QList<bool>>("results");
        QTest::addColumn<bool>("occupied");
        // The expected number of both isOccupiedChanged and occupied.
        QTest::addColumn<int>("changes");

        QTest::newRow("successful passage") << true << QList<bool>{true} << true << 1;
        // The second passage finds the zone already occupied and emits nothing.
        QTest::newRow("two in a row: one change") << true << QList<bool>{true, true} << true << 1;
        QTest::newRow("failed passage") << true << QList<bool>{false} << false << 0;
        // A failed passage does not free a zone that an earlier one filled.
        QTest::newRow("failed after successful") << true << QList<bool>{true, false} << true << 1;
        QTest::newRow("disabled zone") << false << QList<bool>{true} << false << 0;
    }

    void localPassages()
    {
        QFETCH(bool, enabled);
        QFETCH(QList<bool>, results);
        QFETCH(bool, occupied);
        QFETCH(int, changes);

        // The peer's broker need not be reachable: a local passage fills the zone by itself.
        if (enabled)
            fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/none").arg(Net::freePort()));
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        QSignalSpy changed(&zone, &Zone::isOccupiedChanged);
        QSignalSpy filled(&zone, &Zone::occupied);
        // The zone reacts within the emit, so the checks below need no waiting.
        for (bool result : results)
            emit local.sessionFinished(result);
        QCOMPARE(zone.isOccupied(), occupied);
        QCOMPARE(changed.count(), changes);
        QCOMPARE(filled.count(), changes);
        QCOMPARE(zone.isTimeoutPending(), occupied);
    }

    void timeOut()
    {
        fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/none").arg(Net::freePort()));
        fx->config.set("zone/occupancyTimeoutMin", 2);
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        // Two minutes become 200 ms, so the wait is short and the lower bound of 150 ms still
        // tells two minutes from one.
        zone.setMsecPerMinute(100);

        LogCapture log;
        QSignalSpy freed(&zone, &Zone::freed);
        QElapsedTimer clock;
        clock.start();
        emit local.sessionFinished(true);
        QVERIFY(zone.isOccupied());
        QVERIFY(freed.wait(PeerFixture::Timeout));
        QVERIFY(clock.elapsed() >= 150); // a coarse timer may fire a little early
        QVERIFY(!zone.isOccupied());
        // The whole list is compared: the warning about the time-out must come between the two
        // changes of occupancy, and nothing else may be warned of.
        QCOMPARE(log.texts(QtWarningMsg),
                 QStringList({"[Zone] WARN: Zone is : OCCUPIED", "[Zone] WARN: Timed out waiting for Zone to be freed",
                              "[Zone] WARN: Zone is : FREE"}));

        // A change of the time-out takes effect at once.
        fx->config.set("zone/occupancyTimeoutMin", 1);
        QVERIFY(log.texts(QtWarningMsg).contains("[Zone] WARN: Configuration changed. Applying."));
        // The zone is free again, so this passage starts a new time-out: one minute of 100 ms,
        // with 75 ms as the lower bound.
        clock.restart();
        emit local.sessionFinished(true);
        QVERIFY(freed.wait(PeerFixture::Timeout));
        QVERIFY(clock.elapsed() >= 75);
    }

    void noTimeOut()
    {
        fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/none").arg(Net::freePort()));
        fx->config.set("zone/occupancyTimeoutMin", 0);
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        // At 1 ms a minute even the default of five would run out within settle(), so a zone still
        // occupied afterwards shows that 0 means no time-out.
        zone.setMsecPerMinute(1);
        emit local.sessionFinished(true);
        QVERIFY(zone.isOccupied());
        QVERIFY(!zone.isTimeoutPending());
        settle();
        QVERIFY(zone.isOccupied());
    }

    // A time-out that is no number of minutes, negative, or too long for the
    // timer gives way to the default: an occupied zone is still freed in time.
    void unusableTimeOut_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("negative") << QVariant(-1);
        // QVariant turns this text into the int 0, which would mean no time-out if the failed
        // conversion went unnoticed.
        QTest::newRow("text") << QVariant("abc");
        // The first value that does not fit: 35792 × 60000 is 2147520000, above the int limit of
        // 2147483647, while 35791 × 60000 is 2147460000.
        QTest::newRow("minutes beyond an int of milliseconds") << QVariant(35792);
        QTest::newRow("huge") << QVariant(INT_MAX);
    }

    void unusableTimeOut()
    {
        QFETCH(QVariant, value);
        TempFolder folder;
        Config config(folder.filePath("zone.conf"),
                      {{"zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/none").arg(Net::freePort())},
                       {"zone/occupancyTimeoutMin", 5}});
        // The bad value goes over the default of 5 instead of replacing it, so there is still a
        // default to fall back to.
        config.addOverrides({{"zone/occupancyTimeoutMin", value}});
        LocalTerminalStub local;
        Zone zone(config, &local);
        emit local.sessionFinished(true);
        QVERIFY(zone.isOccupied());
        QVERIFY(zone.isTimeoutPending());

        // The default's five minutes, shortened.
        zone.setIsOccupied(false);
        // Five minutes now last 100 ms. The zone had to be freed first, since a passage through an
        // occupied zone changes nothing.
        zone.setMsecPerMinute(20);
        // Made after the zone was freed by hand, so that signal is not taken for the time-out's.
        QSignalSpy freed(&zone, &Zone::freed);
        QElapsedTimer clock;
        clock.start();
        emit local.sessionFinished(true);
        QVERIFY(freed.wait(PeerFixture::Timeout));
        QVERIFY(clock.elapsed() >= 75);
    }

    void timeOutSwitchedOffWhileOccupied()
    {
        // Setting the time-out to 0 while it runs must not free the zone at once.
        fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/none").arg(Net::freePort()));
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        emit local.sessionFinished(true);
        QVERIFY(zone.isTimeoutPending());
        fx->config.set("zone/occupancyTimeoutMin", 0);
        // A timer restarted with 0 ms would fire here and free the zone.
        settle();
        QVERIFY(zone.isOccupied());
        QVERIFY(!zone.isTimeoutPending());
    }

    void unrelatedKeysLeaveTheZoneAlone()
    {
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        LogCapture log;
        // The word zone within another group's key must not count as a key of the zone.
        fx->config.set("terminal/zoneless", 1);
        fx->config.set("zone", 1); // a group without a name
        QCOMPARE(log.count("Configuration changed"), 0);
    }

    void addressChanges()
    {
        const QString baseA = nextBase();
        const QString baseB = nextBase();
        PeerTerminalSimulator peerA(baseA);
        PeerTerminalSimulator peerB(baseB);
        QVERIFY(fx->startPeer(peerA));
        QVERIFY(fx->startPeer(peerB));
        QVERIFY(peerA.setOccupied(true));
        // Peer B differs from A in both state and occupancy, so the checks below show whose status
        // the mirror holds.
        QVERIFY(peerB.setState("Stopped"));

        fx->config.set("zone/terminal", fx->url(baseA));
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        // The mirror stays the same object through every change of address, so the pointer and the
        // spy on it remain good.
        RemoteTerminal *mirror = zone.remoteTerminal();
        QTRY_VERIFY_WITH_TIMEOUT(zone.isOccupied(), PeerFixture::Timeout);

        // Another peer: the zone follows it, and only it.
        QSignalSpy urls(mirror, &RemoteTerminal::urlChanged);
        fx->config.set("zone/terminal", fx->url(baseB));
        QCOMPARE(urls.count(), 1);
        QCOMPARE(mirror->rootTopic(), baseB);
        QTRY_COMPARE_WITH_TIMEOUT(mirror->state(), RemoteTerminal::Stopped, PeerFixture::Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(!zone.isOccupied(), PeerFixture::Timeout);
        // A's messages go out before B's, and the wait for B's uptime of 12 gives them time to
        // arrive if the mirror still listened to A.
        QVERIFY(peerA.setOccupied(true));
        QVERIFY(peerA.setUptime(77));
        QVERIFY(peerB.setUptime(12));
        QTRY_COMPARE_WITH_TIMEOUT(mirror->uptime(), 12, PeerFixture::Timeout);
        QVERIFY(!zone.isOccupied());

        // The same address again, written without the scheme: no new connection.
        fx->config.set("zone/terminal", QStringLiteral("x"));
        fx->config.set("zone/terminal", fx->url(baseB));
        // One change to B, one to "x" and one back to B.
        QCOMPARE(urls.count(), 3);
        fx->config.set("zone/occupancyTimeoutMin", 7);
        QCOMPARE(urls.count(), 3);

        // No peer: disabled, disconnected, and a passage no longer fills the zone.
        fx->config.set("zone/terminal", QString());
        QVERIFY(!zone.isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!mirror->isConnected(), PeerFixture::Timeout);
        // Unlike a zone disabled from the start, whose mirror is in Init, one that loses its
        // address ends in Error.
        QCOMPARE(mirror->state(), RemoteTerminal::Error);
        QCOMPARE(mirror->reason(), QStringLiteral("Disconnected"));
        emit local.sessionFinished(true);
        QVERIFY(!zone.isOccupied());
        peerA.clearRetained();
        peerB.clearRetained();
    }

    void addressDroppedWhileThePeerIsUnreachable()
    {
        // The mirror keeps trying an unreachable peer; once the address is
        // removed, it must stop trying.
        const QString clientTag =
            QStringLiteral("[MqttClient][vexa-remote-client_%1] Connecting to host").arg(QCoreApplication::applicationPid());
        fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/gone").arg(Net::freePort()));
        LogCapture log;
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        // Waits until a first attempt has failed, so the address is removed while the mirror is
        // between retries.
        QTRY_COMPARE_WITH_TIMEOUT(zone.remoteTerminal()->reason(), QStringLiteral("Disconnected"), PeerFixture::Timeout);
        fx->config.set("zone/terminal", QString());
        // Counted after the removal; any later attempt would raise the number.
        const int attempts = log.count(clientTag);

        // A client of the same retry interval, started now, tries twice: a retry interval has passed.
        manager::MqttClient sentinel;
        sentinel.setClientId("sentinel");
        sentinel.setPort(Net::freePort());
        sentinel.connect();
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[MqttClient][sentinel] Connecting to host") >= 2, PeerFixture::Timeout);
        QCOMPARE(log.count(clientTag), attempts);
        QVERIFY(!zone.remoteTerminal()->isConnected());
    }

    void peerBrokerDownAndBack()
    {
        // A broker of its own, as stopping the shared one would cut off the fixture's other users.
        BrokerFixture broker;
        QVERIFY(broker.start());
        PeerTerminalSimulator peer("peer/restart");
        QVERIFY(peer.start(broker.host(), broker.port()));
        QVERIFY(peer.setOccupied(true));

        fx->config.set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer/restart").arg(broker.port()));
        LocalTerminalStub local;
        Zone zone(fx->config, &local);
        RemoteTerminal *mirror = zone.remoteTerminal();
        QTRY_VERIFY_WITH_TIMEOUT(zone.isOccupied(), PeerFixture::Timeout);
        QCOMPARE(mirror->state(), RemoteTerminal::Ready);

        LogCapture log;
        broker.stop();
        QTRY_COMPARE_WITH_TIMEOUT(mirror->state(), RemoteTerminal::Error, PeerFixture::Timeout);
        QCOMPARE(mirror->reason(), QStringLiteral("Disconnected"));
        QVERIFY(log.texts(QtCriticalMsg).contains("[RemoteTerminal] ERROR: Disconnected from remote terminal broker"));
        // Losing the connection says nothing about the zone, so the last known occupancy stands.
        QVERIFY(zone.isOccupied());

        // Back: the mirror reconnects and subscribes again; the peer's next status reaches it.
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(mirror->isConnected(), PeerFixture::Timeout);
        QVERIFY(log.texts(QtInfoMsg).contains("[RemoteTerminal] Connected to remote terminal broker"));
        // Repeated until it succeeds, because the peer lost the broker too and may not be
        // connected yet.
        QTRY_VERIFY_WITH_TIMEOUT(peer.setOccupied(false), PeerFixture::Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(!zone.isOccupied(), PeerFixture::Timeout);
        QCOMPARE(mirror->state(), RemoteTerminal::Ready);
        QCOMPARE(mirror->reason(), QString());
    }
};

// Timers and sockets need only the event loop of a QCoreApplication, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestZone)
#include "tst_zone.moc"
