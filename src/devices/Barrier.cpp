#include "Barrier.h"

#include "Config.h"
#include "LogText.h"

#include <QDebug>
#include <QMetaEnum>
#include <QModbusReply>

namespace {

const int CommandRegister = 0;
const int StatusRegister = 1;
const int StatusRegisterCount = 6;
const int DefaultPort = 502;
// What the readers take when neither the configuration nor its defaults hold a usable value.
const int DefaultTimeoutMsec = 1000;
const int DefaultRetries = 3;
const int DefaultUnitId = 1;

const QString HalfwayFault = QStringLiteral("Boom stopped between positions");

bool bit(quint32 word, int n)
{
    return (word >> n) & 1u;
}

// Where a status word puts the boom.
enum Position { Unknown = 0, Down, Opening, Open, Closing };

Position positionOf(quint32 word)
{
    if (bit(word, 21) && !bit(word, 20))
        return Closing;
    if (bit(word, 22))
        return Opening;
    if (bit(word, 20))
        return bit(word, 23) ? Unknown : Down; // both: a limit switch is wrong
    return bit(word, 23) ? Open : Unknown;
}

// The boom seen away from its closed position: moving, or open.
bool awayFromClosed(quint32 word)
{
    const Position position = positionOf(word);
    return position == Opening || position == Open || position == Closing;
}

// The boom down, as far as the open flag goes: a word that says opening has
// left its closed position, whatever else it says.
bool isDown(quint32 word)
{
    return bit(word, 20) && !bit(word, 22);
}

// A word with neither the ready bit nor a position: a controller that
// restarts (or has just restarted) and knows nothing yet. Nothing it says of
// the boom or the loops is evidence.
bool restarting(quint32 word)
{
    return !bit(word, 0) && !bit(word, 20) && !bit(word, 21) && !bit(word, 22) && !bit(word, 23);
}

// A word that reports the boom in no position at all: neither closed, open,
// opening nor closing (a boom stopped between them, or a controller that
// reports no position yet).
bool noPosition(quint32 word)
{
    return !bit(word, 20) && !bit(word, 21) && !bit(word, 22) && !bit(word, 23);
}

// The controller reports a fault of its own (error, homing, temperature).
bool controllerFault(quint32 word)
{
    return bit(word, 1) || bit(word, 2) || bit(word, 4);
}

// A loop word whose presence bit can be believed.
bool soundLoop(quint16 word)
{
    return !(word & (0x1000 | 0x2000 | 0x8000));
}

} // namespace

namespace manager {

QString Barrier::stateToStr(State state)
{
    switch (state) {
    case Init: return QStringLiteral("Init");
    case Busy: return QStringLiteral("Busy");
    case Ready: return QStringLiteral("Ready");
    case Error: return QStringLiteral("Error");
    }
    return QStringLiteral("Unknown");
}

Barrier::Barrier(Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    m_clock.start();
    initTimers();
    initClient();
    connect(&m_config, &Config::configChanged, this, &Barrier::onConfigChanged);
}

Barrier::~Barrier()
{
    // The client goes after the timers, and destroying it finishes its pending
    // replies: keep its last state changes and those replies away from us.
    disconnect(&m_client, nullptr, this, nullptr);
    const auto replies = m_client.findChildren<QModbusReply *>();
    for (QModbusReply *reply : replies)
        reply->disconnect(this);
    m_statusTimer.stop();
    m_reconnectTimer.stop();
}

QString Barrier::stateString() const
{
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(m_state));
}

void Barrier::initTimers()
{
    connect(&m_statusTimer, &QTimer::timeout, this, &Barrier::readStatus);
    m_statusTimer.setInterval(1000);
    m_statusTimer.setSingleShot(false);
    connect(&m_reconnectTimer, &QTimer::timeout, &m_client, [this]() { m_client.connectDevice(); });
    m_reconnectTimer.setInterval(5000);
    m_reconnectTimer.setSingleShot(true);
}

void Barrier::setStatusInterval(int msec)
{
    m_statusTimer.setInterval(msec);
}

void Barrier::setReconnectInterval(int msec)
{
    m_reconnectTimer.setInterval(msec);
}

void Barrier::initClient()
{
    m_statusTimer.stop();
    m_reconnectTimer.stop();
    const QModbusDevice::State clientState = m_client.state();
    if (clientState == QModbusDevice::ConnectedState || clientState == QModbusDevice::ConnectingState)
        m_client.disconnectDevice();

    const QUrl url = parseUrl(m_config.textValue(QStringLiteral("barrier/url")));
    if (!url.isValid() || url.host().isEmpty()) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Cannot init : url is invalid";
        setState(Error, QStringLiteral("Disconnected"));
        return;
    }

    const int timeout = m_config.intValue(QStringLiteral("barrier/timeout"), DefaultTimeoutMsec);
    const int retries = m_config.intValue(QStringLiteral("barrier/retries"), DefaultRetries);
    qInfo().noquote().nospace() << "[Barrier] "
                                << LogText::line(QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                                                     .arg(url.toDisplayString())
                                                     .arg(timeout)
                                                     .arg(retries));

    disconnect(&m_client, nullptr, this, nullptr);
    connect(&m_client, &QModbusClient::stateChanged, this, &Barrier::onClientStateChanged);
    connect(&m_client, &QModbusClient::errorOccurred, this, &Barrier::onClientErrorOccured);

    m_client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, url.host());
    m_client.setConnectionParameter(QModbusDevice::NetworkPortParameter, url.port(DefaultPort));
    m_client.setTimeout(timeout);
    m_client.setNumberOfRetries(retries);
    m_retries = retries;
    m_client.connectDevice();
}

void Barrier::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (!Config::contains(changes, QStringLiteral("barrier\\/.+")))
        return;
    qWarning().noquote().nospace() << "[Barrier] WARN: Configuration changed. Applying.";
    initClient();
}

QString Barrier::clientUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("tcp"));
    url.setHost(m_client.connectionParameter(QModbusDevice::NetworkAddressParameter).toString());
    url.setPort(m_client.connectionParameter(QModbusDevice::NetworkPortParameter).toInt());
    return url.toDisplayString();
}

void Barrier::onClientStateChanged(QModbusDevice::State state)
{
    switch (state) {
    case QModbusDevice::UnconnectedState:
        qInfo().noquote().nospace() << "[Barrier] Disconnected from : " << LogText::line(clientUrl());
        forgetWords();
        setState(Error, QStringLiteral("Disconnected"));
        m_statusTimer.stop();
        m_reconnectTimer.start();
        break;
    case QModbusDevice::ConnectingState:
        qInfo().noquote().nospace() << "[Barrier] Connecting to : " << LogText::line(clientUrl());
        m_statusTimer.stop();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ConnectedState:
        qInfo().noquote().nospace() << "[Barrier] Connected to : " << LogText::line(clientUrl());
        // A boom fault outlives the link: only the boom's motion ends it.
        if (!m_boomFault.isEmpty())
            setState(Error, m_boomFault);
        else if (!m_watchFault.isEmpty())
            setState(Error, m_watchFault);
        else
            setState(Ready, QString());
        m_statusTimer.start();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ClosingState:
        qInfo().noquote().nospace() << "[Barrier] Disconnecting from : " << LogText::line(clientUrl());
        m_statusTimer.stop();
        m_reconnectTimer.stop();
        break;
    }
}

// What the controller reported over a lost link says nothing about it after
// the reconnection: the first words read then are decoded in full. An open
// command still waits for the boom, on the same clock: the lost link is only
// noted, since the boom may have opened and closed behind the vehicle unseen.
void Barrier::forgetWords()
{
    m_statusKnown = false;
    m_status = 0;
    m_motion = Unknown;
    m_halfwaySince = -1;
    if (m_wait.active)
        m_wait.linkLost = true;
    setLoopWord('A', m_loopA, 0, false);
    setLoopWord('B', m_loopB, 0, false);
}

void Barrier::onClientErrorOccured(QModbusDevice::Error error)
{
    Q_UNUSED(error)
    qCritical().noquote().nospace() << "[Barrier] ERROR: " << LogText::line(m_client.errorString());
}

void Barrier::readStatus()
{
    m_statusTimer.stop();
    const qint64 sentAt = m_clock.elapsed();
    const quint64 sequence = ++m_sequence;
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, StatusRegister, StatusRegisterCount))
            .done([this, sentAt, sequence](QModbusDataUnit unit) {
                if (unit.isValid())
                    takeRead(readWords(unit, 0, 2), quint16(readWords(unit, 4, 1)), quint16(readWords(unit, 5, 1)),
                             sentAt, sequence);
                if (!m_statusTimer.isActive() && m_client.state() == QModbusDevice::ConnectedState)
                    m_statusTimer.start();
            });
}

Deferred<int> Barrier::readBoom()
{
    Deferred<int> result;
    const qint64 sentAt = m_clock.elapsed();
    const quint64 sequence = ++m_sequence;
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, StatusRegister, StatusRegisterCount))
            .done([this, sentAt, sequence, result](QModbusDataUnit unit) {
                if (!unit.isValid()) {
                    result.resolve(int(NoReading));
                    return;
                }
                const quint32 status = readWords(unit, 0, 2);
                takeRead(status, quint16(readWords(unit, 4, 1)), quint16(readWords(unit, 5, 1)), sentAt, sequence);
                if (positionOf(status) == Down && bit(status, 0) && !bit(status, 21))
                    result.resolve(int(ClosedAndStill));
                else if (awayFromClosed(status))
                    result.resolve(int(AwayFromClosed));
                else
                    result.resolve(int(NoReading));
            });
    return result;
}

Deferred<QModbusDataUnit> Barrier::sendReadRequest(const QModbusDataUnit &unit)
{
    return sendRequest(unit, false);
}

Deferred<QModbusDataUnit> Barrier::sendWriteRequest(const QModbusDataUnit &unit)
{
    return sendRequest(unit, true);
}

// A failed read settles with an empty unit (and a timed-out or broken link is
// dropped, so that it reconnects); a failed write is rejected.
Deferred<QModbusDataUnit> Barrier::sendRequest(const QModbusDataUnit &unit, bool write)
{
    Deferred<QModbusDataUnit> result;
    const char *what = write ? "Write" : "Read";
    auto failed = [result, write]() {
        if (write)
            result.reject(QModbusDataUnit());
        else
            result.resolve(QModbusDataUnit());
    };
    if (m_client.state() != QModbusDevice::ConnectedState) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Not connected";
        failed();
        return result;
    }
    const int unitId = m_config.intValue(QStringLiteral("barrier/unitId"), DefaultUnitId);
    QModbusReply *reply = write ? m_client.sendWriteRequest(unit, unitId) : m_client.sendReadRequest(unit, unitId);
    if (!reply) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: " << what << " failed : unable to send";
        failed();
        return result;
    }
    auto finish = [this, reply, result, write, what, failed]() {
        // A reply may report its end more than once (an abort after a
        // failure); only the first counts.
        reply->disconnect(this);
        const QModbusDevice::Error error = reply->error();
        if (error != QModbusDevice::NoError) {
            qCritical().noquote().nospace() << "[Barrier] ERROR: " << what << " failed : " << LogText::line(reply->errorString());
            reply->deleteLater();
            if (!write && (error == QModbusDevice::TimeoutError || error == QModbusDevice::ConnectionError))
                m_client.disconnectDevice();
            failed();
            return;
        }
        const QModbusDataUnit data = reply->result();
        reply->deleteLater();
        result.resolve(data);
    };
    if (reply->isFinished())
        finish();
    else
        connect(reply, &QModbusReply::finished, this, finish);
    return result;
}

Deferred<> Barrier::writeCommand(quint16 value)
{
    Deferred<> result;
    sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, CommandRegister, QVector<quint16>{value}))
            .done([result](QModbusDataUnit) { result.resolve(); })
            .fail([result](QModbusDataUnit) { result.reject(); });
    return result;
}

Deferred<> Barrier::open(bool priority)
{
    // A remote request's: the boom is meant to be open, until it is seen closed.
    m_remoteOpen = true;
    m_remoteSeenAway = false;
    Deferred<> result;
    writeOpen(priority ? 4 : 1).done([result](bool) { result.resolve(); }).fail([result](bool) { result.reject(); });
    return result;
}

Deferred<bool> Barrier::openForPassage()
{
    return writeOpen(1);
}

// An open command goes once: the client's own resend of a request whose
// reply is late would reach the controller as a second command, maybe after
// the boom closed behind the vehicle, and open it again. Only a caller that
// has read the boom anew sends another one.
Deferred<bool> Barrier::writeOpen(quint16 value)
{
    Deferred<bool> result;
    if (m_client.state() != QModbusDevice::ConnectedState) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Not connected";
        result.reject(false);
        return result;
    }
    const int unitId = m_config.intValue(QStringLiteral("barrier/unitId"), DefaultUnitId);
    // The client takes the count of resends when the request is queued.
    m_client.setNumberOfRetries(0);
    QModbusReply *reply = m_client.sendWriteRequest(
            QModbusDataUnit(QModbusDataUnit::HoldingRegisters, CommandRegister, QVector<quint16>{value}), unitId);
    m_client.setNumberOfRetries(m_retries);
    if (!reply) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Write failed : unable to send";
        result.reject(false);
        return result;
    }
    const quint64 handedOver = ++m_sequence;
    m_pendingOpen.reset(new PendingOpen{handedOver, handedOver, result});
    auto finish = [this, reply, handedOver, result]() {
        reply->disconnect(this);
        const QModbusDevice::Error error = reply->error();
        const QString text = reply->errorString();
        reply->deleteLater();
        if (!m_pendingOpen || m_pendingOpen->id != handedOver) {
            // Settled already by a read that saw the boom move.
            if (error != QModbusDevice::NoError)
                qInfo().noquote().nospace() << "[Barrier] Open command carried out, its reply failed : " << LogText::line(text);
            return;
        }
        m_pendingOpen.reset();
        if (error == QModbusDevice::NoError) {
            armWait(handedOver, false);
            result.resolve(true);
            return;
        }
        qCritical().noquote().nospace() << "[Barrier] ERROR: Write failed : " << LogText::line(text);
        // No reply: the controller may have taken the command. Not a refusal.
        const bool unknown = error == QModbusDevice::TimeoutError || error == QModbusDevice::ReplyAbortedError
                || error == QModbusDevice::ConnectionError;
        if (!unknown) {
            result.reject(false);
            return;
        }
        armWait(handedOver, false);
        m_wait.mayHaveRun = true;
        // The client reports a lost link before it fails what was pending on it.
        if (error != QModbusDevice::TimeoutError || m_client.state() != QModbusDevice::ConnectedState)
            m_wait.linkLost = true;
        qWarning().noquote().nospace() << "[Barrier] WARN: Open command may have been carried out : waiting for the boom"
                                       << (m_wait.linkLost ? " (link lost)" : "");
        result.reject(true);
    };
    if (reply->isFinished())
        finish();
    else
        connect(reply, &QModbusReply::finished, this, finish);
    return result;
}

// Each command waits anew, with the grace from now. Only reads sent after its
// hand-over tell what it did: a boom left open before it says nothing of it.
void Barrier::armWait(quint64 sequence, bool moved)
{
    m_wait = OpenWait();
    m_wait.active = true;
    m_wait.acceptedAt = m_clock.elapsed();
    m_wait.handedOver = sequence;
    m_wait.moved = moved;
    setIsOpen(true);
}

// An open command not answered yet is carried out once a read sent after it
// shows the boom away from its closed position.
void Barrier::settlePendingOpen(quint32 status, quint64 sequence)
{
    if (!m_pendingOpen || sequence <= m_pendingOpen->handedOver || !awayFromClosed(status))
        return;
    const std::unique_ptr<PendingOpen> pending = std::move(m_pendingOpen);
    qInfo().noquote().nospace() << "[Barrier] Open command carried out : boom seen moving before its reply";
    armWait(pending->handedOver, true);
    pending->result.resolve(true);
}

Deferred<> Barrier::closeBarrier()
{
    Deferred<> result;
    writeCommand(2)
            .done([this, result]() {
                m_wait.active = false;
                result.resolve();
            })
            .fail([result]() { result.reject(); });
    return result;
}

Deferred<> Barrier::deleteCommand()
{
    return writeCommand(0);
}

Deferred<> Barrier::close()
{
    Deferred<> result;
    auto closeStep = [this, result]() {
        closeBarrier().done([result]() { result.resolve(); }).fail([result]() { result.reject(); });
    };
    if (!m_isPriority)
        closeStep();
    else
        deleteCommand().done(closeStep).fail([result]() { result.reject(); });
    return result;
}

quint32 Barrier::readWords(const QModbusDataUnit &unit, uint index, uint count)
{
    if (count == 0 || count > 2 || index + count > unit.valueCount())
        return 0;
    const QVector<quint16> values = unit.values();
    auto value = [&values](uint i) { return quint32(values.value(int(i), 0)); };
    if (count == 1)
        return value(index);
    return (value(index) << 16) | value(index + 1);
}

QUrl Barrier::parseUrl(const QString &text)
{
    if (text.isEmpty())
        return QUrl();
    if (text.contains(QLatin1String("//")))
        return QUrl(text);
    return QUrl(QStringLiteral("tcp://") + text);
}

void Barrier::setStatus(quint32 word)
{
    const qint64 now = m_clock.elapsed();
    const quint64 sequence = ++m_sequence;
    decodeStatus(word);
    followBoom(word, now, sequence);
}

// One status read, `sentAt` being when it was sent: the words decoded, then
// what they tell of the boom's motion.
void Barrier::takeRead(quint32 status, quint16 loopA, quint16 loopB, qint64 sentAt, quint64 sequence)
{
    settlePendingOpen(status, sequence);
    decodeStatus(status);
    setLoopA(loopA);
    setLoopB(loopB);
    followLoopB(loopB, status, sequence);
    followBoom(status, sentAt, sequence);
    watchAtStart(status, sentAt);
    watchOpenBoom(status, sentAt);
}

void Barrier::setPassageWaiting(bool waiting)
{
    m_passageWaiting = waiting;
    if (waiting && m_startCheck == 1) {
        qInfo().noquote().nospace() << "[Barrier] A passage waits for the boom : the boom found open at start is left to it";
        m_startCheck = 2;
    }
}

// The boom found open, without the priority bit, in the first read of the
// program's first link: a boom nobody means to keep open (one meant to stay
// open is opened with priority). It is closed once, and only once the lane's
// loop, loop A and loop B have read free in sound words in every read for
// the grace; any vehicle there leaves it open, to the idle-open fault.
void Barrier::watchAtStart(quint32 status, qint64 sentAt)
{
    if (m_startCheck == 2 || restarting(status))
        return;
    if (m_startCheck == 0) {
        if (positionOf(status) != Open || bit(status, 13) || m_remoteOpen || m_passageWaiting || m_wait.active) {
            m_startCheck = 2;
            return;
        }
        qWarning().noquote().nospace() << "[Barrier] WARN: Boom open at start : closing it once every loop reads free for "
                                       << m_idleGraceMsec / 1000 << " s";
        m_startCheck = 1;
        m_startFirstRead = sentAt;
    }
    const bool laneLoop = m_laneLoop && m_laneLoop();
    const auto free = [](quint16 word) { return soundLoop(word) && !(word & 0x0001); };
    if (positionOf(status) == Down || bit(status, 13) || m_remoteOpen) {
        m_startCheck = 2;
        return;
    }
    if (laneLoop || !free(m_loopA) || !free(m_loopB)) {
        qWarning().noquote().nospace() << "[Barrier] WARN: A loop is occupied : the boom found open at start is not closed";
        m_startCheck = 2;
        return;
    }
    if (sentAt - m_startFirstRead < m_idleGraceMsec)
        return;
    m_startCheck = 2;
    qInfo().noquote().nospace() << "[Barrier] Every loop free : closing the boom found open at start";
    // The close has its own grace before the boom open at an idle lane is a fault.
    m_idleOpenSince = sentAt;
    closeBarrier();
}

// While running: a boom open at an idle lane, a waiting passage's boom open
// with no crossing, loop B occupied under a waiting passage. Each is the
// barrier's Error with its reason while it lasts; the passage keeps waiting.
void Barrier::watchOpenBoom(quint32 status, qint64 sentAt)
{
    if (restarting(status))
        return;
    const Position position = positionOf(status);
    if (m_remoteOpen) {
        if (awayFromClosed(status))
            m_remoteSeenAway = true;
        else if (position == Down && m_remoteSeenAway)
            m_remoteOpen = false;
    }
    const auto since = [sentAt](qint64 &at, bool holds) {
        if (!holds)
            at = -1;
        else if (at < 0)
            at = sentAt;
        return holds ? sentAt - at : -1;
    };
    const bool open = position == Open;
    const qint64 idleOpen = since(m_idleOpenSince, open && !m_passageWaiting && !m_remoteOpen && !bit(status, 13));
    const qint64 noCrossing = since(m_noCrossingSince, open && m_passageWaiting && !(m_wait.active && m_wait.crossed));
    const bool loopBOccupied = soundLoop(m_loopB) && (m_loopB & 0x0001);
    const qint64 loopB = since(m_loopBSince, loopBOccupied && m_passageWaiting);

    QString fault = m_watchFault;
    // Each lasts until what ends it is read.
    if (fault == QLatin1String("Boom open at an idle lane") && position == Down)
        fault.clear();
    if (fault.startsWith(QLatin1String("Boom open, no crossing")) && (position == Down || (m_wait.active && m_wait.crossed)))
        fault.clear();
    if (fault.startsWith(QLatin1String("Loop B occupied")) && soundLoop(m_loopB) && !(m_loopB & 0x0001))
        fault.clear();
    if (fault.isEmpty()) {
        const int bound = m_stuckBoundMsec / 1000;
        if (idleOpen > m_idleGraceMsec)
            fault = QStringLiteral("Boom open at an idle lane");
        else if (loopB > m_stuckBoundMsec)
            fault = QStringLiteral("Loop B occupied for %1 s").arg(bound);
        else if (noCrossing > m_stuckBoundMsec)
            fault = QStringLiteral("Boom open, no crossing for %1 s").arg(bound);
    }
    showWatchFault(fault);
}

void Barrier::showWatchFault(const QString &fault)
{
    if (fault == m_watchFault)
        return;
    if (fault.isEmpty())
        qInfo().noquote().nospace() << "[Barrier] " << m_watchFault << " : cleared";
    else
        qCritical().noquote().nospace() << "[Barrier] ERROR: " << fault;
    m_watchFault = fault;
    // A boom fault, or the controller's own, keeps its reason.
    if (!m_boomFault.isEmpty() || !m_statusKnown || controllerFault(m_status))
        return;
    if (!fault.isEmpty())
        setState(Error, fault);
    else if (m_state == Error)
        setMotionState(m_status);
}

void Barrier::decodeStatus(quint32 word)
{
    const bool changed = !m_statusKnown || word != m_status;
    // After a close command ended the wait, the boom reported down is closed,
    // even in the word it reported before.
    const bool closedWhileOpen = !m_wait.active && m_isOpen && isDown(word);
    if (!changed && !closedWhileOpen)
        return;
    if (changed) {
        m_status = word;
        m_statusKnown = true;
        const int position = positionOf(word);
        if (!m_boomFault.isEmpty() && position != Unknown && position != m_faultPosition)
            clearBoomFault(false);
        if (bit(word, 1))
            setState(Error, QStringLiteral("Error present"));
        if (bit(word, 2))
            setState(Error, QStringLiteral("Homing not performed"));
        if (bit(word, 4))
            setState(Error, QStringLiteral("Control temperature exceeded"));
        setIsPriority(bit(word, 13));
    }

    // While an open command waits, only evidence of the boom's motion lets a
    // closed report clear the open flag (followBoom).
    if (!isDown(word)) {
        if (!bit(word, 20) && bit(word, 23))
            setIsOpen(true);
    } else if (!m_wait.active) {
        setIsOpen(false);
    }
    if (changed)
        setMotionState(word);
}

void Barrier::setMotionState(quint32 word)
{
    const quint32 angle = word >> 24;
    if (bit(word, 21)) {
        setState(Busy, QStringLiteral("Closing"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is closing : %1 degrees").arg(angle);
    } else if (bit(word, 22)) {
        setState(Busy, QStringLiteral("Opening"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is opening : %1 degrees").arg(angle);
    } else if (!m_boomFault.isEmpty()) {
        // The controller's own fault keeps its reason.
        if (!controllerFault(word))
            setState(Error, m_boomFault);
    } else if (!m_watchFault.isEmpty()) {
        if (!controllerFault(word))
            setState(Error, m_watchFault);
    } else if (bit(word, 0)) {
        setState(Ready, QString());
    }
}

// Loop B seen free and then occupied since the open command: a vehicle went
// through, so the boom was up. Only where the status word of the same read
// does not report the boom down: no vehicle drives through a closed boom, and
// a loop that says so (a flicker, a truck nosing onto a loop laid under the
// boom) is no crossing. Nor are reads sent before the command was handed
// over, or from a controller that restarts.
void Barrier::followLoopB(quint16 word, quint32 status, quint64 sequence)
{
    if (!m_wait.active || !soundLoop(word) || sequence <= m_wait.handedOver || restarting(status))
        return;
    if (!(word & 0x0001)) {
        m_wait.loopBFree = true;
    } else if (m_wait.loopBFree && isDown(status)) {
        if (!m_wait.loopBWarned)
            qWarning().noquote().nospace() << "[Barrier] WARN: Loop B occupied under a closed boom : not taken as a crossing";
        m_wait.loopBWarned = true;
    } else if (m_wait.loopBFree) {
        m_wait.crossed = true;
    }
}

bool Barrier::hasEvidence() const
{
    return m_wait.moved || m_wait.crossed || (m_wait.linkLost && m_wait.laneLoopFreed);
}

// What each read tells of the boom's motion: the wait of an open command
// ends here, and only here, and the boom's faults are raised here.
void Barrier::followBoom(quint32 word, qint64 sentAt, quint64 sequence)
{
    followMotion(word, sentAt);
    if (!m_wait.active || sequence <= m_wait.handedOver)
        return;
    if (restarting(word) && !m_wait.lost && !hasEvidence()) {
        // The controller restarted before the command showed any effect: it
        // forgot it. The caller sends it again once the controller is back.
        m_wait.lost = true;
        qWarning().noquote().nospace() << "[Barrier] WARN: Controller restarted after an open command : command not carried out";
        emit openCommandLost();
        return;
    }
    if (awayFromClosed(word))
        m_wait.moved = true;
    if (isDown(word) && bit(word, 23)) {
        if (word != m_bothWarned)
            qWarning().noquote().nospace() << "[Barrier] WARN: Boom reported closed and open at once : "
                                           << QString::number(word, 16);
        m_bothWarned = word;
    } else {
        m_bothWarned = 0;
    }
    settleWait(word, sentAt);
}

// Ends the wait on a closed report when the boom gave evidence that it moved;
// without evidence past the grace, the boom is faulty and the wait goes on.
void Barrier::settleWait(quint32 word, qint64 sentAt)
{
    const bool closedReport = isDown(word) && !bit(word, 23);
    if (m_wait.lost && !hasEvidence())
        return;
    if (hasEvidence()) {
        // The boom left its closed position after all (a boom stuck while
        // moving stays faulty until its position changes).
        if (m_faultPosition == Down)
            clearBoomFault(true);
        if (closedReport) {
            m_wait.active = false;
            setIsOpen(false);
        }
        return;
    }
    if (sentAt - m_wait.acceptedAt >= m_openGraceMsec) {
        if (!m_wait.faultRaised) {
            m_wait.faultRaised = true;
            raiseBoomFault(QStringLiteral("Boom did not open after open command"), Down);
        }
    } else if (closedReport && !m_wait.notMovedLogged) {
        m_wait.notMovedLogged = true;
        qInfo().noquote().nospace() << "[Barrier] Boom not moved yet after open command";
    }
}

// A boom that stays opening or closing for longer than the grace is stuck.
void Barrier::followMotion(quint32 word, qint64 sentAt)
{
    const Position position = positionOf(word);
    if (position == Down)
        m_seenMoving = false;
    else if (awayFromClosed(word))
        m_seenMoving = true;
    followHalfway(word, sentAt);
    const int motion = (position == Opening || position == Closing) ? position : Unknown;
    if (motion != m_motion) {
        m_motion = motion;
        m_motionSince = sentAt;
        m_motionFaulted = false;
        return;
    }
    if (motion == Unknown || m_motionFaulted || sentAt - m_motionSince < m_openGraceMsec)
        return;
    m_motionFaulted = true;
    raiseBoomFault(motion == Opening ? QStringLiteral("Boom stuck opening") : QStringLiteral("Boom stuck closing"), motion);
}

// A boom seen moving or open since its last closed position, whose words
// then report no position for longer than the grace, stopped between
// positions. Such words before any motion, or with the controller's own
// fault bits (which say why), are no boom fault.
void Barrier::followHalfway(quint32 word, qint64 sentAt)
{
    if (!m_seenMoving || !noPosition(word) || controllerFault(word) || restarting(word)) {
        m_halfwaySince = -1;
        return;
    }
    if (m_halfwaySince < 0) {
        m_halfwaySince = sentAt;
        return;
    }
    if (m_boomFault == HalfwayFault || sentAt - m_halfwaySince < m_openGraceMsec)
        return;
    raiseBoomFault(HalfwayFault, Unknown);
}

void Barrier::raiseBoomFault(const QString &reason, int position)
{
    qCritical().noquote().nospace() << "[Barrier] ERROR: " << reason;
    m_boomFault = reason;
    m_faultPosition = position;
    setState(Error, reason);
}

// The boom moved: its fault ends. The state follows the last word, unless
// the word being decoded sets it anyway (`restore` false).
void Barrier::clearBoomFault(bool restore)
{
    if (m_boomFault.isEmpty())
        return;
    qInfo().noquote().nospace() << "[Barrier] Boom moved : " << m_boomFault << " cleared";
    m_boomFault.clear();
    if (restore && m_state == Error && m_statusKnown)
        setMotionState(m_status);
}

bool Barrier::laneLoopFreed()
{
    if (!m_wait.active || !m_wait.linkLost)
        return false;
    m_wait.laneLoopFreed = true;
    if (m_statusKnown)
        settleWait(m_status, m_clock.elapsed());
    return true;
}

void Barrier::setLoopA(quint16 word)
{
    setLoopWord('A', m_loopA, word, true);
}

void Barrier::setLoopB(quint16 word)
{
    setLoopWord('B', m_loopB, word, true);
}

void Barrier::setLoopWord(char name, quint16 &stored, quint16 word, bool decode)
{
    if (word == stored)
        return;
    const QString loop = QStringLiteral("Loop ") + QLatin1Char(name);
    if (decode)
        qInfo().noquote().nospace() << "[Barrier] " << loop << " changed : " << QString::number(word, 16);
    const bool presenceChanged = (word & 0x0001) != (stored & 0x0001);
    stored = word;
    if (presenceChanged) {
        if (name == 'A')
            emit loopAChanged();
        else
            emit loopBChanged();
    }
    if (!decode)
        return;
    if (word & 0x2000) {
        qWarning().noquote().nospace() << "[Barrier] WARN: " << loop << " is inactive";
        return;
    }
    if (word & 0x1000)
        setState(Error, loop + QStringLiteral(" short-circuit"));
    if (word & 0x8000)
        setState(Error, loop + QStringLiteral(" error"));
}

void Barrier::setState(State state, const QString &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    qInfo().noquote().nospace() << "[Barrier] "
                                << QStringLiteral("State changed : (%1) %2 %3")
                                           .arg(int(state))
                                           .arg(stateToStr(state))
                                           .arg(reason.isEmpty() ? QString()
                                                                 : QStringLiteral("(reason=") + reason
                                                                           + QLatin1Char(')'));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void Barrier::setIsOpen(bool value)
{
    if (value == m_isOpen)
        return;
    m_isOpen = value;
    m_lastChange = QDateTime::currentDateTime();
    emit isOpenChanged();
    if (value)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void Barrier::setIsPriority(bool value)
{
    if (value == m_isPriority)
        return;
    if (value)
        qWarning().noquote().nospace() << "[Barrier] WARN: Detected priority open/close";
    else
        qWarning().noquote().nospace() << "[Barrier] WARN: Priority open/close cleared";
    m_isPriority = value;
    emit isPriorityChanged();
}

} // namespace manager
