#include "PeerFixture.h"
#include "RemoteTerminal.h"
#include "SignalRecorder.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using sim::PeerTerminalSimulator;

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The status every row starts from.
const QJsonObject Baseline{{"service", true},  {"occupied", true}, {"uptime", 5},
                           {"cardLevel", "OK"}, {"cardLevel%", 50}, {"barrier", QJsonObject{{"isOpen", true}}},
                           {"state", "Ready"},  {"error", ""}};

} // namespace

class TestRemoteTerminal : public QObject
{
    Q_OBJECT

private:
    PeerFixture *fx = nullptr;
    int serial = 0;

    // What the mirror holds of the status document.
    static QVariantMap statusOf(const RemoteTerminal &mirror)
    {
        return {{"state", QVariant::fromValue(mirror.state())},
                {"reason", mirror.reason()},
                {"occupied", mirror.isOccupied()},
                {"uptime", mirror.uptime()},
                {"cardLevel", mirror.cardLevel()},
                {"percent", mirror.cardLevelPercent()},
                {"barrierOpen", mirror.isBarrierOpen()}};
    }

    static QVariantMap baselineStatus()
    {
        return {{"state", QVariant::fromValue(RemoteTerminal::Ready)},
                {"reason", QString()},
                {"occupied", true},
                {"uptime", 5},
                {"cardLevel", "OK"},
                {"percent", 50},
                {"barrierOpen", true}};
    }

    QString nextBase() { return QStringLiteral("peer/rt%1").arg(++serial); }

private slots:
    void initTestCase()
    {
        fx = new PeerFixture;
        QVERIFY(fx->start());
    }

    void cleanupTestCase() { delete fx; }

    void infoDocument()
    {
        const QString base = nextBase();
        PeerTerminalSimulator peer(base);
        QVERIFY(fx->startPeer(peer));
        peer.setIdentity("CARD_VENDING_MACHINE", "SN-42", "12", "North Customs", "4", "Gate 4");
        QVERIFY(peer.publishInfo());

        LogCapture log;
        RemoteTerminal mirror;
        SignalRecorder signals_(&mirror, {"typeChanged", "serialNumChanged", "customsIdChanged", "locationIdChanged"});
        mirror.setUrl(QUrl(fx->url(base)));
        QTRY_COMPARE_WITH_TIMEOUT(mirror.serialNum(), QStringLiteral("SN-42"), PeerFixture::Timeout);
        QCOMPARE(mirror.type(), QStringLiteral("CARD_VENDING_MACHINE"));
        QCOMPARE(mirror.customsId(), QStringLiteral("12"));
        QCOMPARE(mirror.customsName(), QStringLiteral("North Customs"));
        QCOMPARE(mirror.locationId(), QStringLiteral("4"));
        QCOMPARE(mirror.locationName(), QStringLiteral("Gate 4"));
        // The names report through the ids' change signals.
        QCOMPARE(signals_.names(), QByteArrayList({"typeChanged", "customsIdChanged", "customsIdChanged",
                                                   "locationIdChanged", "locationIdChanged", "serialNumChanged"}));
        const QStringList block = log.texts(QtInfoMsg).filter("[RemoteTerminal] ");
        const int at = int(block.indexOf("[RemoteTerminal] --- REMOTE TERMINAL -----------------------"));
        QVERIFY(at >= 0);
        QCOMPARE(block.mid(at, 5), QStringList({"[RemoteTerminal] --- REMOTE TERMINAL -----------------------",
                                                "[RemoteTerminal]  Type      : CARD_VENDING_MACHINE",
                                                "[RemoteTerminal]  S/N       : SN-42",
                                                "[RemoteTerminal]  Location  : Gate 4",
                                                "[RemoteTerminal] " + QString(43, '-')}));

        // A document without the "terminal" object empties the fields.
        peer.publishRaw("/info", "{}");
        QTRY_COMPARE_WITH_TIMEOUT(mirror.serialNum(), QString(), PeerFixture::Timeout);
        QCOMPARE(mirror.type(), QString());
        QCOMPARE(mirror.customsName(), QString());
        peer.clearRetained();
    }

    // Each row: the baseline status arrives first, then the row's document.
    void statusDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("malformed");
        QTest::addColumn<QVariantMap>("changes"); // from the baseline

        auto with = [](QJsonObject doc, const QString &key, const QJsonValue &value) {
            doc.insert(key, value);
            return doc;
        };
        auto without = [](QJsonObject doc, const QString &key) {
            doc.remove(key);
            return doc;
        };

        QTest::newRow("peer free, barrier closed")
            << compact({{"service", true}, {"occupied", false}, {"uptime", 6}, {"cardLevel", "LOW"},
                        {"cardLevel%", 20}, {"barrier", QJsonObject{{"isOpen", false}}}, {"state", "Ready"},
                        {"error", ""}})
            << false
            << QVariantMap{{"occupied", false}, {"uptime", 6}, {"cardLevel", "LOW"}, {"percent", 20},
                           {"barrierOpen", false}};
        QTest::newRow("service false: Error, the rest kept")
            << compact({{"service", false}, {"occupied", false}, {"uptime", 99}}) << false
            << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Error)},
                           {"reason", "Remote terminal inoperational"}};
        QTest::newRow("service missing counts as false")
            << compact(without(Baseline, "service")) << false
            << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Error)},
                           {"reason", "Remote terminal inoperational"}};
        QTest::newRow("empty payload counts as {}")
            << QByteArray() << false
            << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Error)},
                           {"reason", "Remote terminal inoperational"}};
        QTest::newRow("peer state and reason")
            << compact(with(with(Baseline, "state", "Error"), "error", "Barrier inactive")) << false
            << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Error)}, {"reason", "Barrier inactive"}};
        QTest::newRow("peer Stopped") << compact(with(Baseline, "state", "Stopped")) << false
                                      << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Stopped)}};
        QTest::newRow("unknown state key gives Error")
            << compact(with(with(Baseline, "state", "ready"), "error", "x")) << false
            << QVariantMap{{"state", QVariant::fromValue(RemoteTerminal::Error)}, {"reason", "x"}};
        QTest::newRow("missing members read as nothing")
            << compact({{"service", true}, {"state", "Ready"}}) << false
            << QVariantMap{{"occupied", false}, {"uptime", 0}, {"cardLevel", QString()}, {"percent", 0},
                           {"barrierOpen", false}};
        QTest::newRow("level under cardLevelPercent")
            << compact(with(without(Baseline, "cardLevel%"), "cardLevelPercent", 55)) << false
            << QVariantMap{{"percent", 55}};
        QTest::newRow("cardLevelPercent before cardLevel%") << compact(with(Baseline, "cardLevelPercent", 55)) << false
                                                            << QVariantMap{{"percent", 55}};
        QTest::newRow("uptime out of range") << compact(with(Baseline, "uptime", 1e30)) << false
                                             << QVariantMap{{"uptime", 0}};
        QTest::newRow("not JSON") << QByteArray("{\"service\": true, \"occupied\": fal") << true << QVariantMap();
        QTest::newRow("array") << QByteArray("[1, 2]") << true << QVariantMap();
        QTest::newRow("bare value") << QByteArray("42") << true << QVariantMap();
    }

    void statusDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, malformed);
        QFETCH(QVariantMap, changes);

        const QString base = nextBase();
        const QString topic = base + "/status";
        PeerTerminalSimulator peer(base);
        QVERIFY(fx->startPeer(peer));
        QVERIFY(peer.publishRaw("/status", compact(Baseline)));

        LogCapture log;
        RemoteTerminal mirror(QUrl(fx->url(base)));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(mirror), baselineStatus(), PeerFixture::Timeout);

        QVERIFY(peer.publishRaw("/status", document));
        QTRY_COMPARE_WITH_TIMEOUT(receivedOn(log, topic), 2, PeerFixture::Timeout);

        QVariantMap expected = baselineStatus();
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            expected.insert(it.key(), it.value());
        QCOMPARE(statusOf(mirror), expected);
        const QStringList failures = log.texts(QtCriticalMsg).filter("Failed to parse JSON message");
        QCOMPARE(failures.size(), malformed ? 1 : 0);
        if (malformed)
            QVERIFY2(failures.first().startsWith("[RemoteTerminal] ERROR: Failed to parse JSON message (topic=" +
                                                 topic + ") :"),
                     qPrintable(failures.first()));
        peer.clearRetained();
    }

    void cardLevelKeysOfTheSimulator_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("cardLevel%") << int(PeerTerminalSimulator::CardLevelKey::Percent);
        QTest::newRow("cardLevelPercent") << int(PeerTerminalSimulator::CardLevelKey::Word);
        QTest::newRow("both") << int(PeerTerminalSimulator::CardLevelKey::Both);
    }

    void cardLevelKeysOfTheSimulator()
    {
        QFETCH(int, key);
        const QString base = nextBase();
        PeerTerminalSimulator peer(base);
        QVERIFY(fx->startPeer(peer));
        RemoteTerminal mirror(QUrl(fx->url(base)));
        QSignalSpy percent(&mirror, &RemoteTerminal::cardLevelPercentChanged);
        QVERIFY(peer.setCardLevel("ALMOST_FULL", 80, PeerTerminalSimulator::CardLevelKey(key)));
        QTRY_COMPARE_WITH_TIMEOUT(mirror.cardLevelPercent(), 80, PeerFixture::Timeout);
        QCOMPARE(mirror.cardLevel(), QStringLiteral("ALMOST_FULL"));
        QCOMPARE(percent.count(), 1);
        peer.clearRetained();
    }

    void stateLogAndSignals()
    {
        const QString base = nextBase();
        PeerTerminalSimulator peer(base);
        QVERIFY(fx->startPeer(peer));
        QVERIFY(peer.setState("Ready"));

        LogCapture log;
        RemoteTerminal mirror(QUrl(fx->url(base)));
        QSignalSpy state(&mirror, &RemoteTerminal::stateChanged);
        QSignalSpy opened(&mirror, &RemoteTerminal::barrierOpened);
        QSignalSpy closed(&mirror, &RemoteTerminal::barrierClosed);
        QTRY_COMPARE_WITH_TIMEOUT(mirror.state(), RemoteTerminal::Ready, PeerFixture::Timeout);
        QVERIFY(log.texts(QtInfoMsg).contains("[RemoteTerminal] State changed : (2) Ready "));

        // The same state and reason again: no signal, no line.
        const int stateSignals = state.count();
        QVERIFY(peer.setUptime(7));
        QTRY_COMPARE_WITH_TIMEOUT(mirror.uptime(), 7, PeerFixture::Timeout);
        QCOMPARE(state.count(), stateSignals);
        QCOMPARE(log.count("State changed : (2) Ready"), 1);

        QVERIFY(peer.setState("Error", "Card dispenser error"));
        QTRY_COMPARE_WITH_TIMEOUT(mirror.reason(), QStringLiteral("Card dispenser error"), PeerFixture::Timeout);
        QVERIFY(log.texts(QtInfoMsg).contains(
            "[RemoteTerminal] State changed : (3) Error (reason=Card dispenser error)"));

        QVERIFY(peer.setBarrierOpen(true));
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, PeerFixture::Timeout);
        QVERIFY(peer.setBarrierOpen(false));
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, PeerFixture::Timeout);
        QCOMPARE(opened.count(), 1);

        // The peer's application goes away: its will replaces the status.
        QVERIFY(peer.setServiceDown());
        QTRY_COMPARE_WITH_TIMEOUT(mirror.reason(), QStringLiteral("Remote terminal inoperational"),
                                  PeerFixture::Timeout);
        QCOMPARE(mirror.state(), RemoteTerminal::Error);
        QVERIFY(peer.setServiceUp());
        QTRY_COMPARE_WITH_TIMEOUT(mirror.state(), RemoteTerminal::Error, PeerFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(mirror.reason(), QStringLiteral("Card dispenser error"), PeerFixture::Timeout);
        peer.clearRetained();
    }

    void invalidUrl()
    {
        LogCapture log;
        RemoteTerminal mirror;
        QCOMPARE(mirror.state(), RemoteTerminal::Init);
        QCOMPARE(mirror.rootTopic(), QString());
        mirror.setUrl(QUrl("mqtt://127.0.0.1:1/a"));
        mirror.setUrl(QUrl());
        QCOMPARE(mirror.state(), RemoteTerminal::Error);
        QCOMPARE(mirror.reason(), QStringLiteral("Disconnected"));
        QVERIFY(log.texts(QtCriticalMsg).contains("[RemoteTerminal] ERROR: Cannot init : MQTT url is invalid"));
    }

    void passwordNotLogged()
    {
        // A broker that wants a user name and password, given in the URL.
        BrokerFixture broker;
        const quint16 port = broker.addPasswordListener("peer", "s3cr%et");
        QVERIFY(broker.start());
        PeerTerminalSimulator peer("peer/auth");
        QVERIFY(peer.start(broker.host(), broker.port()));
        QVERIFY(peer.setUptime(3));

        LogCapture log;
        RemoteTerminal mirror(QUrl(QStringLiteral("mqtt://peer:s3cr%25et@127.0.0.1:%1/peer/auth").arg(port)));
        QTRY_COMPARE_WITH_TIMEOUT(mirror.uptime(), 3, PeerFixture::Timeout);
        QVERIFY(mirror.isConnected());
        for (const QString &line : log.texts())
            QVERIFY2(!line.contains("s3cr"), qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TestRemoteTerminal)
#include "tst_remoteterminal.moc"
