#pragma once

// A whole lane on real peers, for the engine tests and the passage benchmark:
// a broker of its own with the card machine's simulator on it, the barrier
// controller simulator over Modbus TCP, simulated cameras with the camera
// manager, the service-bus and weighing-server simulators with the service
// bus client, the GPIO stand-in under the loop and the button, the real device
// objects over all of them, a session and a zone (optionally with a peer
// terminal on the broker), and a host that gives an engine all of it and
// records every transaction handed over.
//
// Timings are short: the barrier is polled every 20 ms and its boom travels
// in 20 ms, a card is presented for "terminal/collectTimeoutSec" (5 s here),
// the plate cameras send a hazard plate after the plate, so that a capture
// ends at once (one without ends after "cameras/responseTimeoutMsec", 1000 ms
// here), and attach() shortens the engine's reset delays.

#include "Barrier.h"
#include "BarrierSimulator.h"
#include "BrokerFixture.h"
#include "Button.h"
#include "CameraManager.h"
#include "CameraSimulator.h"
#include "CardIssuer.h"
#include "CardMachineSimulator.h"
#include "Config.h"
#include "Database.h"
#include "Dispenser.h"
#include "ESB.h"
#include "Engine.h"
#include "EngineHost.h"
#include "LocalServerLane.h"
#include "Loop.h"
#include "MIOBoard.h"
#include "MqttClient.h"
#include "Network.h"
#include "PeerTerminalSimulator.h"
#include "RFID.h"
#include "ServiceBusSimulator.h"
#include "Session.h"
#include "StorageBox.h"
#include "TempFolder.h"
#include "WeighingServerSimulator.h"
#include "Zone.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class LaneFixture;

// QTRY_VERIFY_WITH_TIMEOUT and QTRY_COMPARE_WITH_TIMEOUT on LaneFixture::waitFor.
#define LANE_TRY_VERIFY(expr, timeout)                                                                                 \
    do {                                                                                                               \
        LaneFixture::waitFor([&] { return bool(expr); }, timeout);                                                     \
        QVERIFY(expr);                                                                                                 \
    } while (false)
#define LANE_TRY_COMPARE(expr, expected, timeout)                                                                      \
    do {                                                                                                               \
        LaneFixture::waitFor([&] { return (expr) == (expected); }, timeout);                                           \
        QCOMPARE(expr, expected);                                                                                      \
    } while (false)

// The terminal as an engine sees it. Every transaction handed over is kept,
// in order; the engine's sessionStarted and sessionFinished are forwarded to
// the host's signals of the same names (which the zone follows), as the
// terminal forwards them.
class LaneHost : public QObject, public EngineHost, public Backend::LocalServerLane
{
    Q_OBJECT

public:
    explicit LaneHost(LaneFixture &lane);

    // EngineHost
    Session *session() const override;
    Zone *zone() const override;
    QString type() const override;
    QString serialNum() const override { return m_serialNum; }
    QString customsId() const override { return m_customsId; }
    QString locationId() const override { return m_locationId; }
    void sendTransaction(const Backend::Transaction::Ptr &transaction) override;
    // Every open record the engine keeps, in order, unless told to refuse
    // them; with a store, what that store takes.
    bool keepOpenRecord(const Backend::Transaction::Ptr &record) override;
    // As the terminal answers it: the store waited out another process's lock.
    bool storeLocked() const override { return store && store->isLocked(); }
    Config &config() const override;
    manager::CardIssuer *cardIssuer() const override;
    manager::Loop *loop() const override;
    manager::Button *button() const override;
    manager::Barrier *barrier() const override;
    manager::CameraManager *cameraManager() const override;
    Backend::ESB *esb() const override;
    Backend::LocalServerLane *localServerLane() override { return this; }

    // Backend::LocalServerLane
    bool findCamera(const QString &name, QString *zoradId) const override;

    QList<Backend::Transaction::Ptr> sent() const { return m_sent; }
    void clearSent() { m_sent.clear(); }
    QList<Backend::Transaction::Ptr> kept() const { return m_kept; }
    bool refuseOpenRecords = false;
    Backend::Database *store = nullptr;
    // Open records handed to the store, taken or not.
    int storeWrites = 0;

    QString m_serialNum = QStringLiteral("VT-000123");
    QString m_customsId = QStringLiteral("1234");
    QString m_locationId = QStringLiteral("77");

signals:
    void sessionStarted();
    void sessionFinished(bool result);
    void transactionSent(const Backend::Transaction::Ptr &transaction);

private:
    LaneFixture &m_lane;
    QList<Backend::Transaction::Ptr> m_sent;
    QList<Backend::Transaction::Ptr> m_kept;
};

class LaneFixture
{
public:
    enum Type { Entry, Exit };

    struct Options
    {
        // Cameras configured, each a simulator on its own loopback address.
        QStringList cameras{QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1")};
        // A peer terminal on the broker, named by "zone/terminal": the zone is enabled.
        bool peer = false;
        // Settings laid over the fixture's own (an invalid value removes the key).
        QMap<QString, QVariant> settings;
    };

    static constexpr int Timeout = 15000;
    static constexpr int ButtonLine = 0;
    static constexpr int LoopLine = 1;

    explicit LaneFixture(Type type);
    LaneFixture(Type type, const Options &options);
    ~LaneFixture();

    LaneFixture(const LaneFixture &) = delete;
    LaneFixture &operator=(const LaneFixture &) = delete;

    // Starts the broker and every peer, and waits until the devices and
    // clients report ready: the card issuer Ready, the barrier Ready with its
    // boom closed, every camera "ON", the service bus Online, the peer mirror
    // connected. False (with a warning saying what) otherwise.
    bool start();

    // Gives the engine the lane: forwards its session signals to the host and
    // shortens its reset delays. Call before the engine's start().
    void attach(Engine &engine, int successResetMsec = 100, int failureResetMsec = 200);

    Type type() const { return m_type; }
    QString typeText() const;

    // ---- driving a truck ----
    void setLoop(bool occupied);
    void loopOn() { setLoop(true); }
    void loopOff() { setLoop(false); }
    // Press and release of the driver's button.
    void pressButton();
    // Waits for a card in the mouth and lets the driver take it.
    bool takeCard(int msec = Timeout);
    // Waits for the card machine to report a card in the mouth.
    bool waitCardInMouth(int msec = Timeout);
    // The driver pushes a card into the mouth (blank when the document has no "template").
    bool insertCard(const QJsonObject &document);
    // The truck waits on the lane's loop until the boom is open, leaves it as
    // it drives onto loop B, and crosses it, which closes the boom. (A truck
    // gone before its boom opened gets no open: it would stay shut out.)
    bool driveThroughBarrier(int msec = Timeout);
    // From now on the controller's status word hides the boom's motion.
    void hideBoomMotion() { barrierSim.setStatusOverride(barrierSim.statusWord()); }
    // Once the barrier took the open command, its link drops; the boom opens
    // and closes behind the truck while it is down. linkBack() ends it.
    bool cycleBoomWhileLinkDown(int msec = Timeout);
    bool linkBack() { return barrierSim.start(m_barrierPort); }

    // ---- session ----
    // Every state the session entered since the fixture was built (or clearStates()).
    QList<Session::State> states() const { return m_states; }
    void clearStates() { m_states.clear(); }
    bool waitState(Session::State state, int msec = Timeout);
    // Waits until the session has entered the state n times since clearStates().
    bool waitEntered(Session::State state, int times = 1, int msec = Timeout);
    // Waits until n transactions in total have been handed over.
    bool waitTransactions(int count, int msec = Timeout);
    QList<Backend::Transaction::Ptr> transactions() const { return host.sent(); }

    // Runs the event loop for a while without waiting for anything in
    // particular: used only to show that something does NOT happen.
    static void settle(int msec);

    // Runs the event loop until the condition holds (true) or msec have
    // passed (false). Unlike QTest::qWaitFor, which naps 10 ms between its
    // rounds of events, it sleeps only while no event is due, so a passage of
    // many small steps is not stretched by 10 ms a step. The condition is
    // also checked every few milliseconds, for state that no event announces.
    static bool waitFor(const std::function<bool()> &condition, int msec = Timeout);

    // A card document as a driver brings it back to an exit lane.
    static QJsonObject issuedCardDocument(const QString &uid, int customsId, int usageCounter = 1);

    // ---- the lane ----
    Type m_type;
    Options options;
    BrokerFixture broker;
    TempFolder folder;
    std::unique_ptr<Config> config;

    manager::MqttClient simClient;
    manager::MqttClient client;
    std::unique_ptr<CardMachineSimulator> machine;
    std::unique_ptr<manager::RFID> rfid;
    std::unique_ptr<manager::Dispenser> dispenser;
    std::unique_ptr<StorageBox> storageBox;
    std::unique_ptr<manager::CardIssuer> cardIssuer;

    BarrierSimulator barrierSim;
    std::unique_ptr<manager::Barrier> barrier;

    std::unique_ptr<manager::MIOBoard> board;
    std::unique_ptr<manager::Loop> loop;
    std::unique_ptr<manager::Button> button;

    quint16 cameraPort = 0;
    QMap<QString, std::shared_ptr<CameraSimulator>> cameras;
    std::unique_ptr<manager::Network> network;
    std::unique_ptr<manager::CameraManager> cameraManager;

    sim::ServiceBusSimulator bus;
    sim::WeighingServerSimulator weighing;
    std::unique_ptr<Backend::ESB> esb;

    std::unique_ptr<sim::PeerTerminalSimulator> peer;

    LaneHost host;
    std::unique_ptr<Session> session;
    std::unique_ptr<Zone> zone;

    CameraSimulator &camera(const QString &name) { return *cameras.value(name); }

private:
    void build();
    bool cameraServerListening() const;

    QList<Session::State> m_states;
    quint16 m_barrierPort = 0;
    QPointer<Engine> m_engine;
};
