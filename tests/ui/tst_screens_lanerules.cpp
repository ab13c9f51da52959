// The lane's own screen comes back, on the real application object and its
// window over a simulated entry lane: when a temporary screen ends during a
// passage, when a maintenance login ends while a card test holds the lane,
// and after a remote card test, on a lane out of order or during a
// maintenance visit.

#include "MqttPeer.h"
#include "ScreenLane.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestScreenLaneRules : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    std::unique_ptr<ScreenLane> lane;
    std::unique_ptr<MqttPeer> peer;

    bool make()
    {
        ScreenLane::Options options;
        options.locale = QStringLiteral("en_US");
        lane = std::make_unique<ScreenLane>(env, options);
        if (!lane->start())
            return false;
        peer = std::make_unique<MqttPeer>();
        return peer->connect(env.broker.host(), env.broker.port()) && peer->subscribe(base() + "/test/#", 0);
    }

    QString base() const { return lane->root + "/ui"; }

    // The window shows that screen with that message.
    bool waitSight(const QString &screen, const QString &message)
    {
        const bool seen = QTest::qWaitFor(
            [&] { return lane->shownScreen() == screen && lane->manager()->message() == message; }, ScreenLane::Timeout);
        if (!seen)
            qWarning() << "the window shows" << lane->shownScreen() << lane->manager()->message() << "wanted" << screen
                       << message;
        return seen && lane->waitShown(screen);
    }

    // The card machine is up: ready, or with the card the entry lane prepares on the reader.
    bool machineUp()
    {
        const manager::CardIssuer *issuer = lane->terminal()->cardIssuer();
        return QTest::qWaitFor(
            [issuer] {
                return issuer->state() == manager::CardIssuer::Ready
                    || (issuer->state() == manager::CardIssuer::Busy && issuer->currCard());
            },
            ScreenLane::Timeout);
    }

    bool login()
    {
        lane->manager()->settingsLoginRequest(QStringLiteral("7294"));
        lane->manager()->setMaintenanceScreen();
        return lane->manager()->sessionManager()->sessionActive() && lane->waitShown("Settings");
    }

    // A remote card test of one card, to its result document. The card's
    // moves take a while on a loaded machine.
    QJsonObject remoteTest(const QString &id)
    {
        if (!peer->publish(base() + "/test/request/" + id, R"({"mode": "dispense", "numberOfCards": 1})", 0))
            return QJsonObject();
        const QString topic = base() + "/test/response/" + id;
        if (!QTest::qWaitFor([&] { return !peer->messages(topic).isEmpty(); }, 4 * ScreenLane::Timeout))
            return QJsonObject();
        return QJsonDocument::fromJson(peer->messages(topic).last().payload).object();
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    void cleanup()
    {
        peer.reset();
        if (lane) {
            const QStringList warnings = lane->shutDown();
            lane.reset();
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        }
    }

    // The driver has a card in the mouth: whatever temporary screen covers it
    // ends, "Please collect your card" comes back, not the idle screen.
    void temporaryScreenEndsDuringPassage()
    {
        QVERIFY(make());
        QVERIFY(lane->waitShown("DispenseScreen"));
        lane->setLoop(true);
        QVERIFY(lane->waitSession(Session::WaitUser));
        lane->pressButton();
        QVERIFY(lane->waitSession(Session::WaitCollect));
        QVERIFY(waitSight("Success", "Please collect your card"));
        GUIManager *manager = lane->manager();

        // The PIN entry, opened from the header, runs out after 15 s.
        manager->setMaintenanceScreen();
        QVERIFY(lane->waitShown("Login"));
        QCOMPARE(manager->screens()->screenTimer().interval(), int(ScreenSelector::LoginTimeoutMsec));
        manager->onScreenTimeout(); // what its timer calls
        QVERIFY(waitSight("Success", "Please collect your card"));

        // A second press closes it.
        manager->setMaintenanceScreen();
        QVERIFY(lane->waitShown("Login"));
        manager->setMaintenanceScreen();
        QVERIFY(waitSight("Success", "Please collect your card"));

        // A timed "Busy" (as at start-up, or a power request) runs out.
        manager->setScreen(QStringLiteral("Busy"), 100);
        QCOMPARE(manager->screen(), QStringLiteral("Busy"));
        QVERIFY(waitSight("Success", "Please collect your card"));
        QCOMPARE(lane->terminal()->session()->state(), Session::WaitCollect);

        QVERIFY(lane->takeCard());
        QVERIFY(lane->waitSession(Session::Exit));
        QVERIFY(lane->driveThroughBarrier());
        QVERIFY(lane->waitSession(Session::Idle));
        QVERIFY(lane->waitShown("DispenseScreen"));
    }

    // A card test started from the maintenance screens holds the lane: when
    // the login ends, by logout or by expiry, the driver reads "Please wait",
    // and the lane's idle screen returns once the test has ended.
    void loginEndsDuringCardTest_data()
    {
        QTest::addColumn<bool>("expiry");
        QTest::newRow("logout") << false;
        QTest::newRow("expiry") << true;
    }
    void loginEndsDuringCardTest()
    {
        QFETCH(bool, expiry);
        QVERIFY(make());
        QVERIFY(lane->waitShown("DispenseScreen"));
        QVERIFY(machineUp());
        QVERIFY(login());
        GUIManager *manager = lane->manager();

        QSignalSpy finished(manager->diagnostics(), &Diagnostics::testFinished);
        manager->diagnostics()->performTestQml(QStringLiteral("dispense"), 250);
        QVERIFY(lane->terminal()->isPaused());
        QVERIFY(manager->diagnostics()->currentTest().inProgress());
        QCOMPARE(lane->shownScreen(), QStringLiteral("Settings"));

        if (expiry)
            manager->sessionManager()->onExpired(); // what its 10 min timer calls
        else
            manager->settingsLogoutRequest();
        QVERIFY(!manager->sessionManager()->sessionActive());
        QVERIFY(waitSight("Busy", "Please wait"));
        QCOMPARE(manager->messageTr(), QStringLiteral("Please wait"));

        // A truck that comes meanwhile is not taken, and the screen says so.
        lane->setLoop(true);
        lane->pressButton();
        QVERIFY(manager->diagnostics()->currentTest().inProgress());
        QCOMPARE(lane->terminal()->session()->state(), Session::Stopped);
        QCOMPARE(lane->shownScreen(), QStringLiteral("Busy"));

        // A technician who logs in again has the maintenance screens.
        QVERIFY(login());

        QVERIFY(manager->diagnostics()->cancelTest());
        QVERIFY(finished.wait(ScreenLane::Timeout));
        QTRY_VERIFY_WITH_TIMEOUT(!lane->terminal()->isPaused(), ScreenLane::Timeout);
        QCOMPARE(lane->shownScreen(), QStringLiteral("Settings"));
        manager->settingsLogoutRequest();
        // The truck on the loop is taken now.
        QVERIFY(lane->waitSession(Session::WaitUser));
        lane->setLoop(false);
        QVERIFY(waitSight("DispenseScreen", ""));
    }

    // A remote card test on a lane out of order (the barrier controller gone):
    // its result shows, then the out-of-order screen returns.
    void remoteTestOnLaneOutOfOrder()
    {
        QVERIFY(make());
        QVERIFY(lane->waitShown("DispenseScreen"));
        QVERIFY(machineUp());
        lane->barrierSim.stop();
        QTRY_COMPARE_WITH_TIMEOUT(lane->terminal()->state(), Terminal::Error, ScreenLane::Timeout);
        QVERIFY(lane->waitShown("OutOfOrder"));

        // Each screen as it is set, with its message (set before it).
        QStringList sights;
        GUIManager *manager = lane->manager();
        connect(manager, &GUIManager::screenChanged, this,
                [&] { sights << manager->screen() + "|" + manager->message(); });
        const QJsonObject result = remoteTest(QStringLiteral("oo1"));
        QVERIFY2(result.value("result").toBool(), QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        QTRY_VERIFY_WITH_TIMEOUT(!lane->terminal()->isPaused(), ScreenLane::Timeout);
        QVERIFY(lane->waitShown("OutOfOrder"));
        disconnect(manager, &GUIManager::screenChanged, this, nullptr);
        QCOMPARE(sights.first(), QStringLiteral("Busy|Dispensing card"));
        QVERIFY2(sights.contains("Success|Success 1 of 1 (100%)"), qPrintable(sights.join(", ")));
        QVERIFY2(sights.last().startsWith("OutOfOrder|"), qPrintable(sights.join(", ")));
        QCOMPARE(lane->terminal()->state(), Terminal::Error);
        QVERIFY(!lane->manager()->screens()->screenTimer().isActive());
    }

    // A remote card test during a maintenance visit leaves its screens alone.
    void remoteTestDuringMaintenance()
    {
        QVERIFY(make());
        QVERIFY(lane->waitShown("DispenseScreen"));
        QVERIFY(machineUp());
        QVERIFY(login());
        GUIManager *manager = lane->manager();
        const QString message = manager->message();

        QStringList sights;
        connect(manager, &GUIManager::screenChanged, this,
                [&] { sights << manager->screen() + "|" + manager->message(); });
        const QJsonObject result = remoteTest(QStringLiteral("mv1"));
        QVERIFY2(result.value("result").toBool(), QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        QTRY_VERIFY_WITH_TIMEOUT(!lane->terminal()->isPaused(), ScreenLane::Timeout);
        disconnect(manager, &GUIManager::screenChanged, this, nullptr);
        QVERIFY2(sights.isEmpty(), qPrintable(sights.join(", ")));
        QCOMPARE(lane->shownScreen(), QStringLiteral("Settings"));
        QCOMPARE(manager->message(), message);

        manager->settingsLogoutRequest();
        QVERIFY(waitSight("DispenseScreen", ""));
    }
};

VT_SCREEN_TEST_MAIN(TestScreenLaneRules)

#include "tst_screens_lanerules.moc"
