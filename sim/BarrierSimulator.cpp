/*
 * Keeps the state of a boom, its two loops and the faults set by a test, and mirrors it into
 * Modbus holding registers that a client polls. A written command comes in through
 * ControllerServer::processRequest or, when its reply is to be lost, through takeWritesUnanswered;
 * both end in command(). From there startMotion() and the timer-driven step() move the angle, and
 * publish() composes the registers anew from the members. The state belongs to the simulator and
 * not to the server, so it outlasts stop() and start(). Motion, lags and requests all need a
 * running event loop.
 */
#include "BarrierSimulator.h"

#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QModbusTcpServer>
#include <QTcpSocket>

#include <functional>

namespace {

const int RegisterCount = 10;
const int CommandRegister = 0;
// The angle runs from 0 to AngleSteps * AnglePerStep, 10 * 9 = 90 degrees, and step() takes that
// product as the open position.
const int AngleSteps = 10;
const int AnglePerStep = 9;

// The Modbus server of the controller: refuses writes on demand and hands
// every accepted write of the command register over to the simulator.
class ControllerServer : public QModbusTcpServer
{
public:
    std::function<bool()> refuseWrites;
    std::function<void(int value, bool refused)> commandWritten;

    using QModbusTcpServer::QModbusTcpServer;

protected:
    QModbusResponse processRequest(const QModbusPdu &request) override
    {
        const auto code = request.functionCode();
        const bool isWrite = code == QModbusPdu::WriteSingleRegister
                || code == QModbusPdu::WriteMultipleRegisters
                || code == QModbusPdu::ReadWriteMultipleRegisters
                || code == QModbusPdu::MaskWriteRegister;
        // Only the two plain write requests can yield a command here; the other two kinds of write
        // give -1, so they can be refused but are never reported as commands.
        const int command = commandOf(request);
        if (isWrite && refuseWrites && refuseWrites()) {
            if (command >= 0 && commandWritten)
                commandWritten(command, true);
            return QModbusExceptionResponse(code, QModbusExceptionResponse::ServerDeviceFailure);
        }
        // The base class stores the value first, so a write it rejects never moves the boom. The
        // command runs before the response is returned, so the status registers already show its
        // effect when the client gets its reply.
        const QModbusResponse response = QModbusTcpServer::processRequest(request);
        if (!response.isException() && command >= 0 && commandWritten)
            commandWritten(command, false);
        return response;
    }

public:
    // The value a request writes to the command register, or -1.
    static int commandOf(const QModbusPdu &request)
    {
        // The data starts after the function code, with high bytes first. A single write is
        // address and value, so 00 00 00 01 gives 1. A multiple write is address, count, byte
        // count and values, so 00 00 00 01 02 00 04 has its first value at offset 5 and gives 4.
        // The size checks come first because at() must not go past the end.
        const QByteArray d = request.data();
        auto word = [&d](int at) { return quint16((quint8(d.at(at)) << 8) | quint8(d.at(at + 1))); };
        switch (request.functionCode()) {
        case QModbusPdu::WriteSingleRegister:
            if (d.size() >= 4 && word(0) == CommandRegister)
                return word(2);
            break;
        case QModbusPdu::WriteMultipleRegisters:
            if (d.size() >= 7 && word(0) == CommandRegister && word(2) >= 1)
                return word(5);
            break;
        default:
            break;
        }
        return -1;
    }
};

// Sees each client's connection before the server reads from it.
class ConnectionHook : public QModbusTcpConnectionObserver
{
public:
    explicit ConnectionHook(std::function<void(QTcpSocket *)> hook)
        : m_hook(std::move(hook))
    {
    }
    bool acceptNewConnection(QTcpSocket *socket) override
    {
        // Runs before the server connects its own slots to the socket. Qt calls slots in the order
        // of connection, so the hook's readyRead handler sees the bytes first.
        m_hook(socket);
        return true;
    }

private:
    std::function<void(QTcpSocket *)> m_hook;
};

} // namespace

BarrierSimulator::BarrierSimulator(QObject *parent)
    : QObject(parent)
{
    m_motionTimer.setSingleShot(false);
    connect(&m_motionTimer, &QTimer::timeout, this, &BarrierSimulator::step);
    m_autoCloseTimer.setSingleShot(true);
    connect(&m_autoCloseTimer, &QTimer::timeout, this, [this]() {
        if (m_boom == Open && !m_priority)
            startMotion(Closing);
    });
    // Polls every 10 ms and frees the loop only when both conditions hold: the minimum time has
    // passed and the callback, if given, returns true. A callback that stays false keeps the loop
    // occupied.
    m_crossTimer.setInterval(10);
    connect(&m_crossTimer, &QTimer::timeout, this, [this]() {
        if (m_crossClock.elapsed() < m_crossMsec || (m_crossSeen && !m_crossSeen()))
            return;
        m_crossTimer.stop();
        m_crossSeen = nullptr;
        setLoopB(false);
    });
    connect(&m_flickerTimer, &QTimer::timeout, this, [this]() { setLoopB(!(m_loopB & LoopOccupied)); });
    m_restartTimer.setSingleShot(true);
    m_startTimer.setSingleShot(true);
    // The state is checked again when the lag ends, because a stall may have begun meanwhile. The
    // open command is then remembered for setStalled(false) and not lost.
    connect(&m_startTimer, &QTimer::timeout, this, [this]() {
        if (m_boom == Closed && m_stalled)
            m_openWhileStalled = true;
        else if (m_boom == Closed)
            startMotion(Opening);
    });
}

BarrierSimulator::~BarrierSimulator()
{
    stop();
}

bool BarrierSimulator::start(quint16 port, const QString &host)
{
    stop();
    auto *server = new ControllerServer(this);
    server->refuseWrites = [this]() { return m_refuseWrites; };
    // Connected before the server's own reader: a write whose reply is to be
    // lost is taken off the connection and carried out here.
    server->installConnectionObserver(new ConnectionHook([this](QTcpSocket *socket) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { takeWritesUnanswered(socket); });
    }));
    server->commandWritten = [this](int value, bool refused) {
        if (refused)
            m_refusedCommands.append(value);
        else
            command(value);
    };
    // The map has to be set before publish() below, as the server can store values only in
    // registers it knows.
    QModbusDataUnitMap map;
    map.insert(QModbusDataUnit::HoldingRegisters,
               QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, RegisterCount));
    server->setMap(map);
    m_server = server;
    applyUnitId();
    server->setConnectionParameter(QModbusDevice::NetworkAddressParameter, host);
    server->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    connect(server, &QModbusTcpServer::modbusClientDisconnected, this,
            [this](QTcpSocket *) { emit clientDisconnected(); });
    m_port = port;
    m_host = host;
    // Fills the registers before listening, so the first read of a client finds the current state
    // and not zeros.
    publish();
    if (!server->connectDevice() || server->state() != QModbusDevice::ConnectedState) {
        stop();
        return false;
    }
    return true;
}

void BarrierSimulator::stop()
{
    if (!m_server)
        return;
    // Only the server goes. Motion timers keep running, and publish() does nothing while the
    // pointer is null.
    m_server->disconnectDevice();
    delete m_server;
    m_server = nullptr;
}

bool BarrierSimulator::isRunning() const
{
    return m_server && m_server->state() == QModbusDevice::ConnectedState;
}

void BarrierSimulator::dropLink()
{
    if (!m_server)
        return;
    // The same server object listens again, so the registers, the unit id and the address stay as
    // they were.
    m_server->disconnectDevice();
    m_server->connectDevice();
}

void BarrierSimulator::setUnitId(int unitId)
{
    m_unitId = unitId;
    applyUnitId();
}

// The server answers requests for its own unit id only; a silent controller
// takes another one, so that it reads requests and answers none.
void BarrierSimulator::applyUnitId()
{
    // The remainder keeps the substitute within 1 to 247 and different from the real id: 1 becomes
    // 2, and 247 becomes 1.
    if (m_server)
        m_server->setServerAddress(m_silent ? (m_unitId % 247) + 1 : m_unitId);
}

void BarrierSimulator::setTravelTime(int msec)
{
    // At least one millisecond for each step, since the timer interval is the travel time divided
    // by AngleSteps. A travel time of 2000 gives a step every 200 ms.
    m_travelTime = qMax(AngleSteps, msec);
}

void BarrierSimulator::setAutoCloseTime(int msec)
{
    // An interval of 0 is what the other methods read as no automatic closing, so they test it
    // before they start the timer.
    m_autoCloseTimer.setInterval(qMax(0, msec));
    if (msec <= 0)
        m_autoCloseTimer.stop();
}

void BarrierSimulator::setStartLag(int msec)
{
    m_startTimer.setInterval(qMax(0, msec));
}

quint32 BarrierSimulator::statusWord() const
{
    // The order sets the precedence: a restart hides even an override, and an override hides the
    // boom, the priority and the extra bits.
    if (m_restarting)
        return 0;
    if (m_override)
        return m_overrideWord;
    // The angle fills the top byte. An open boom at 90 degrees (0x5A) without priority or extra
    // bits gives 0x5A800001, published as 0x5A80 in register 1 and 0x0001 in register 2.
    quint32 word = quint32(m_angle & 0xff) << 24;
    // The value -1 matches no case, so a boom stopped half-way reports no position bit, though its
    // angle is still in the word.
    switch (m_stoppedHalfway ? Boom(-1) : m_boom) {
    case Closed: word |= 1u << ClosedBit; break;
    case Opening: word |= 1u << OpeningBit; break;
    case Open: word |= 1u << OpenBit; break;
    case Closing: word |= 1u << ClosingBit; break;
    default: break;
    }
    if (m_priority)
        word |= 1u << PriorityBit;
    word |= m_extraBits;
    const quint32 faults = (1u << ErrorBit) | (1u << HomingBit) | (1u << TemperatureBit);
    // Comes after the extra bits are merged, because a fault bit set through setStatusBit() must
    // take the ready bit away.
    if (!(word & faults))
        word |= 1u << ReadyBit;
    return word;
}

void BarrierSimulator::setLoopA(bool occupied)
{
    setLoopAWord(occupied ? (m_loopA | LoopOccupied) : (m_loopA & ~LoopOccupied));
}

void BarrierSimulator::setLoopB(bool occupied)
{
    setLoopBWord(occupied ? (m_loopB | LoopOccupied) : (m_loopB & ~LoopOccupied));
}

void BarrierSimulator::crossLoopB(int msec, std::function<bool()> seen)
{
    setLoopB(true);
    m_crossMsec = msec;
    m_crossSeen = std::move(seen);
    m_crossClock.start();
    m_crossTimer.start();
}

void BarrierSimulator::setStalled(bool stalled)
{
    m_stalled = stalled;
    if (stalled || !m_openWhileStalled)
        return;
    // The remembered command is used up even if the boom is no longer closed. The opening starts
    // at once, without the start lag.
    m_openWhileStalled = false;
    if (m_boom == Closed)
        startMotion(Opening);
}

void BarrierSimulator::setLoopAWord(quint16 word)
{
    m_loopA = word;
    publish();
}

void BarrierSimulator::setLoopBWord(quint16 word)
{
    // Both states are taken from the reported word, not from m_loopB. While the loop is held
    // occupied, a vehicle driving off is therefore no departure and closes nothing.
    const bool wasOccupied = loopBWord() & LoopOccupied;
    m_loopB = word;
    publish();
    const bool left = wasOccupied && !(loopBWord() & LoopOccupied);
    if (left && !m_restarting && m_boom == Open && !m_priority)
        startMotion(Closing);
}

void BarrierSimulator::setLoopBHeld(bool held)
{
    const bool wasOccupied = loopBWord() & LoopOccupied;
    m_loopBHeld = held;
    publish();
    // Releasing the hold over a free loop counts as a vehicle leaving, so it closes an open boom
    // just as setLoopBWord() does.
    const bool left = wasOccupied && !(loopBWord() & LoopOccupied);
    if (left && !m_restarting && m_boom == Open && !m_priority)
        startMotion(Closing);
}

void BarrierSimulator::cutLinkAfterWrite(int msec, int value)
{
    m_cutAfterMsec = qMax(0, msec);
    m_cutValue = value;
}

void BarrierSimulator::restartController(int msec, bool keepPosition)
{
    m_restarting = true;
    m_startTimer.stop();
    m_motionTimer.stop();
    m_autoCloseTimer.stop();
    m_openWhileStalled = false;
    // Removes the connection of an earlier restart. Otherwise a second call would run endRestart()
    // twice, once with the old keepPosition.
    m_restartTimer.disconnect(this);
    connect(&m_restartTimer, &QTimer::timeout, this, [this, keepPosition]() { endRestart(keepPosition); });
    m_restartTimer.start(qMax(0, msec));
    publish();
}

void BarrierSimulator::endRestart(bool keepPosition)
{
    // Has to be cleared first, since statusWord() gives 0 while it is set.
    m_restarting = false;
    if (!keepPosition) {
        m_priority = false;
        m_stoppedHalfway = false;
        m_angle = 0;
        setBoom(Closed);
    } else if (m_boom == Opening || m_boom == Closing) {
        // The motion goes on from the kept angle, but the clock starts anew, so the time before a
        // half-way stop is counted from here.
        m_motionClock.start();
        m_motionTimer.start(m_travelTime / AngleSteps);
    } else if (m_boom == Open && !m_priority && m_autoCloseTimer.interval() > 0) {
        m_autoCloseTimer.start();
    }
    // Needed even after setBoom(), which publishes nothing when the boom was already closed.
    publish();
}

void BarrierSimulator::setStatusBit(int bit, bool on)
{
    // Shifting a 32-bit value by a negative count or by more than 31 is undefined.
    if (bit < 0 || bit > 31)
        return;
    if (on)
        m_extraBits |= 1u << bit;
    else
        m_extraBits &= ~(1u << bit);
    publish();
}

void BarrierSimulator::setStatusOverride(quint32 word)
{
    m_override = true;
    m_overrideWord = word;
    publish();
}

void BarrierSimulator::clearStatusOverride()
{
    m_override = false;
    publish();
}

void BarrierSimulator::setRefuseWrites(bool refuse)
{
    m_refuseWrites = refuse;
}

void BarrierSimulator::setLoopBFlicker(int msec)
{
    if (msec > 0) {
        m_flickerTimer.start(msec);
        return;
    }
    // Without a running flicker nothing is touched, so ending it twice does not free a loop that a
    // vehicle occupies.
    if (!m_flickerTimer.isActive())
        return;
    m_flickerTimer.stop();
    setLoopB(false);
}

void BarrierSimulator::setHalfway(bool halfway)
{
    m_halfway = halfway;
    if (halfway || !m_stoppedHalfway)
        return;
    // The motion timer was never stopped at the half-way point, so the next step() carries the
    // boom on by itself.
    m_stoppedHalfway = false;
    publish();
}

void BarrierSimulator::setDropWriteReplies(bool drop)
{
    m_dropWriteReplies = drop;
}

void BarrierSimulator::takeWritesUnanswered(QTcpSocket *socket)
{
    // One segment may hold several requests, so the loop takes them one by one. Bytes are only
    // peeked at until a request is taken; each return leaves them in the socket for the server's
    // own reader.
    while ((m_dropWriteReplies || m_cutAfterMsec >= 0) && m_server) {
        // Header: transaction, protocol, length (unit and PDU), unit; then the function code.
        const QByteArray adu = socket->peek(socket->bytesAvailable());
        if (adu.size() < 8)
            return;
        const int length = (quint8(adu.at(4)) << 8) | quint8(adu.at(5));
        const auto code = QModbusPdu::FunctionCode(quint8(adu.at(7)));
        // The length field counts the unit id and everything after it, so a request has 6 + length
        // bytes in all. A single write has length 6: 12 bytes, of which 4 are data. An incomplete
        // request waits for the next readyRead.
        if (length < 2 || adu.size() < 6 + length || m_silent)
            return;
        const QByteArray d = adu.mid(8, length - 2);
        auto word = [&d](int at) { return quint16((quint8(d.at(at)) << 8) | quint8(d.at(at + 1))); };
        if (code == QModbusPdu::ReadHoldingRegisters && d.size() >= 4 && word(0) + word(2) <= RegisterCount) {
            // A read sent before the write in the same segment: answered here,
            // as the server would, so that the write behind it can be taken.
            socket->read(6 + length);
            QByteArray reply = adu.left(4);
            const int count = word(2);
            // The reply length covers unit id, function code, byte count and two bytes per
            // register: 3 + 2 * 2 = 7 for two registers. The transaction and protocol fields are
            // copied from the request so that the client can match the reply.
            reply.append(char((3 + 2 * count) >> 8)).append(char((3 + 2 * count) & 0xff)).append(adu.at(6));
            reply.append(char(code)).append(char(2 * count));
            for (int i = 0; i < count; ++i) {
                quint16 value = 0;
                m_server->data(QModbusDataUnit::HoldingRegisters, quint16(word(0) + i), &value);
                reply.append(char(value >> 8)).append(char(value & 0xff));
            }
            socket->write(reply);
            continue;
        }
        if (code != QModbusPdu::WriteSingleRegister && code != QModbusPdu::WriteMultipleRegisters)
            return;
        const QModbusRequest request(code, d);
        const int value = ControllerServer::commandOf(request);
        // A negative m_cutValue matches any command; writes that miss the command register never
        // trigger the cut.
        const bool cut = m_cutAfterMsec >= 0 && value >= 0 && (m_cutValue < 0 || m_cutValue == value);
        if (!m_dropWriteReplies && !cut)
            return;
        socket->read(6 + length);
        // The server never sees this request, so its registers are updated by hand; a later read
        // then returns what was written.
        if (code == QModbusPdu::WriteSingleRegister && d.size() >= 4)
            m_server->setData(QModbusDataUnit::HoldingRegisters, word(0), word(2));
        for (int i = 0; code == QModbusPdu::WriteMultipleRegisters && d.size() >= 5 && i < word(2) && 5 + 2 * i + 1 < d.size(); ++i)
            m_server->setData(QModbusDataUnit::HoldingRegisters, quint16(word(0) + i), word(5 + 2 * i));
        if (value >= 0)
            command(value);
        if (cut) {
            const int msec = m_cutAfterMsec;
            // Disarmed at once, so one call of cutLinkAfterWrite() cuts once. The timer defers the
            // drop even for 0 ms, so the connection is not closed from inside its own readyRead
            // handler.
            m_cutAfterMsec = -1;
            QTimer::singleShot(msec, this, &BarrierSimulator::dropLink);
        }
    }
}

void BarrierSimulator::setSilent(bool silent)
{
    m_silent = silent;
    applyUnitId();
}

void BarrierSimulator::command(int value)
{
    // Recorded and signalled before the restart check, so a command that is ignored during a
    // restart still shows up in commands().
    m_commands.append(value);
    emit commandWritten(value);
    if (m_restarting)
        return;
    switch (value) {
    case 1:
    case 4:
        if (value == 4 && !m_priority) {
            m_priority = true;
            publish();
        }
        if (m_boom == Closed && m_stalled) {
            m_openWhileStalled = true;
        } else if (m_boom == Closed && m_startTimer.interval() > 0) {
            // A repeated open command leaves a running lag alone; restarting it would let a client
            // that repeats faster than the lag keep the boom closed for good.
            if (!m_startTimer.isActive())
                m_startTimer.start();
        } else if (m_boom == Closed || m_boom == Closing) {
            startMotion(Opening);
        }
        else if (m_boom == Open && m_priority)
            m_autoCloseTimer.stop();
        break;
    case 2:
        // A priority command holds the boom open until it is deleted.
        if (m_priority)
            break;
        // A close command also cancels an open that is still waiting for the lag or for the end of
        // a stall.
        m_startTimer.stop();
        m_openWhileStalled = false;
        if (m_boom == Open || m_boom == Opening)
            startMotion(Closing);
        break;
    case 0:
        if (m_priority) {
            m_priority = false;
            publish();
        }
        break;
    default:
        break;
    }
}

void BarrierSimulator::startMotion(Boom boom)
{
    m_autoCloseTimer.stop();
    // The angle is left alone, so a boom reversed on its way turns back from where it is: from 36
    // degrees, closing takes four steps.
    m_motionClock.start();
    setBoom(boom);
    m_motionTimer.start(m_travelTime / AngleSteps);
}

void BarrierSimulator::step()
{
    if (m_halfway && (m_boom == Opening || m_boom == Closing)) {
        // Up to half-way, and held there (still moving, as far as its
        // words go) until its motion has been reported long enough.
        const int half = AngleSteps / 2 * AnglePerStep;
        // Opening reaches 45 degrees after five steps, 1000 ms at the default travel time, and
        // then waits with its motion bit still set until HalfwayAfterMsec has passed. The angle
        // stays unchanged meanwhile.
        const bool past = m_boom == Opening ? m_angle >= half : m_angle <= half;
        if (past) {
            if (!m_stoppedHalfway && m_motionClock.elapsed() >= HalfwayAfterMsec) {
                m_stoppedHalfway = true;
                publish();
            }
            return;
        }
    }
    if (m_boom == Opening) {
        m_angle = qMin(AngleSteps * AnglePerStep, m_angle + AnglePerStep);
        if (m_angle >= AngleSteps * AnglePerStep) {
            m_motionTimer.stop();
            // The angle already has its final value here, so setBoom() publishes position and
            // angle together and the publish() at the end can be skipped.
            setBoom(Open);
            if (!m_priority && m_autoCloseTimer.interval() > 0)
                m_autoCloseTimer.start();
            return;
        }
    } else if (m_boom == Closing) {
        m_angle = qMax(0, m_angle - AnglePerStep);
        if (m_angle <= 0) {
            m_motionTimer.stop();
            setBoom(Closed);
            return;
        }
    } else {
        m_motionTimer.stop();
    }
    publish();
}

void BarrierSimulator::setBoom(Boom boom)
{
    if (m_boom == boom)
        return;
    m_boom = boom;
    // The registers are updated before the signal, so a slot that reads them finds the new
    // position.
    publish();
    emit boomChanged(boom);
}

void BarrierSimulator::publish()
{
    if (!m_server)
        return;
    const quint32 word = statusWord();
    m_server->setData(QModbusDataUnit::HoldingRegisters, 1, quint16(word >> 16));
    m_server->setData(QModbusDataUnit::HoldingRegisters, 2, quint16(word & 0xffff));
    m_server->setData(QModbusDataUnit::HoldingRegisters, 5, m_loopA);
    m_server->setData(QModbusDataUnit::HoldingRegisters, 6, loopBWord());
}
