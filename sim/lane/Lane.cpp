#include "Lane.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>

#include <csignal>

namespace {

constexpr int TickMs = 25;
constexpr int ButtonHoldMaxMs = 1500;
// A driver whose press brought nothing presses again this long after letting go.
constexpr int PressAgainAfterMs = 3000;
// How long a truck takes to cross loop B once the boom is open: longer than
// two of the barrier's 1000 ms polls, as a real truck does.
constexpr int CrossingMs = 2500;
// A fast truck: on loop B for less than the controller's reply may take.
constexpr int FastCrossingMs = 300;
constexpr int CartridgeSize = 1000;
constexpr int CartridgeRefillBelow = 100;
constexpr int RestartDelayMs = 1000;

} // namespace

Lane::Lane(const LaneOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_peers(options.runDir, options.exitLane, options.timeoutScale)
    , m_injector(m_peers, m_supervisor, options.exitLane)
    , m_watch(QStringLiteral("lane-watch"))
    , m_random(options.seed)
    , m_records(QDir(options.runDir).filePath(QStringLiteral("terminal.log")))
{
    m_gpioFile = QDir(options.runDir).filePath(QStringLiteral("gpio"));
    m_injector.setEvents(options.injectEvents);
    m_ticker.setInterval(TickMs);
    connect(&m_ticker, &QTimer::timeout, this, &Lane::tick);
    connect(&m_watch, &sim::MosquittoLink::messageReceived, this, &Lane::onStatus);
}

Lane::~Lane()
{
    m_supervisor.stop();
}

void Lane::say(const QString &text) const
{
    QTextStream out(stdout);
    out << text << "\n";
    out.flush();
}

void Lane::sayLastLines(const QString &what) const
{
    const QStringList lines = m_supervisor.lastLines(what);
    const QString log = what == QLatin1String("broker") ? QStringLiteral("mosquitto.log") : QStringLiteral("terminal.log");
    if (lines.isEmpty()) {
        say(QStringLiteral("lane: the %1 wrote nothing to %2").arg(what, log));
        return;
    }
    say(QStringLiteral("lane: the %1's last lines (%2):").arg(what, log));
    for (const QString &line : lines)
        say(QStringLiteral("lane: | ") + line);
}

// ---- start ----

bool Lane::start()
{
    m_clock.start();
    say(QStringLiteral("lane: %1 lane, seed %2, run folder %3").arg(m_options.laneName()).arg(m_options.seed).arg(m_options.runDir));
    setGpio(false, false);
    if (!m_peers.listen()) {
        say(QStringLiteral("lane: %1").arg(m_peers.error()));
        return false;
    }
    connect(&m_supervisor, &Supervisor::unexpectedExit, this, [this](const QString &what, int code) {
        ++m_unexpectedExits;
        say(QStringLiteral("lane: the %1 ended by itself (code %2); starting it again").arg(what).arg(code));
        // Later, so that a stop that ended it with the lane (a signal to the
        // whole session) is read first.
        QTimer::singleShot(RestartDelayMs, this, [this, what] {
            if (m_stopping)
                return;
            const bool ok = what == QLatin1String("broker") ? m_supervisor.startBroker() : m_supervisor.startTerminal();
            if (!ok) {
                sayLastLines(what);
                m_exitCode = 1;
                requestStop(m_supervisor.lastError());
            }
        });
    });
    // A program that cannot start is not started again: the lane ends, with its cause.
    connect(&m_supervisor, &Supervisor::startFailed, this, [this](const QString &what, const QString &end) {
        ++m_unexpectedExits;
        say(QStringLiteral("lane: the %1 ended by itself %2 times in a row within %3 s of its start (last: %4); "
                           "it is not started again")
                .arg(what)
                .arg(Supervisor::FailedStarts)
                .arg(Supervisor::FailedStartMs / 1000)
                .arg(end));
        sayLastLines(what);
        m_exitCode = 1;
        requestStop(QStringLiteral("the %1 cannot start").arg(what));
    });
    connect(&m_supervisor, &Supervisor::terminalStarted, this, [this](qint64 pid) {
        m_terminalPid = pid;
        // A passage under way lost its terminal: what the next one says (its
        // start-up state, an error while it is not set up yet) is not that
        // passage's end, however late the last word of the one before comes.
        if (m_phase == Phase::Driving)
            m_truck.terminalGone = true;
        say(QStringLiteral("lane: terminal started pid=%1").arg(pid));
    });

    // A port free when chosen may be taken before the broker binds it (lanes
    // started side by side): then another one.
    constexpr int BrokerAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        m_brokerPort = LanePeers::freePort();
        if (!m_peers.writeConfiguration(m_brokerPort)) {
            say(QStringLiteral("lane: %1").arg(m_peers.error()));
            return false;
        }
        Supervisor::Setup setup;
        setup.runDir = m_options.runDir;
        setup.broker = m_options.broker;
        setup.brokerPort = m_brokerPort;
        setup.terminal = m_options.terminal;
        setup.terminalArgs = m_options.terminalArgs;
        setup.gpioFile = m_gpioFile;
        m_supervisor.configure(setup);
        if (m_supervisor.startBroker())
            break;
        if (attempt == BrokerAttempts) {
            say(QStringLiteral("lane: %1").arg(m_supervisor.lastError()));
            sayLastLines(QStringLiteral("broker"));
            return false;
        }
    }
    const bool watching =
        m_watch.open(QStringLiteral("127.0.0.1"), m_brokerPort, {LanePeers::TerminalBase + QStringLiteral("/status")});
    if (!watching || !m_peers.connect(m_brokerPort)) {
        say(QStringLiteral("lane: broker on port %1 not reachable: %2 %3")
                .arg(m_brokerPort)
                .arg(m_watch.lastError(), m_peers.error()));
        m_supervisor.stop();
        return false;
    }
    m_cardsLoaded = CartridgeSize;
    if (!m_supervisor.startTerminal()) {
        say(QStringLiteral("lane: %1").arg(m_supervisor.lastError()));
        m_supervisor.stop();
        return false;
    }
    say(QStringLiteral("lane: broker on 127.0.0.1:%1, logs in %2").arg(m_brokerPort).arg(m_options.runDir));
    m_phase = Phase::WaitReady;
    m_waitSince = m_clock.elapsed();
    m_ticker.start();
    return true;
}

void Lane::requestStop(const QString &why)
{
    if (m_phase == Phase::Done)
        return;
    say(QStringLiteral("lane: stopping (%1)").arg(why));
    if (m_phase == Phase::Driving) {
        m_passage.endMs = m_clock.elapsed();
        m_passage.outcome = QStringLiteral("cut");
        m_passage.reason = why;
        m_passage.faults = m_injector.passageFaults();
        m_passageOpen = true;
    } else if (m_phase == Phase::Settling) {
        // It ended as it did; its record may still be on its way.
        m_passageOpen = true;
    }
    finish(m_exitCode);
}

void Lane::stopOnSignal(int number)
{
    if (m_stopSignal)
        return;
    m_stopSignal = number;
    m_exitCode = 128 + number;
    const QString why = number == SIGINT   ? QStringLiteral("interrupted")
                        : number == SIGHUP ? QStringLiteral("hung up")
                                           : QStringLiteral("terminated");
    // Already ending (its terminal being stopped after the last passage):
    // what ran stands, and the run ends with the signal's code.
    if (m_phase == Phase::Done) {
        say(QStringLiteral("lane: stopping (%1)").arg(why));
        return;
    }
    requestStop(why);
}

// ---- the terminal's status ----

void Lane::onStatus(const sim::MqttMessage &message)
{
    const QJsonObject doc = QJsonDocument::fromJson(message.payload).object();
    if (doc.isEmpty())
        return;
    Status status;
    status.seen = true;
    status.service = doc.value(QStringLiteral("service")).toBool();
    status.state = doc.value(QStringLiteral("state")).toString();
    status.error = doc.value(QStringLiteral("error")).toString();
    status.occupied = doc.value(QStringLiteral("occupied")).toBool();
    status.buttonPressed = doc.value(QStringLiteral("button")).toObject().value(QStringLiteral("isPressed")).toBool();
    status.pending = doc.value(QStringLiteral("cardBo")).toObject().value(QStringLiteral("pending")).toInt();
    status.zoneOccupied = doc.value(QStringLiteral("zone")).toObject().value(QStringLiteral("isOccupied")).toBool();
    const QJsonObject box = doc.value(QStringLiteral("box")).toObject();
    status.boxCount = box.value(QStringLiteral("count")).toInt();
    status.boxCapacity = box.value(QStringLiteral("capacity")).toInt();
    m_status = status;
    // No passage open at the terminal (or no terminal): the one followed is over; one open follows its truck.
    if (!status.occupied || !status.service)
        m_injector.terminalPassageOver();
    else
        m_injector.terminalPassageOpen();
    // A session can end and the next begin between two ticks: seen here, as it comes.
    if (m_phase == Phase::Driving) {
        if (!status.service)
            m_truck.terminalGone = true;
        if (status.buttonPressed && m_truck.presses > 0)
            m_truck.buttonSeen = true;
        if (status.occupied)
            m_truck.sawOccupied = true;
        else if (m_truck.sawOccupied)
            m_truck.sessionEnded = true;
    }
}

bool Lane::ready() const
{
    return m_status.service && m_status.state == QLatin1String("Ready") && !m_status.occupied;
}

void Lane::setGpio(bool button, bool loop)
{
    // Written whole and renamed, so that the terminal never reads half a line.
    QSaveFile file(m_gpioFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray(button ? "1" : "0") + (loop ? "1" : "0") + "\n");
        file.commit();
    }
    m_injector.laneLoop(loop, m_clock.elapsed());
}

// ---- the passage loop ----

void Lane::tick()
{
    const qint64 now = m_clock.elapsed();
    m_injector.setTerminalServing(m_status.service);
    m_injector.tick(now);
    switch (m_phase) {
    case Phase::WaitReady:
        waitReady(now);
        break;
    case Phase::Driving:
        drive(now);
        break;
    case Phase::Settling:
        settle(now);
        break;
    case Phase::Draining:
        drain(now);
        break;
    case Phase::Done:
        break;
    }
}

void Lane::waitReady(qint64 now)
{
    if (m_options.trucks > 0 && m_passages.size() >= m_options.trucks) {
        m_phase = Phase::Draining;
        m_drainSince = now;
        return;
    }
    // The next truck comes once the last fault has cleared.
    if (m_injector.busy()) {
        m_waitSince = now;
        return;
    }
    if (emptyBox(now))
        return;
    serviceCardMachine(now);
    if (!ready()) {
        if (now - m_waitSince > m_options.readyTimeoutSec * 1000) {
            say(QStringLiteral("lane: the terminal is not ready after %1 s (state %2: %3)")
                    .arg(m_options.readyTimeoutSec)
                    .arg(m_status.state.isEmpty() ? QStringLiteral("unknown") : m_status.state, m_status.error));
            m_exitCode = 1;
            if (!m_options.recover) {
                finish(m_exitCode);
                return;
            }
            // A technician restarts the terminal; the run goes on.
            ++m_recoveries;
            say(QStringLiteral("lane: the terminal is restarted (recovery %1)").arg(m_recoveries));
            if (!m_supervisor.restartTerminal())
                requestStop(m_supervisor.lastError());
            m_waitSince = now;
        }
        return;
    }
    if (freeZone(now))
        return;
    if (boxStrandedCard(now))
        return;
    if (awaitPreparedCard(now))
        return;
    if (now >= m_nextTruckAt)
        startTruck(now);
}

bool Lane::boxStrandedCard(qint64 now)
{
    // At an exit lane no card lies in the machine between trucks. One left on
    // the antenna or in the mouth (its passage cut by a kill, or a jam that
    // kept it in) bars the next driver's card: after a while a technician
    // takes it out by hand and drops it into the storage box. Later than the
    // terminal's own hand-back to a driver who left (its collect time-out).
    constexpr int AfterMs = 25000;
    const CardMachineSimulator::Place place = m_peers.machine->cardPlace();
    if (!m_options.exitLane
        || (place != CardMachineSimulator::Place::RfPosition && place != CardMachineSimulator::Place::Mouth)) {
        m_strandedSince = 0;
        return false;
    }
    if (!m_strandedSince)
        m_strandedSince = now;
    if (now - m_strandedSince < AfterMs)
        return true;
    say(QStringLiteral("lane: card %1 left in the card machine between trucks: put into the storage box by hand")
            .arg(m_peers.machine->card().uid()));
    m_peers.machine->technicianBoxesCard();
    ++m_cardsBoxedByHand;
    m_strandedSince = 0;
    return true;
}

bool Lane::awaitPreparedCard(qint64 now)
{
    // At an entry lane the terminal lays the next card on the antenna once its
    // session is idle, a moment after it reports ready (at its start, after an
    // out-of-order spell). The next driver comes once the card lies there, so
    // that a fault set off as he presses the button meets a card already out of
    // the cartridge, however fast or loaded the machine. A card that does not
    // come (the terminal cannot prepare one) holds the truck back a while only.
    constexpr int AtMostMs = 10000;
    if (m_options.exitLane || m_peers.machine->cardPlace() == CardMachineSimulator::Place::RfPosition)
        return false;
    if (!m_unpreparedSince)
        m_unpreparedSince = now;
    return now - m_unpreparedSince < AtMostMs;
}

void Lane::serviceCardMachine(qint64 now)
{
    // A terminal out of order for a while gets a technician, who opens and
    // closes the cartridge door: what resets the card issuer's failure count.
    constexpr int AfterMs = 5000;
    constexpr int EveryMs = 10000;
    if (m_status.state != QLatin1String("Error")) {
        m_errorSince = 0;
        return;
    }
    if (!m_errorSince)
        m_errorSince = now;
    if (now - m_errorSince < AfterMs || (m_doorCycledAt && now - m_doorCycledAt < EveryMs))
        return;
    m_doorCycledAt = now;
    ++m_doorCycles;
    say(QStringLiteral("lane: the terminal is out of order (%1): the cartridge door is opened and closed")
            .arg(m_status.error));
    m_peers.machine->setDoorOpen(true);
    m_peers.machine->setDoorOpen(false);
}

bool Lane::freeZone(qint64 now)
{
    // The last truck drove on to the peer's lane and the peer reported it
    // there and gone. Were those reports lost (a broker restart), the zone
    // would wait for its occupancy time-out: the peer's lane then sees
    // another truck come and go, as it would in time.
    constexpr int AskEveryMs = 1000;
    constexpr int NudgeAfterMs = 3000;
    if (m_injector.peerBusy() || !m_status.zoneOccupied) {
        m_zoneSeenAt = 0;
        return false;
    }
    if (!m_zoneSeenAt)
        m_zoneSeenAt = now;
    if (now - m_statusAskedAt >= AskEveryMs) {
        // The status goes out on the terminal's changes, not on the zone's: ask for it.
        m_statusAskedAt = now;
        m_watch.publish(LanePeers::TerminalBase + QStringLiteral("/status/get"), QByteArray("{}"));
    }
    if (now - m_zoneSeenAt >= NudgeAfterMs) {
        ++m_zoneNudges;
        m_peers.peer.setOccupied(true);
        m_peers.peer.setOccupied(false);
        m_zoneSeenAt = now;
    }
    return true;
}

bool Lane::emptyBox(qint64 now)
{
    // At an exit lane a technician empties the storage box before it is full,
    // and presses the button, which resets the terminal's count.
    constexpr int Margin = 5;
    if (!m_options.exitLane)
        return false;
    if (!m_boxButtonAt) {
        if (m_status.occupied || m_status.boxCapacity <= 0 || m_status.boxCount < m_status.boxCapacity - Margin)
            return false;
        say(QStringLiteral("lane: the storage box holds %1 cards: emptied").arg(m_status.boxCount));
        m_boxButtonAt = now;
        setGpio(true, false);
        return true;
    }
    if (m_status.buttonPressed || now - m_boxButtonAt > ButtonHoldMaxMs) {
        setGpio(false, false);
        m_boxButtonAt = 0;
        ++m_boxEmptied;
        // The count the status shows may lag behind the press: wait for the next one.
        m_status.boxCount = 0;
        m_waitSince = now;
    }
    return true;
}

void Lane::startTruck(qint64 now)
{
    if (!m_options.exitLane && m_peers.machine->cartridgeCount() < CartridgeRefillBelow) {
        m_cardsLoaded += CartridgeSize - m_peers.machine->cartridgeCount();
        m_peers.machine->setCartridge(CartridgeSize, CartridgeSize);
    }
    // The boom counts as opened for this truck only after the terminal told it
    // to open: a boom left open by a passage cut short is not this truck's way.
    m_peers.barrier.clearCommands();
    m_passage = Passage();
    m_passage.number = m_passages.size() + 1;
    m_passage.lane = m_options.laneName();
    m_passage.plate = nextPlate();
    m_passage.startMs = now;
    m_records.begin();
    m_truck = Truck();
    m_truck.arrivedAt = now;
    m_truck.permissionsAsked = m_peers.bus.count(sim::ServiceBusSimulator::Permission);
    m_unpreparedSince = 0;
    // At an exit lane the driver brings a card of his own; the bus hands one in four back.
    const bool handBack = std::uniform_int_distribution<int>(0, 3)(m_random) == 0;
    if (m_options.exitLane) {
        m_passage.card = nextExitCard();
        sim::ServiceBusSimulator::Decision grant;
        grant.cardReturn = handBack;
        m_peers.bus.setDecision(m_passage.card, grant);
    }
    m_injector.plan(m_passage.number, m_random, m_options.faults, m_options.injectRate, m_options.injectFaults);

    // A plate camera sends the plate, then the hazard-plate message.
    static const char *const Hazards[] = {"33/1203", "30/1202", "80/1830", "23/1965"};
    const QString hazard = QLatin1String(Hazards[std::uniform_int_distribution<int>(0, 3)(m_random)]);
    const QList<CameraSimulator::Push> plate{
        {QStringLiteral("/plate"), CameraSimulator::plateMessage(m_passage.plate), 0},
        {QStringLiteral("/plate"), CameraSimulator::hazardMessage(hazard), 0}};
    m_peers.cameras.value(QStringLiteral("alpr1"))->setTriggerPushes(plate);
    m_peers.cameras.value(QStringLiteral("alpr2"))->setTriggerPushes(plate);
    // Driving from here: a fault set off at the arrival (a terminal killed
    // and started again) meets the passage under way.
    m_phase = Phase::Driving;
    laneEvent(QStringLiteral("arrive"), now);
    setGpio(false, true);
}

void Lane::drive(qint64 now)
{
    Truck &t = m_truck;
    CardMachineSimulator &machine = *m_peers.machine;
    const int pace = m_options.paceMs;

    if (m_truck.terminalGone || !m_status.service) {
        leave(now, QStringLiteral("cut"), QStringLiteral("terminal gone"));
        return;
    }

    // Entry lane: the driver presses the button, and holds it until the terminal saw it.
    // The press is the lane's event once the terminal took it: the terminal
    // reads the button by polling, and a fault set off as the lane writes the
    // pin could reach it before the press, and find no passage open. A press
    // the terminal did not see (its poll held up longer than the driver holds
    // the button) is lost: when nothing follows it for a while, the driver
    // presses again, as long as his truck is on the loop. It stays one passage.
    if (!m_options.exitLane && !t.buttonDone) {
        const qint64 pressAt = t.presses == 0 ? t.arrivedAt + pace : t.buttonUpAt + PressAgainAfterMs;
        if (!t.buttonDown && !t.away && now >= pressAt) {
            // Told first, so that a fault set off at the press meets the terminal before the pin does.
            if (t.presses == 0)
                laneEvent(QStringLiteral("press"), now);
            else
                ++m_pressesAgain;
            ++t.presses;
            t.buttonDown = true;
            t.buttonDownAt = now;
            setGpio(true, !t.away);
        } else if (t.buttonDown && (m_status.buttonPressed || now - t.buttonDownAt > ButtonHoldMaxMs)) {
            t.buttonDown = false;
            t.buttonUpAt = now;
            setGpio(false, !t.away);
        }
        // Taken: the terminal showed the button pressed, or went on to what follows a press.
        if (t.presses > 0 && (t.buttonSeen || t.mouthSeenAt || t.openSeenAt)) {
            t.buttonDone = true;
            if (t.buttonDown) {
                t.buttonDown = false;
                setGpio(false, !t.away);
            }
            laneEvent(QStringLiteral("button"), now);
        }
    }

    // Exit lane: the driver pushes the card in once the machine takes cards.
    if (m_options.exitLane && !t.inserted && now >= t.arrivedAt + pace && machine.acceptEnabled()) {
        if (machine.driverInsertsCard(cardDocument(m_passage.card))) {
            t.inserted = true;
            ++m_inserted;
            laneEvent(QStringLiteral("insert"), now);
        }
    }

    // A card in the mouth: the driver takes it, unless told not to.
    if (machine.cardPlace() == CardMachineSimulator::Place::Mouth && !t.cardTaken) {
        if (!m_options.exitLane)
            m_passage.card = machine.card().uid();
        if (!t.mouthSeenAt) {
            t.mouthSeenAt = now;
            laneEvent(QStringLiteral("mouth"), now);
        }
        // A driver whose truck backed off takes it once the terminal has surely read the loop free.
        const bool reached = !t.away || now >= t.awayAt + Injector::LoopReadSlackMs;
        if (!m_injector.driverLeavesCard() && reached && now >= t.mouthSeenAt + pace && machine.driverTakesCard()) {
            t.cardTaken = true;
            ++(m_options.exitLane ? m_handedBack : m_issued);
            laneEvent(QStringLiteral("taken"), now);
        }
    }

    backOff(now);
    // The boom open: the truck drives through, over loop B. It leaves the
    // lane's loop, which lies before the boom, as it drives onto loop B: long
    // before it leaves loop B and the controller closes behind it.
    if (m_peers.barrier.boom() == BarrierSimulator::Open && !t.crossed && (m_peers.barrier.commands().contains(1) || m_peers.barrier.commands().contains(4))) {
        if (!t.openSeenAt) {
            t.openSeenAt = now;
            laneEvent(QStringLiteral("open"), now);
            backOff(now);
        }
        const bool fast = m_injector.fastTruck();
        if (!t.away && (fast || now >= t.openSeenAt + pace)) {
            m_peers.barrier.crossLoopB(fast ? FastCrossingMs : CrossingMs);
            setGpio(false, false);
            t.crossed = true;
            laneEvent(QStringLiteral("crossed"), now);
        }
    }

    if (t.sessionEnded) {
        laneEvent(QStringLiteral("idle"), now);
        leave(now, t.crossed ? QStringLiteral("passed") : QStringLiteral("refused"));
        return;
    }
    if (m_status.state == QLatin1String("Error")) {
        leave(now, QStringLiteral("error"), m_status.error);
        return;
    }
    if (now - m_passage.startMs > m_options.passageTimeoutSec * 1000) {
        // What the lane sees of a passage that did not end: where the boom and the card are.
        static const char *const Booms[] = {"closed", "opening", "open", "closing"};
        static const char *const Places[] = {"cartridge", "antenna", "mouth", "taken", "box"};
        leave(now, QStringLiteral("stuck"),
              QStringLiteral("boom=%1,card=%2,crossed=%3")
                  .arg(QLatin1String(Booms[int(m_peers.barrier.boom())]),
                       QLatin1String(Places[int(machine.cardPlace())]),
                       t.crossed ? QStringLiteral("yes") : QStringLiteral("no")));
    }
}

void Lane::backOff(qint64 now)
{
    using B = Injector::BackOff;
    Truck &t = m_truck;
    const B how = m_injector.backOff();
    if (how == B::None || t.crossed)
        return;
    if (t.awayAt) {
        // A dropout ends: the same truck reads on the loop again.
        if (t.away && how == B::DropoutAtRefusedOpen && now >= t.awayAt + Injector::DropoutFreeMs) {
            t.away = false;
            setGpio(false, true);
            m_injector.truckBack();
        }
        return;
    }
    const QList<int> refused = m_peers.barrier.refusedCommands();
    const bool openRefused = refused.contains(1) || refused.contains(4);
    bool off = false;
    switch (how) {
    case B::AtCard:
        // An exit lane's card is processed while the bus is asked; an entry lane's is presented in the mouth.
        off = m_options.exitLane ? m_peers.bus.count(sim::ServiceBusSimulator::Permission) > t.permissionsAsked
                                 : t.mouthSeenAt != 0;
        break;
    case B::AtRefusedOpen:
    case B::DropoutAtRefusedOpen:
        off = openRefused;
        break;
    case B::AtOpenBoom:
        off = t.openSeenAt != 0;
        break;
    case B::None:
        break;
    }
    if (!off)
        return;
    t.away = true;
    t.awayAt = now;
    setGpio(false, false);
}

void Lane::leave(qint64 now, const QString &outcome, const QString &reason)
{
    // Whatever happened, the truck is off the lane now.
    setGpio(false, false);
    m_passage.outcome = outcome;
    m_passage.reason = reason;
    m_passage.endMs = now;
    if (outcome == QLatin1String("stuck"))
        m_exitCode = 1;
    // Through the barrier, the truck drives on into the next zone, at the peer's lane.
    if (m_truck.crossed && !m_injector.peerBusy())
        m_peers.peer.setOccupied(true);
    m_passage.faults = m_injector.passageFaults();
    m_injector.passageEnded(now);
    m_truck.settleAt = now;
    m_phase = Phase::Settling;
}

void Lane::settle(qint64 now)
{
    if (!nameRecord(false) && now - m_truck.settleAt < m_options.txWaitMs)
        return;
    nameRecord(true);
    if (!m_injector.peerBusy())
        m_peers.peer.setOccupied(false);
    m_passages << m_passage;
    say(m_passage.line());
    m_phase = Phase::WaitReady;
    m_waitSince = now;
    m_nextTruckAt = now + m_options.paceMs;
    // A passage that did not end is the run's finding: the run ends now, its
    // terminal stopped as after any stop, rather than wait on a terminal
    // that may never be ready again. A run that recovers its terminal goes on.
    if (m_passage.outcome == QLatin1String("stuck") && !m_options.recover)
        requestStop(QStringLiteral("passage %1 stuck").arg(m_passage.number));
}

bool Lane::nameRecord(bool lookInStore)
{
    // The passage's own record is one the terminal logged first since the
    // passage began, for its card. At an entry lane a card that never showed
    // in the mouth is known from its record alone. Of several, the one the
    // back office received (a closing one first), else one in the terminal's
    // store (pending), else one only logged (none); the last of equals.
    static const QStringList Closing{QStringLiteral("ISSUANCE"), QStringLiteral("SCAN")};
    enum Rank { Logged, Stored, Received, ReceivedClosing };
    const QMap<QString, QJsonObject> received = m_peers.backOffice.transactions();
    int best = -1;
    m_passage.uuid.clear();
    m_passage.type.clear();
    m_passage.transaction = QStringLiteral("none");
    QString card;
    for (const PassageRecords::Record &record : m_records.records()) {
        if (record.earlier || (!m_passage.card.isEmpty() && record.card != m_passage.card))
            continue;
        int rank = Logged;
        QString type = record.type;
        QString transaction = QStringLiteral("none");
        const auto at = received.constFind(record.uuid);
        if (at != received.constEnd()) {
            type = at->value(QStringLiteral("type")).toString();
            rank = Closing.contains(type) ? ReceivedClosing : Received;
            transaction = QStringLiteral("sent");
        } else if (lookInStore) {
            const QString inStore = storedType(record.uuid);
            if (!inStore.isEmpty()) {
                type = inStore;
                rank = Stored;
                transaction = QStringLiteral("pending");
            }
        }
        if (rank < best)
            continue;
        best = rank;
        m_passage.uuid = record.uuid;
        m_passage.type = type;
        m_passage.transaction = transaction;
        card = record.card;
    }
    // The line names the card its record names (decided once the store was looked in).
    if (m_passage.card.isEmpty() && lookInStore)
        m_passage.card = card;
    return best == ReceivedClosing || (best == Received && m_passage.outcome != QLatin1String("passed"));
}

void Lane::drain(qint64 now)
{
    // The terminal's database, read every few seconds, tells when nothing is left to send.
    constexpr int CheckEveryMs = 2000;
    if (now - m_drainSince >= m_options.drainSec * 1000) {
        finish(m_exitCode);
        return;
    }
    if (m_drainCheckedAt && now - m_drainCheckedAt < CheckEveryMs)
        return;
    m_drainCheckedAt = now;
    if (unsentRecords().isEmpty() && !openRecordLeft())
        finish(m_exitCode);
}

void Lane::finish(int code)
{
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Done;
    m_stopping = true;
    m_ticker.stop();
    m_injector.clearAll(m_clock.elapsed());
    setGpio(false, false);
    // The terminal quits first (its passage's record made and sent, the
    // peers answering meanwhile), then the broker.
    m_supervisor.stop();
    if (m_passageOpen) {
        m_passageOpen = false;
        nameRecord(true);
        m_passages << m_passage;
        say(m_passage.line());
    }
    m_watch.close();
    m_peers.disconnect();
    if (!m_options.reportPath.isEmpty()) {
        QSaveFile file(m_options.reportPath);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(report()).toJson(QJsonDocument::Indented));
            file.commit();
        } else {
            say(QStringLiteral("lane: cannot write the report %1").arg(m_options.reportPath));
            code = code ? code : 1;
        }
    }
    say(summary());
    // A stop signal that came while the terminal was being stopped.
    emit finished(m_stopSignal ? 128 + m_stopSignal : code);
}

// ---- trucks and cards ----

QString Lane::nextPlate()
{
    static const char Letters[] = "ABEHIKMNOPTXYZ";
    std::uniform_int_distribution<int> letter(0, int(sizeof(Letters)) - 2);
    std::uniform_int_distribution<int> digits(1000, 9999);
    QString plate;
    for (int i = 0; i < 3; ++i)
        plate += QLatin1Char(Letters[letter(m_random)]);
    return plate + QString::number(digits(m_random));
}

QString Lane::nextExitCard()
{
    return QStringLiteral("04%1%2")
        .arg(m_options.seed & 0xffff, 4, 16, QLatin1Char('0'))
        .arg(m_passage.number, 8, 16, QLatin1Char('0'))
        .toUpper();
}

QJsonObject Lane::cardDocument(const QString &uid) const
{
    // A card as an entry lane wrote it: one usage record, status active.
    bool ok = false;
    const int customs = m_peers.customsId().toInt(&ok);
    const QJsonObject info{{"version", 0}, {"customsId", ok ? customs : 0}, {"status", "active"}};
    const QJsonObject usage{{"timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                            {"type", "entry"},
                            {"usageCounter", 0},
                            {"deviceId", "VT-PEER-0002"},
                            {"locationId", "4"}};
    const QJsonObject data{{"info", info}, {"usageCounter", 1}, {"usageLog", QJsonArray{usage}}};
    return QJsonObject{{"uid", uid}, {"type", CardMachineSimulator::BlankCardType}, {"template", "VEXAv1"}, {"data", data}};
}

void Lane::laneEvent(const QString &name, qint64 now)
{
    m_passage.events.append({name, now});
    m_injector.event(name, now);
}

// ---- the terminal's database, read only ----

namespace {

template<class Use>
void withDatabase(const QString &file, Use use)
{
    if (!QFile::exists(file))
        return;
    const QString name = QStringLiteral("lane-terminal-db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open())
            use(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

QJsonObject recordOf(const QSqlQuery &query)
{
    return QJsonObject{
        {"uuid", query.value(0).toString()},
        {"cardUid", query.value(1).toString()},
        {"type", query.value(2).toString()},
        {"status", query.value(3).toString()},
        {"due", query.value(4).toString()},
        {"attempts", query.value(5).toInt()},
    };
}

const char *const RecordColumns = "SELECT uuid, cardUid, type, sendStatus, sendSchedDate, sendAttempts FROM Transactions";

} // namespace

QString Lane::storedType(const QString &uuid) const
{
    QString type;
    withDatabase(QDir(m_options.runDir).filePath(QStringLiteral("terminal.db")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT type FROM Transactions WHERE uuid = ?"));
        query.addBindValue(uuid);
        if (query.exec() && query.next()) {
            type = query.value(0).toString();
            return;
        }
        QSqlQuery open(db);
        if (open.exec(QStringLiteral("SELECT value FROM Parameters WHERE key = 'openPassage'")) && open.next()) {
            const QJsonObject record = QJsonDocument::fromJson(open.value(0).toString().toUtf8()).object();
            if (record.value(QStringLiteral("uuid")).toString() == uuid)
                type = record.value(QStringLiteral("type")).toString();
        }
    });
    return type;
}

QList<QJsonObject> Lane::unsentRecords() const
{
    QList<QJsonObject> records;
    withDatabase(QDir(m_options.runDir).filePath(QStringLiteral("terminal.db")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        if (query.exec(QLatin1String(RecordColumns) + QLatin1String(" WHERE sendStatus != 'OK'"))) {
            while (query.next())
                records << recordOf(query);
        }
    });
    return records;
}

bool Lane::openRecordLeft() const
{
    bool left = false;
    withDatabase(QDir(m_options.runDir).filePath(QStringLiteral("terminal.db")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        left = query.exec(QStringLiteral("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'")) && query.next()
               && query.value(0).toInt() > 0;
    });
    return left;
}

// ---- what the run saw ----

QJsonObject Lane::report() const
{
    QJsonArray passages;
    QJsonObject outcomes;
    QJsonObject sending;
    for (const Passage &p : passagesAtEnd()) {
        passages.append(p.toJson());
        outcomes[p.outcome] = outcomes.value(p.outcome).toInt() + 1;
        sending[p.transaction] = sending.value(p.transaction).toInt() + 1;
    }

    QJsonObject received;
    int posts = 0;
    const QMap<QString, QJsonObject> transactions = m_peers.backOffice.transactions();
    for (auto it = transactions.constBegin(); it != transactions.constEnd(); ++it) {
        const int count = m_peers.backOffice.transactionPosts(it.key());
        posts += count;
        received[it.key()] = QJsonObject{{"posts", count},
                                         {"type", it.value().value(QStringLiteral("type"))},
                                         {"cardUid", it.value().value(QStringLiteral("cardUid"))},
                                         {"errorDetails", it.value().value(QStringLiteral("errorDetails"))}};
    }
    QJsonArray unsent;
    for (const QJsonObject &record : unsentRecords())
        unsent.append(record);

    const CardMachineSimulator &machine = *m_peers.machine;
    const int box = machine.boxCards().size();
    const int left = machine.cartridgeCount();
    const QJsonObject cards{
        {"loaded", m_cardsLoaded},
        {"cartridgeLeft", left},
        {"fromCartridge", m_options.exitLane ? 0 : m_cardsLoaded - left},
        {"issued", m_issued},
        {"inserted", m_inserted},
        {"handedBack", m_handedBack},
        {"keptInBox", m_options.exitLane ? box : 0},
        {"boxEmptied", m_boxEmptied},
        {"disposed", m_options.exitLane ? 0 : box},
        {"box", box},
        {"onAntenna", machine.cardPlace() == CardMachineSimulator::Place::RfPosition},
        {"inMouth", machine.cardPlace() == CardMachineSimulator::Place::Mouth},
    };

    QJsonObject faults;
    const QMap<QString, int> counts = m_injector.counts();
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        faults[it.key()] = it.value();

    return QJsonObject{
        {"lane", m_options.laneName()},
        {"seed", double(m_options.seed)},
        // The lane's clock (the passages' and faults' times) began at this moment of the monotonic clock.
        {"clockStartMonotonicMs", double(m_clock.msecsSinceReference())},
        {"trucks", m_options.trucks},
        {"passages", passages},
        {"outcomes", outcomes},
        {"transactions", sending},
        {"backOffice", QJsonObject{{"received", received.size()}, {"posts", posts}, {"transactions", received}}},
        {"unsent", unsent},
        {"cards", cards},
        {"faults", faults},
        {"injections", m_injector.report()},
        {"processes", QJsonObject{{"terminalStarts", m_supervisor.terminalStarts()},
                                  {"brokerStarts", m_supervisor.brokerStarts()},
                                  {"unexpectedExits", m_unexpectedExits},
                                  {"recoveries", m_recoveries},
                                  {"graceKills", m_supervisor.graceKills()},
                                  {"lastTerminalEnd", m_supervisor.lastTerminalEnd()}}},
        {"terminalPid", double(m_terminalPid)},
        {"zoneNudges", m_zoneNudges},
        {"idleOpens", m_injector.idleOpens()},
        {"opensAfterTruckLeft", m_injector.opensAfterTruckLeft()},
        {"idleOpenBeyondGraceMs", double(m_injector.idleOpenMs())},
        {"idleOpenStretches", m_injector.idleOpenStretches()},
        {"doorCycles", m_doorCycles},
        {"buttonPressesAgain", m_pressesAgain},
        {"cardsBoxedByHand", m_cardsBoxedByHand},
        {"exitCode", m_exitCode},
    };
}

QList<Passage> Lane::passagesAtEnd() const
{
    const QMap<QString, QJsonObject> received = m_peers.backOffice.transactions();
    QList<Passage> passages = m_passages;
    for (Passage &p : passages) {
        if (p.uuid.isEmpty())
            continue;
        const auto at = received.constFind(p.uuid);
        if (at != received.constEnd()) {
            p.transaction = QStringLiteral("sent");
            p.type = at->value(QStringLiteral("type")).toString();
            continue;
        }
        const QString stored = storedType(p.uuid);
        p.transaction = stored.isEmpty() ? QStringLiteral("none") : QStringLiteral("pending");
        if (!stored.isEmpty())
            p.type = stored;
    }
    return passages;
}

QString Lane::summary() const
{
    QMap<QString, int> outcomes;
    QMap<QString, int> sending;
    for (const Passage &p : passagesAtEnd()) {
        ++outcomes[p.outcome];
        ++sending[p.transaction];
    }
    const QMap<QString, QJsonObject> received = m_peers.backOffice.transactions();
    return QStringLiteral("summary lane=%1 seed=%2 passages=%3 passed=%4 refused=%5 error=%6 stuck=%7 cut=%8 "
                          "tx_sent=%9 tx_pending=%10 tx_none=%11 backoffice_received=%12 cards_issued=%13 "
                          "cards_inserted=%14 cards_handed_back=%15 cards_in_box=%16 terminal_starts=%17")
        .arg(m_options.laneName())
        .arg(m_options.seed)
        .arg(m_passages.size())
        .arg(outcomes.value(QStringLiteral("passed")))
        .arg(outcomes.value(QStringLiteral("refused")))
        .arg(outcomes.value(QStringLiteral("error")))
        .arg(outcomes.value(QStringLiteral("stuck")))
        .arg(outcomes.value(QStringLiteral("cut")))
        .arg(sending.value(QStringLiteral("sent")))
        .arg(sending.value(QStringLiteral("pending")))
        .arg(sending.value(QStringLiteral("none")))
        .arg(received.size())
        .arg(m_issued)
        .arg(m_inserted)
        .arg(m_handedBack)
        .arg(m_peers.machine ? m_peers.machine->boxCards().size() : 0)
        .arg(m_supervisor.terminalStarts());
}
