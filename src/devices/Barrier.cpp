/*
 * Drives a barrier boom through a Modbus client and reports it as signals. Client state changes
 * start and stop the status poll and the reconnect timer; what a poll reads goes to m_rules, which
 * judges it and queues outputs. apply() turns these outputs into member values, signals, log lines
 * and further commands, so what the rules decide takes effect only there. Commands come back the
 * same way: their settlers wait in m_commands under the id from handOver() until a Settled output
 * calls them.
 */
#include "Barrier.h"

#include "Config.h"
#include "LogText.h"

#include <QDebug>
#include <QMetaEnum>
#include <QModbusReply>

namespace {

const int CommandRegister = 0;
// A poll reads registers 1 to 6 as one block, so index 0 of the reply is register 1 and index 5 is
// register 6.
const int StatusRegister = 1;
const int StatusRegisterCount = 6;
const int DefaultPort = 502;
// What the readers take when neither the configuration nor its defaults hold a usable value.
const int DefaultTimeoutMsec = 1000;
const int DefaultRetries = 3;
const int DefaultUnitId = 1;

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
    // Outputs applied in here are emitted before anyone can connect to the signals, so a new owner
    // has to read the current state itself.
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
    m_dropoutTimer.stop();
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
    // One shot is enough: a failed attempt ends in UnconnectedState, and onClientStateChanged()
    // starts the timer again there.
    m_reconnectTimer.setSingleShot(true);
    // (A little past the bound: the rules judge "longer than" it.)
    m_dropoutTimer.setInterval(BoomRules::DropoutMsec + 50);
    m_dropoutTimer.setSingleShot(true);
    connect(&m_dropoutTimer, &QTimer::timeout, this, [this] {
        m_rules.tick(now());
        apply();
    });
}

void Barrier::setStatusInterval(int msec)
{
    m_statusTimer.setInterval(msec);
}

void Barrier::setReconnectInterval(int msec)
{
    m_reconnectTimer.setInterval(msec);
}

// Runs at construction and again for each matching configuration change, so it first takes down
// what an earlier run set up. The outcome of the connect comes through onClientStateChanged(), not
// from here.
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
        m_rules.unreachable();
        apply();
        return;
    }

    const int timeout = m_config.intValue(QStringLiteral("barrier/timeout"), DefaultTimeoutMsec);
    const int retries = m_config.intValue(QStringLiteral("barrier/retries"), DefaultRetries);
    qInfo().noquote().nospace() << "[Barrier] "
                                << LogText::line(QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                                                     .arg(url.toDisplayString())
                                                     .arg(timeout)
                                                     .arg(retries));

    // Without this a second run would connect the handlers twice, and each state change would be
    // handled twice.
    disconnect(&m_client, nullptr, this, nullptr);
    connect(&m_client, &QModbusClient::stateChanged, this, &Barrier::onClientStateChanged);
    connect(&m_client, &QModbusClient::errorOccurred, this, &Barrier::onClientErrorOccured);

    m_client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, url.host());
    m_client.setConnectionParameter(QModbusDevice::NetworkPortParameter, url.port(DefaultPort));
    m_client.setTimeout(timeout);
    m_client.setNumberOfRetries(retries);
    // Kept because writeOpen() sets the client's count to 0 for a moment and puts this value back.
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
        m_rules.linkLost(now());
        apply();
        m_statusTimer.stop();
        // Also reached when we disconnect ourselves: sendRequest() drops a link whose read timed
        // out and relies on this timer to bring it back.
        m_reconnectTimer.start();
        break;
    case QModbusDevice::ConnectingState:
        qInfo().noquote().nospace() << "[Barrier] Connecting to : " << LogText::line(clientUrl());
        m_statusTimer.stop();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ConnectedState:
        qInfo().noquote().nospace() << "[Barrier] Connected to : " << LogText::line(clientUrl());
        m_rules.linkUp(now());
        apply();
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

void Barrier::onClientErrorOccured(QModbusDevice::Error error)
{
    Q_UNUSED(error)
    qCritical().noquote().nospace() << "[Barrier] ERROR: " << LogText::line(m_client.errorString());
}

void Barrier::apply()
{
    // This list is our own copy: a slot called below may come back into this class and run a
    // nested apply(), which then handles its new outputs before the rest of these.
    const std::vector<BoomRules::Output> outputs = m_rules.take();
    for (const BoomRules::Output &o : outputs) {
        switch (o.kind) {
        case BoomRules::Output::Log: {
            const QString text = QStringLiteral("[Barrier] ") + LogText::line(QString::fromStdString(o.text));
            if (o.level == BoomRules::Level::Critical)
                qCritical().noquote().nospace() << text;
            else if (o.level == BoomRules::Level::Warning)
                qWarning().noquote().nospace() << text;
            else
                qInfo().noquote().nospace() << text;
            break;
        }
        case BoomRules::Output::StateChanged: {
            const State state = State(o.id);
            const QString reason = QString::fromStdString(o.text);
            qInfo().noquote().nospace() << "[Barrier] "
                                        << QStringLiteral("State changed : (%1) %2 %3")
                                                   .arg(int(state))
                                                   .arg(stateToStr(state))
                                                   .arg(reason.isEmpty() ? QString()
                                                                         : QStringLiteral("(reason=") + reason
                                                                                   + QLatin1Char(')'));
            // Members are set before the signal, so a slot that reads them gets the new values.
            // The same holds for the open and priority cases.
            m_state = state;
            m_reason = reason;
            emit stateChanged();
            break;
        }
        case BoomRules::Output::OpenChanged:
            m_isOpen = o.value;
            m_lastChange = QDateTime::currentDateTime();
            emit isOpenChanged();
            if (o.value)
                emit barrierOpened();
            else
                emit barrierClosed();
            break;
        case BoomRules::Output::PriorityChanged:
            m_isPriority = o.value;
            emit isPriorityChanged();
            break;
        case BoomRules::Output::LoopAChanged:
            emit loopAChanged();
            break;
        case BoomRules::Output::LoopBChanged:
            emit loopBChanged();
            break;
        case BoomRules::Output::Settled: {
            // take() removes the settler before it is called, so a command is settled once; an id
            // without an entry gives an empty function, which is skipped.
            const auto settle = m_commands.take(o.id);
            if (settle)
                settle(o.value, o.mayHaveRun);
            break;
        }
        case BoomRules::Output::OpenLost:
            emit openCommandLost();
            break;
        case BoomRules::Output::CloseBoom:
            closeBarrier();
            break;
        case BoomRules::Output::NotCrossed:
            emit truckLeftUncrossed();
            break;
        }
    }
}

void Barrier::readStatus()
{
    // Stopped while a read is under way so that polls do not pile up; poll() starts it again after
    // the reply. With the initial interval of 1000 ms and a reply after 300 ms, reads go out about
    // 1300 ms apart.
    m_statusTimer.stop();
    poll(false);
}

// An extra read beside the polling, which leaves the status timer alone. A failed read resolves
// with NoReading instead of rejecting, so the caller has to check the value.
Deferred<int> Barrier::readBoom()
{
    return poll(true);
}

// One status read; what it says of the boom for a command about to be sent
// again, when `reading`.
Deferred<int> Barrier::poll(bool reading)
{
    Deferred<int> result;
    const qint64 sentAt = now();
    // Reads can overlap, as readBoom() does not wait for a poll to end; the sequence number tells
    // the rules which read a reply belongs to.
    const quint64 sequence = m_rules.readSent(sentAt);
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, StatusRegister, StatusRegisterCount))
            .done([this, sentAt, sequence, reading, result](QModbusDataUnit unit) {
                int boom = NoReading;
                // A failed read arrives here as an empty, invalid unit: the rules are told nothing
                // and the result stays NoReading.
                if (unit.isValid()) {
                    const quint32 status = readWords(unit, 0, 2);
                    // The lane loop is asked when the reply arrives, not when the read was sent,
                    // and counts as false when no m_laneLoop is set.
                    m_rules.read(sequence, sentAt, now(), status, quint16(readWords(unit, 4, 1)), quint16(readWords(unit, 5, 1)),
                                 m_laneLoop && m_laneLoop());
                    apply();
                    boom = BoomRules::readingOf(status);
                }
                // After a dropped link the timer stays off until ConnectedState starts it; if it
                // is already running, a restart would only put off the next read.
                if (!reading && !m_statusTimer.isActive() && m_client.state() == QModbusDevice::ConnectedState)
                    m_statusTimer.start();
                result.resolve(boom);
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
            // Disconnected before failed() is called, so poll() already sees the link as gone and
            // does not start the status timer.
            if (!write && (error == QModbusDevice::TimeoutError || error == QModbusDevice::ConnectionError))
                m_client.disconnectDevice();
            failed();
            return;
        }
        const QModbusDataUnit data = reply->result();
        reply->deleteLater();
        result.resolve(data);
    };
    // A reply that has already finished would not emit finished() again, and the result would stay
    // open.
    if (reply->isFinished())
        finish();
    else
        connect(reply, &QModbusReply::finished, this, finish);
    return result;
}

// A close or delete command: handed over to the rules, settled by them.
Deferred<> Barrier::writeCommand(quint16 value, BoomRules::Command command)
{
    Deferred<> result;
    const quint64 id = m_rules.handOver(command, now());
    m_commands.insert(id, [result](bool done, bool) {
        if (done)
            result.resolve();
        else
            result.reject();
    });
    // Goes through sendRequest(), so the client may resend it up to m_retries times, which
    // writeOpen() rules out for an open. Whatever the error, a failure counts as Refused here,
    // whereas writeOpen() tells a timeout and an abort apart.
    sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, CommandRegister, QVector<quint16>{value}))
            .done([this, id](QModbusDataUnit) {
                m_rules.settle(id, BoomRules::Fate::Reply, now());
                apply();
            })
            .fail([this, id](QModbusDataUnit) {
                m_rules.settle(id, BoomRules::Fate::Refused, now());
                apply();
            });
    return result;
}

Deferred<> Barrier::open(bool priority)
{
    Deferred<> result;
    // Both opens write the same register, 1 for a plain open and 4 for a priority one. The bool of
    // writeOpen() is dropped: the caller learns only success or failure.
    writeOpen(priority ? 4 : 1, priority ? BoomRules::Command::PriorityOpen : BoomRules::Command::RemoteOpen)
            .done([result](bool) { result.resolve(); })
            .fail([result](bool) { result.reject(); });
    return result;
}

// Sends the same value as a plain open; only the command named to the rules differs. A rejection
// carries whether the command may still have run, which mayOpenAgain() asks for.
Deferred<bool> Barrier::openForPassage()
{
    return writeOpen(1, BoomRules::Command::PassageOpen);
}

// An open command goes once: the client's own resend of a request whose
// reply is late would reach the controller as a second command, maybe after
// the boom closed behind the vehicle, and open it again. Only a caller that
// has read the boom anew sends another one.
Deferred<bool> Barrier::writeOpen(quint16 value, BoomRules::Command command)
{
    Deferred<bool> result;
    if (m_client.state() != QModbusDevice::ConnectedState) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Not connected";
        // The value is false because nothing was sent, so the command cannot have run.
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
    // Handed over only once the request is queued, so the failures above do not reach the rules.
    // The settler has to be in m_commands before apply(), which skips a Settled output it finds no
    // entry for.
    const quint64 id = m_rules.handOver(command, now());
    m_commands.insert(id, [result](bool done, bool mayHaveRun) {
        if (done)
            result.resolve(true);
        else
            result.reject(mayHaveRun);
    });
    apply();
    auto finish = [this, reply, id]() {
        reply->disconnect(this);
        const QModbusDevice::Error error = reply->error();
        const QString text = reply->errorString();
        reply->deleteLater();
        // Refused is what remains: a Modbus exception answered by the controller ends here, while
        // a missing reply is TimedOut and a link that broke under the request is Aborted.
        BoomRules::Fate fate = BoomRules::Fate::Refused;
        if (error == QModbusDevice::NoError)
            fate = BoomRules::Fate::Reply;
        else if (error == QModbusDevice::TimeoutError)
            fate = BoomRules::Fate::TimedOut;
        else if (error == QModbusDevice::ReplyAbortedError || error == QModbusDevice::ConnectionError)
            fate = BoomRules::Fate::Aborted;
        // The result is not settled here but by the Settled output for this id, whenever the rules
        // put it out.
        m_rules.settle(id, fate, now(), text.toStdString());
        apply();
    };
    if (reply->isFinished())
        finish();
    else
        connect(reply, &QModbusReply::finished, this, finish);
    return result;
}

Deferred<> Barrier::closeBarrier()
{
    return writeCommand(2, BoomRules::Command::Close);
}

Deferred<> Barrier::deleteCommand()
{
    return writeCommand(0, BoomRules::Command::Delete);
}

Deferred<> Barrier::close()
{
    Deferred<> result;
    auto closeStep = [this, result]() {
        closeBarrier().done([result]() { result.resolve(); }).fail([result]() { result.reject(); });
    };
    // With priority on, the command is deleted first and the close follows only if that worked; a
    // failed delete rejects without closing. m_isPriority is what the rules last reported through
    // apply().
    if (!m_isPriority)
        closeStep();
    else
        deleteCommand().done(closeStep).fail([result]() { result.reject(); });
    return result;
}

// Joins one or two registers into a number, high word first: 0x0001 and 0x0002 give 0x00010002. A
// range beyond the reply gives 0, as index 5 does with only 5 values (5 + 1 > 5), and the caller
// cannot tell this from a register holding 0.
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
    // Without a scheme QUrl would read "host:502" as scheme "host" and path "502", leaving no host
    // for initClient() to connect to.
    return QUrl(QStringLiteral("tcp://") + text);
}

void Barrier::setStatus(quint32 word)
{
    m_rules.decodeStatus(word, now());
    apply();
}

void Barrier::setLoopA(quint16 word)
{
    m_rules.decodeLoop('A', word);
    apply();
}

void Barrier::setLoopB(quint16 word)
{
    m_rules.decodeLoop('B', word);
    apply();
}

bool Barrier::laneLoopFreed()
{
    const bool taken = m_rules.laneLoopFreed(now());
    // Started anew at each call, so the tick comes one interval after the last freeing.
    // laneLoopOccupied() does not stop it, so the rules may get the tick with the loop taken
    // again.
    m_dropoutTimer.start();
    apply();
    return taken;
}

void Barrier::laneLoopOccupied()
{
    m_rules.laneLoopOccupied(now());
    apply();
}

void Barrier::followTruck(bool follow, bool laneLoop)
{
    m_rules.followTruck(follow, laneLoop, now());
    apply();
}

void Barrier::setPassageWaiting(bool waiting)
{
    m_rules.passageWaiting(waiting, now());
    apply();
}

// Only asks the rules and applies nothing. mayHaveRun fits the value openForPassage() was rejected
// with, and reading the one a fresh readBoom() resolved with, so both come before this call. The
// reason is written only if why is not null.
BoomRules::Resend Barrier::mayOpenAgain(bool first, bool mayHaveRun, int reading, bool laneLoop, QString *why) const
{
    std::string text;
    const BoomRules::Resend resend =
        m_rules.mayOpenAgain(first, mayHaveRun, BoomRules::Reading(reading), laneLoop, &text);
    if (why)
        *why = QString::fromStdString(text);
    return resend;
}

} // namespace manager
