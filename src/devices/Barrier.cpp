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

bool bit(quint32 word, int n)
{
    return (word >> n) & 1u;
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
// the reconnection: the first words read then are decoded in full. Nor is a
// closed boom then the boom not moved yet: it may have opened and closed
// behind the vehicle while the link was down, and is reported closed.
void Barrier::forgetWords()
{
    m_statusKnown = false;
    m_status = 0;
    m_openPending = false;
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
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, StatusRegister, StatusRegisterCount))
            .done([this, sentAt](QModbusDataUnit unit) {
                if (unit.isValid()) {
                    decodeStatus(readWords(unit, 0, 2), sentAt);
                    setLoopA(quint16(readWords(unit, 4, 1)));
                    setLoopB(quint16(readWords(unit, 5, 1)));
                }
                if (!m_statusTimer.isActive() && m_client.state() == QModbusDevice::ConnectedState)
                    m_statusTimer.start();
            });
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
    Deferred<> result;
    writeCommand(priority ? 4 : 1)
            .done([this, result]() {
                // A boom seen down may still be reported down for a while (so
                // may one still waiting for an earlier command). One already
                // seen open does not move: its next closed report is the boom
                // closing behind the vehicle, however quickly that came.
                if (!m_isOpen || m_openPending) {
                    m_openPending = true;
                    m_notMovedLogged = false;
                    m_openAcceptedAt = m_clock.elapsed();
                }
                setIsOpen(true);
                result.resolve();
            })
            .fail([result]() { result.reject(); });
    return result;
}

Deferred<> Barrier::closeBarrier()
{
    Deferred<> result;
    writeCommand(2)
            .done([this, result]() {
                m_openPending = false;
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
    decodeStatus(word, m_clock.elapsed());
}

// `sentAt` is when the status read that brought the word was sent.
void Barrier::decodeStatus(quint32 word, qint64 sentAt)
{
    const bool changed = !m_statusKnown || word != m_status;
    // A boom reported down while shown open is looked at even in a word seen
    // before: it may have opened and closed behind the vehicle between two
    // polls, and the controller then reports the same word as before the open.
    const bool closedWhileOpen = m_isOpen && bit(word, 20);
    if (!changed && !closedWhileOpen)
        return;
    if (changed) {
        m_status = word;
        m_statusKnown = true;
        if (bit(word, 1))
            setState(Error, QStringLiteral("Error present"));
        if (bit(word, 2))
            setState(Error, QStringLiteral("Homing not performed"));
        if (bit(word, 4))
            setState(Error, QStringLiteral("Control temperature exceeded"));
        setIsPriority(bit(word, 13));
    }

    decodePosition(word, sentAt);
    if (!changed)
        return;

    const quint32 angle = word >> 24;
    if (bit(word, 21)) {
        setState(Busy, QStringLiteral("Closing"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is closing : %1 degrees").arg(angle);
    } else if (bit(word, 22)) {
        setState(Busy, QStringLiteral("Opening"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is opening : %1 degrees").arg(angle);
    } else if (bit(word, 0)) {
        setState(Ready, QString());
    }
}

// The open flag from the boom's position bits. A boom reported opening has
// left its closed position, whatever else the word says.
void Barrier::decodePosition(quint32 word, qint64 sentAt)
{
    const bool down = bit(word, 20) && !bit(word, 22);
    if (!down) {
        // The boom was seen moving: the next closed report is the boom closed.
        m_openPending = false;
        if (!bit(word, 20) && bit(word, 23))
            setIsOpen(true);
        return;
    }
    if (bit(word, 23))
        m_openPending = false;
    // Right after an open command the controller may report the boom down for
    // a while: the boom has not started yet. A closed report from a read sent
    // after the grace is the boom closed, seen moving or not (it may have
    // opened and closed behind the vehicle between two polls).
    if (m_openPending && sentAt - m_openAcceptedAt < m_openGraceMsec) {
        if (!m_notMovedLogged)
            qInfo().noquote().nospace() << "[Barrier] Boom not moved yet after open command";
        m_notMovedLogged = true;
        return;
    }
    if (m_openPending)
        qWarning().noquote().nospace() << "[Barrier] WARN: Boom never seen open after open command";
    m_openPending = false;
    setIsOpen(false);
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
