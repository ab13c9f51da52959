/*
 * Assembles one complete lane in the test process: simulators for the barrier, service bus,
 * weighing service, cameras and card machine on one side, the terminal's own managers on the
 * other. The constructor builds everything and writes the simulators' addresses into the settings;
 * start() then brings up the broker and clients and waits until each part reports ready. An engine
 * is attached afterwards and reaches the managers through LaneHost, which also records what the
 * engine hands over. The helpers play the driver and the truck, and wait by running the event
 * loop, so they belong in the thread that owns these objects.
 */
#include "LaneFixture.h"

#include "Net.h"
#include "RemoteTerminal.h"
#include "ZIVCamera.h"
#include "board_gpio.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QJsonArray>
#include <QTimer>
#include <QUrl>
#include <QtTest>

namespace {

// Loopback address of each camera: one of its own per name.
QHostAddress cameraAddress(const QString &name)
{
    const int index = manager::CameraManager::CAMERA_TYPES.indexOf(name);
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + qMax(0, index)));
}

// Returns false so that a caller can log the reason and give up in one return statement.
bool failed(const char *what)
{
    qWarning("lane fixture: %s", what);
    return false;
}

} // namespace

// ---- host ----

LaneHost::LaneHost(LaneFixture &lane)
    : m_lane(lane)
{
}

// The getters look in the fixture on each call. The host is constructed before build() fills these
// pointers, so copies taken in its constructor would be null.
Session *LaneHost::session() const { return m_lane.session.get(); }
Zone *LaneHost::zone() const { return m_lane.zone.get(); }
QString LaneHost::type() const { return m_lane.typeText(); }
Config &LaneHost::config() const { return *m_lane.config; }
manager::CardIssuer *LaneHost::cardIssuer() const { return m_lane.cardIssuer.get(); }
manager::Loop *LaneHost::loop() const { return m_lane.loop.get(); }
manager::Button *LaneHost::button() const { return m_lane.button.get(); }
manager::Barrier *LaneHost::barrier() const { return m_lane.barrier.get(); }
manager::CameraManager *LaneHost::cameraManager() const { return m_lane.cameraManager.get(); }
Backend::ESB *LaneHost::esb() const { return m_lane.esb.get(); }

void LaneHost::sendTransaction(const Backend::Transaction::Ptr &transaction)
{
    // Recorded before the signal goes out, so a directly connected slot already finds the
    // transaction in the list.
    m_sent << transaction;
    emit transactionSent(transaction);
}

bool LaneHost::keepOpenRecord(const Backend::Transaction::Ptr &record)
{
    // A test can make the host refuse records; a refused one reaches neither the store nor the
    // kept list.
    if (refuseOpenRecords)
        return false;
    if (store) {
        // Counts attempts, so a write that the store then rejects is included, while m_kept gets
        // only records that were accepted.
        ++storeWrites;
        if (!store->keepOpenRecord(record))
            return false;
    }
    m_kept << record;
    return true;
}

bool LaneHost::findCamera(const QString &name, QString *zoradId) const
{
    // Without a camera manager the answer is the same as for an unknown camera.
    ZIVCamera *camera = m_lane.cameraManager ? m_lane.cameraManager->find(name) : nullptr;
    if (!camera)
        return false;
    // The id is optional: a caller that only asks whether the camera exists passes null.
    if (zoradId)
        *zoradId = camera->zoradId();
    return true;
}

// ---- lane ----

LaneFixture::LaneFixture(Type type)
    : LaneFixture(type, Options())
{
}

LaneFixture::LaneFixture(Type type, const Options &opts)
    : m_type(type)
    , options(opts)
    , host(*this)
{
    // Runs last, when the options and the host it uses are already initialised.
    build();
}

LaneFixture::~LaneFixture()
{
    // The clients go before the broker; the zone's mirror disconnects on its own.
    zone.reset();
    if (peer)
        peer->stop();
    client.disconnect();
    simClient.disconnect();
}

QString LaneFixture::typeText() const
{
    return m_type == Entry ? QStringLiteral("CARD_VENDING_MACHINE") : QStringLiteral("CARD_COLLECTION_MACHINE");
}

void LaneFixture::build()
{
    // Numbers the fixtures of one process, so that each has its own topics and client ids
    // (lane1/rfid, then lane2/rfid). An MQTT broker drops a client when another connects with the
    // same id.
    static int serial = 0;
    ++serial;

    // Simulators that listen: their addresses go into the settings.
    barrierSim.setTravelTime(20);
    quint16 barrierPort = 0;
    // The port may be taken between the choice and the bind, so a new one is tried up to five
    // times. A failure of all five is not reported here: start() finds the simulator not running.
    for (int attempt = 0; attempt < 5; ++attempt) {
        barrierPort = Net::freePort();
        if (barrierSim.start(barrierPort))
            break;
    }
    bus.listen();
    weighing.listen();
    // Chosen before the cameras are made, because each is told where to push; start() may still
    // replace it.
    cameraPort = Net::freePort();
    for (const QString &name : options.cameras) {
        auto camera = std::make_shared<CameraSimulator>(
                name.startsWith(QLatin1String("alpr")) ? CameraSimulator::PlateCamera : CameraSimulator::ContainerCamera,
                cameraAddress(name));
        if (!camera->listen())
            qWarning("lane fixture: camera %s cannot listen", qPrintable(name));
        camera->setPushTarget(QHostAddress::LocalHost, cameraPort);
        // A plate camera's capture ends once both the plate and the hazard
        // plate are in; a test that sends only the plate waits for the time-out.
        if (name.startsWith(QLatin1String("alpr")))
            camera->setTriggerPushes({{QStringLiteral("/plate"), CameraSimulator::plateMessage(QStringLiteral("ABC1234")), 0},
                                      {QStringLiteral("/plate"), CameraSimulator::hazardMessage(QStringLiteral("33/1203")), 0}});
        cameras.insert(name, camera);
    }

    // Defaults for a quick lane, pointing at the simulators above, which therefore had to be
    // listening already for their addresses to be known.
    QMap<QString, QVariant> settings{
        {"terminal/collectTimeoutSec", 5},
        {"terminal/cardReturnMode", "auto"},
        {"terminal/storageBoxCapacity", 250},
        {"zone/terminal", QString()},
        {"zone/occupancyTimeoutMin", 5},
        {"barrier/url", QStringLiteral("127.0.0.1:%1").arg(barrierPort)},
        {"barrier/timeout", 1000},
        {"barrier/retries", 0},
        {"barrier/unitId", 1},
        {"esb/url", bus.url(QStringLiteral("/")).toString()},
        {"esb/hbIntervalSec", 60},
        {"esb/responseTimeoutMsec", 3000},
        {"esb/ignoreSslErrors", true},
        {"local/url", weighing.url(QStringLiteral("/")).toString()},
        {"local/scaleId", "SCALE-1"},
        {"local/responseTimeoutMsec", 3000},
        {"local/ignoreSslErrors", false},
        {"cameras/serverPort", cameraPort},
        {"cameras/settingsFile", folder.filePath(QStringLiteral("cameraSettings.json"))},
        {"cameras/triggerRespTimeoutMsec", 3000},
        {"cameras/statusIntervalMsec", 60000},
        {"cameras/triggerDelayMsec", 0},
        {"cameras/numberOfRetries", 1},
        // A plate camera waits this long (once per try) for a hazard plate
        // after the plate: a truck without one ends its capture only then.
        {"cameras/responseTimeoutMsec", 1000},
        {"cameras/cameraPostTimeoutMsec", 3000},
        {"gui/language", "en"},
    };
    // Every known camera type gets its keys; one that the test did not ask for has an empty
    // address.
    for (const QString &key : manager::CameraManager::CAMERA_TYPES) {
        settings.insert("cameras/" + key, cameras.contains(key) ? cameras.value(key)->url().toString() : QString());
        settings.insert("cameras/" + key + "Mode", "signaled");
        settings.insert("cameras/" + key + "FreeFlowRetentPeriodSec", 20);
    }
    if (options.peer) {
        // The simulator's topic root and the path of the address below must stay the same, or the
        // zone's mirror would listen where nobody publishes.
        peer = std::make_unique<sim::PeerTerminalSimulator>(QStringLiteral("peer%1/ui").arg(serial));
        settings.insert("zone/terminal",
                        QStringLiteral("mqtt://%1:%2/peer%3/ui").arg(broker.host()).arg(broker.port()).arg(serial));
    }
    // The test's own settings come last and win over the defaults. An invalid QVariant removes the
    // key altogether, which differs from setting it to an empty string.
    for (auto it = options.settings.constBegin(); it != options.settings.constEnd(); ++it) {
        if (it.value().isValid())
            settings.insert(it.key(), it.value());
        else
            settings.remove(it.key());
    }
    config = std::make_unique<Config>(folder.filePath(QStringLiteral("gui.conf")), settings);

    // Card machine on its own connection, the terminal's proxies on another.
    const QString rfidRoot = QStringLiteral("lane%1/rfid").arg(serial);
    const QString dispenserRoot = QStringLiteral("lane%1/dispenser").arg(serial);
    for (auto *c : {&simClient, &client}) {
        c->setHostname(broker.host());
        c->setPort(broker.port());
    }
    simClient.setClientId(QStringLiteral("lane-sim-%1").arg(serial));
    client.setClientId(QStringLiteral("lane-terminal-%1").arg(serial));
    machine = std::make_unique<CardMachineSimulator>(simClient, rfidRoot, dispenserRoot);
    machine->setModel(m_type == Entry ? CardMachineSimulator::ModelIssue : CardMachineSimulator::ModelCollect);
    rfid = std::make_unique<manager::RFID>(client, rfidRoot);
    dispenser = std::make_unique<manager::Dispenser>(client, dispenserRoot);
    dispenser->setCommandTimeout(3000);
    StorageBox::setSettingsFile(folder.filePath(QStringLiteral("storageBox.ini")));
    storageBox = std::make_unique<StorageBox>(*config);
    cardIssuer = std::make_unique<manager::CardIssuer>(rfid.get(), dispenser.get());
    // As the terminal does: every card dropped into the box counts.
    QObject::connect(cardIssuer.get(), &manager::CardIssuer::cardDisposed, storageBox.get(),
                     [this](Tag::Ptr) { storageBox->incrCount(1); });

    barrier = std::make_unique<manager::Barrier>(*config);
    barrier->setStatusInterval(20);
    barrier->setReconnectInterval(300);

    // GPIO lines: all inactive; the helpers run the board's poll themselves.
    BoardSimReset();
    board = std::make_unique<manager::MIOBoard>();
    // An hour between timed polls, so a level set by a helper is noticed when that helper calls
    // onGpiosMonitor(), not at some moment in between.
    board->setPollInterval(3600 * 1000);
    button = std::make_unique<manager::Button>(*board, ButtonLine);
    loop = std::make_unique<manager::Loop>(*board, LoopLine);
    // The lambda copies the raw pointer now, so the loop has to exist by this line and must not be
    // replaced while the barrier may still ask it.
    barrier->setLaneLoop([l = loop.get()] { return l->isOccupied(); });

    network = std::make_unique<manager::Network>(client, QStringLiteral("lane%1/network").arg(serial));
    cameraManager = std::make_unique<manager::CameraManager>(*config, client, *network);

    Backend::ESB::setStartDelayUnit(10);
    esb = std::make_unique<Backend::ESB>(*config);

    session = std::make_unique<Session>();
    zone = std::make_unique<Zone>(*config, &host);
    if (peer)
        zone->setMsecPerMinute(60000);

    // Keeps each state entered, repeats included, for waitEntered(). The state the session was
    // constructed in is not in the list, as no change is signalled for it here.
    QObject::connect(session.get(), &Session::stateChanged, session.get(),
                     [this](Session::State, Session::State curr) { m_states << curr; });
}

bool LaneFixture::start()
{
    // The port that build() wrote into the peer's address, kept to tell whether the broker moved.
    const quint16 chosenPort = broker.port();
    if (!broker.start())
        return failed(qPrintable(QStringLiteral("broker: ") + broker.lastError()));
    // The broker moves to another port when its own was taken meanwhile: the
    // clients and the peer terminal's address follow it.
    for (auto *c : {&simClient, &client}) {
        c->setHostname(broker.host());
        c->setPort(broker.port());
    }
    if (peer && broker.port() != chosenPort) {
        QUrl url(config->get(QStringLiteral("zone/terminal")).toString());
        url.setPort(broker.port());
        config->set(QStringLiteral("zone/terminal"), url.toString());
    }
    if (!barrierSim.isRunning())
        return failed("barrier simulator not listening");
    simClient.connect();
    client.connect();
    if (peer && !peer->start(broker.host(), broker.port()))
        return failed("peer terminal simulator");

    // The waits follow the dependencies, broker links before the devices that talk over them, so
    // the message names the first part that is missing. Each wait has a full Timeout of its own,
    // so a slow start can take several times that.
    if (!waitFor([this] { return simClient.isConnected() && client.isConnected(); }, Timeout))
        return failed("MQTT connections");
    if (!waitFor([this] { return cardIssuer->state() == manager::CardIssuer::Ready; }, Timeout))
        return failed(qPrintable(QStringLiteral("card issuer not ready: ") + cardIssuer->reason()));
    // A lane starts with the boom down, so Ready with an open boom is not enough.
    if (!waitFor([this] { return barrier->state() == manager::Barrier::Ready && !barrier->isOpen(); },
                         Timeout))
        return failed("barrier not ready");
    // The port was free when it was chosen; another process may have bound it
    // since, and then the camera server listens on another one.
    for (int attempt = 0; !cameraServerListening(); ++attempt) {
        // Attempts 0, 1 and 2 each move the server to a new port; if the check still fails at
        // attempt 3, the start is given up.
        if (attempt == 3)
            return failed("camera server not listening");
        cameraPort = Net::freePort();
        cameraManager->setPort(cameraPort);
        // The cameras push to a fixed port, so they have to follow the server or their messages
        // would go to the old one.
        for (const auto &camera : qAsConst(cameras))
            camera->setPushTarget(QHostAddress::LocalHost, cameraPort);
    }
    for (ZIVCamera *camera : cameraManager->list()) {
        if (!waitFor([camera] { return camera->status() == QLatin1String("ON"); }, Timeout))
            return failed(qPrintable(QStringLiteral("camera not on: ") + camera->type()));
    }
    // A lane configured without a service bus waits for the client to stop.
    const bool busConfigured = !config->get(QStringLiteral("esb/url")).toString().isEmpty();
    const Backend::ESB::State busState = busConfigured ? Backend::ESB::Online : Backend::ESB::Stopped;
    if (!waitFor([this, busState] { return esb->state() == busState; }, Timeout))
        return failed("service bus not online (or not stopped when unconfigured)");
    if (peer && !waitFor([this] { return zone->remoteTerminal()->isConnected(); }, Timeout))
        return failed("peer mirror not connected");
    return true;
}

bool LaneFixture::cameraServerListening() const
{
    // The listening socket is looked up among the server's child objects. A server that listens on
    // a port other than cameraPort counts as not listening, since the cameras push to cameraPort.
    const auto *server = cameraManager->server().findChild<QTcpServer *>();
    return server && server->isListening() && server->serverPort() == cameraPort;
}

// Call this before the engine starts, or the host misses the signals sent until then. The engine
// stays the caller's, and its signals are passed on as the host's own.
void LaneFixture::attach(Engine &engine, int successResetMsec, int failureResetMsec)
{
    m_engine = &engine;
    engine.setResetDelays(successResetMsec, failureResetMsec);
    QObject::connect(&engine, &Engine::sessionStarted, &host, &LaneHost::sessionStarted);
    QObject::connect(&engine, &Engine::sessionFinished, &host, &LaneHost::sessionFinished);
}

void LaneFixture::setLoop(bool occupied)
{
    BoardSimSetLevel(LoopLine, occupied ? 1 : 0);
    // Polls at once, so the new level is read before the helper returns.
    board->onGpiosMonitor();
}

void LaneFixture::pressButton()
{
    BoardSimSetLevel(ButtonLine, 1);
    // The press needs a poll of its own: with both levels set before a single poll, the board
    // would read 0 again and see no press.
    board->onGpiosMonitor();
    BoardSimSetLevel(ButtonLine, 0);
    board->onGpiosMonitor();
}

bool LaneFixture::waitCardInMouth(int msec)
{
    return waitFor([this] { return machine->cardPlace() == CardMachineSimulator::Place::Mouth; }, msec);
}

bool LaneFixture::takeCard(int msec)
{
    // The driver can take the card only once it is in the mouth; on a time-out the machine is not
    // touched.
    return waitCardInMouth(msec) && machine->driverTakesCard();
}

bool LaneFixture::insertCard(const QJsonObject &document)
{
    return machine->driverInsertsCard(document);
}

bool LaneFixture::driveThroughBarrier(int msec)
{
    // Waits for the open boom first, so the truck does not cross under a closed one.
    if (!waitFor([this] { return barrierSim.boom() == BarrierSimulator::Open; }, msec))
        return false;
    // The truck takes a while to cross loop B: the barrier sees it there.
    manager::Barrier *seenBy = barrier.get();
    // Two status intervals, 2 * 20 = 40 ms with the value set in build(), so that a status poll
    // can fall within the crossing; the callback tells the simulator whether the barrier has seen
    // loop B occupied.
    barrierSim.crossLoopB(2 * seenBy->statusInterval(), [seenBy] { return seenBy->loopB(); });
    return waitFor([this] { return barrierSim.boom() == BarrierSimulator::Closed; }, msec);
}

bool LaneFixture::leaveThroughBarrier(int msec)
{
    if (!waitFor([this] { return barrierSim.boom() == BarrierSimulator::Open; }, msec))
        return false;
    // The truck leaves the lane's loop only after the boom is open. driveThroughBarrier() checks
    // the boom again and has its own limits, so the whole call may take up to three times msec.
    loopOff();
    return driveThroughBarrier(msec);
}

bool LaneFixture::cycleBoomWhileLinkDown(int msec)
{
    manager::Barrier *seenBy = barrier.get();
    // The terminal must have seen the boom open before the link is cut, otherwise it would hold
    // the earlier state.
    if (!waitFor([seenBy] { return seenBy->isOpen(); }, msec))
        return false;
    m_barrierPort = barrierSim.port();
    barrierSim.stop();
    // Going on only after the barrier reports the lost link makes sure that the closing below
    // happens unseen. The simulated boom keeps moving although its server is stopped.
    if (!waitFor([seenBy] { return seenBy->reason() == QLatin1String("Disconnected"); }, msec)
        || !waitFor([this] { return barrierSim.boom() == BarrierSimulator::Open; }, msec))
        return false;
    // A fixed 100 ms without a callback, as the disconnected barrier cannot see loop B.
    barrierSim.crossLoopB(100);
    return waitFor([this] { return barrierSim.boom() == BarrierSimulator::Closed; }, msec);
}

bool LaneFixture::waitState(Session::State state, int msec)
{
    // Looks at the current state, so a state entered and left again between two checks is missed;
    // waitEntered() finds those in the recorded list.
    return waitFor([this, state] { return session->state() == state; }, msec);
}

bool LaneFixture::waitEntered(Session::State state, int times, int msec)
{
    // Counts from the recorded history and not from this call: to wait for a second Idle, pass 2
    // even when the first is long past.
    return waitFor([this, state, times] { return m_states.count(state) >= times; }, msec);
}

bool LaneFixture::waitTransactions(int count, int msec)
{
    // The count is a total as well: with two already sent, waiting for the next one takes 3.
    return waitFor([this, count] { return host.sent().size() >= count; }, msec);
}

void LaneFixture::settle(int msec)
{
    // Runs the event loop for the whole time, so timers, sockets and queued signals go on working,
    // which a plain sleep would hold up. Useful for showing that something does not happen.
    QTimer marker;
    marker.setSingleShot(true);
    QEventLoop loop;
    QObject::connect(&marker, &QTimer::timeout, &loop, &QEventLoop::quit);
    marker.start(msec);
    loop.exec();
}

bool LaneFixture::waitFor(const std::function<bool()> &condition, int msec)
{
    if (condition())
        return true;
    const QDeadlineTimer deadline(msec);
    QTimer tick;
    // Wakes the loop every 2 ms. Without it, WaitForMoreEvents could block past the deadline when
    // nothing else happens, and a change that comes without an event would go unnoticed.
    tick.start(2);
    QEventLoop loop;
    // The condition is called many times, so it should be cheap and free of side effects. It is
    // tested before the deadline, so one that comes true at the last moment still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        // A local loop built on processEvents() does not by itself delete what deleteLater()
        // marked, so those deletions are delivered here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QJsonObject LaneFixture::issuedCardDocument(const QString &uid, int customsId, int usageCounter)
{
    // Describes a card as it looks after one entry. The log record holds the counter before that
    // use: usageCounter 1 on the card goes with 0 in its record, and 5 with 4.
    QJsonObject info{{"version", 0}, {"customsId", customsId}, {"status", "active"}};
    QJsonObject usage{{"timestamp", "2024-03-05T14:07:09"},
                      {"type", "entry"},
                      {"usageCounter", usageCounter - 1},
                      {"deviceId", "D1"},
                      {"locationId", "L1"}};
    QJsonObject data{{"info", info}, {"usageCounter", usageCounter}, {"usageLog", QJsonArray{usage}}};
    return QJsonObject{{"uid", uid}, {"type", 4}, {"template", "VEXAv1"}, {"data", data}};
}
