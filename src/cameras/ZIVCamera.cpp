/*
 * Drives one camera over HTTP: polls its device information, runs its captures in turn, takes in
 * the messages it pushes and rewrites its configuration. A capture is queued, sends a trigger and
 * then waits for a push, which comes in through handleTCPMessage and goes on as
 * processDataFinished; finishCapture settles it and starts the next. m_currentReading gathers the
 * messages of one vehicle, while m_captureSerial tells replies to the running capture from late
 * ones. The type must be set before captures or configuration updates, since the request paths and
 * the settings section depend on it.
 */
#include "ZIVCamera.h"

#include "ZIVReading.h"

#include "LogText.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

const QString Signaled = QStringLiteral("signaled");
const QString Json = QStringLiteral("application/json");
const QString Xml = QStringLiteral("application/xml");
const QString ContentType = QStringLiteral("Content-Type");

// QJsonValue::toString yields "" for anything but a string, so other kinds are converted by hand
// to keep them readable in the log: the number 500 becomes "500". Null and undefined give "".
QString valueText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

} // namespace

// The status timer gets its slot here but is not started; setStatusIntervalMsec does that. The
// first query goes out at once, so the status need not wait a whole interval.
ZIVCamera::ZIVCamera(Type kind, const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
    , m_url(url)
{
    // Registered so that Result can also travel through queued signal connections.
    qRegisterMetaType<ZIVCamera::Result>("ZIVCamera::Result");
    qInfo().noquote().nospace() << "[ZIVCamera] Camera url : " << url.toDisplayString(QUrl::RemovePassword);

    // The credentials are read from m_url when the camera asks for them, so a later setUrl takes
    // effect here. They are fully decoded, as a "%40" in the URL stands for "@" in the password.
    connect(&m_http, &HttpClient::authRequired, this, [this](QNetworkReply *, QAuthenticator *authenticator) {
        authenticator->setUser(m_url.userName(QUrl::FullyDecoded));
        authenticator->setPassword(m_url.password(QUrl::FullyDecoded));
    });
    connect(this, &ZIVCamera::processDataFinished, this, &ZIVCamera::onProcessDataFinished);
    connect(&m_statusTimer, &QTimer::timeout, this, &ZIVCamera::retrieveCameraInfo);
    m_captureDeadline.setSingleShot(true);
    connect(&m_captureDeadline, &QTimer::timeout, this, &ZIVCamera::onCaptureDeadline);
    retrieveCameraInfo();
}

ZIVCamera::~ZIVCamera()
{
    stop();
}

QString ZIVCamera::prefix() const
{
    return QStringLiteral("[ZIVCamera] [%1] ").arg(m_type);
}

// Goes by m_type, not by m_kind, so "alpr1" and "alpr2" share a folder. A type that contains
// neither word gives an empty folder.
QString ZIVCamera::folder() const
{
    if (m_type.contains(QLatin1String("alpr")))
        return QStringLiteral("/local/Vaxreader/");
    if (m_type.contains(QLatin1String("ccr")))
        return QStringLiteral("/local/Vaxcontainer/");
    return QString();
}

// Works on a copy, so scheme, host, port and user information stay those of the camera and just
// the path changes.
QUrl ZIVCamera::requestUrl(const QString &path) const
{
    QUrl url = m_url;
    url.setPath(path);
    return url;
}

// Reads m_bestReading, which a signaled push sets directly and calcBestReading sets from the
// stored readings; until then the result is empty.
QString ZIVCamera::lastPlate() const
{
    if (!m_bestReading)
        return QString();
    return m_kind == CCR ? m_bestReading->containerCode() : m_bestReading->plate();
}

void ZIVCamera::setMode(const QString &mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void ZIVCamera::setType(const QString &type)
{
    if (m_type == type)
        return;
    // The title is derived before typeChanged goes out, so a listener finds both in step. It
    // replaces a title set earlier, so a title of one's own has to be set after the type.
    m_type = type;
    if (type == QLatin1String("alpr1"))
        setTitle(QStringLiteral("ALPR Front"));
    else if (type == QLatin1String("alpr2"))
        setTitle(QStringLiteral("ALPR Back"));
    else
        setTitle(type);
    emit typeChanged();
}

void ZIVCamera::setTitle(const QString &title)
{
    if (m_title == title)
        return;
    m_title = title;
    emit titleChanged();
}

void ZIVCamera::setUrl(const QUrl &url)
{
    if (m_url == url)
        return;
    m_url = url;
    emit urlChanged();
}

void ZIVCamera::setFreeFlowSec(int seconds)
{
    // Read anew at each freshness test, so a change also applies to readings already stored.
    m_freeFlowSec = seconds;
}

void ZIVCamera::setResponseTimeoutMsec(int msec)
{
    // Applies from the next request on; the deadline of a running capture was computed with the
    // old value.
    m_responseTimeoutMsec = msec;
}

void ZIVCamera::setStatusIntervalMsec(int msec)
{
    // An unchanged interval leaves the timer as it is, running or stopped.
    if (m_statusIntervalMsec == msec)
        return;
    m_statusIntervalMsec = msec;
    m_statusTimer.start(msec);
}

// Ends the periodic status query alone; captures and configuration updates go on.
void ZIVCamera::stop()
{
    if (m_statusTimer.isActive())
        m_statusTimer.stop();
}

void ZIVCamera::setStatus(const QString &status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void ZIVCamera::setModel(const QString &model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void ZIVCamera::setFirmwareVersion(const QString &version)
{
    if (m_firmwareVersion == version)
        return;
    m_firmwareVersion = version;
    emit firmwareVersionChanged();
}

void ZIVCamera::setSerialNumber(const QString &serial)
{
    if (m_serialNumber == serial)
        return;
    m_serialNumber = serial;
    emit serialNumberChanged();
}

void ZIVCamera::setZoradId(const QString &id)
{
    if (m_zoradId == id)
        return;
    m_zoradId = id;
    emit zoradIdChanged();
}

void ZIVCamera::setLastCommunication(const QDateTime &time)
{
    if (m_lastCommunication == time)
        return;
    m_lastCommunication = time;
    // Shares statusChanged with setStatus, so a listener of that one signal also learns of a new
    // contact time.
    emit statusChanged();
}

// ---- device information ----

void ZIVCamera::retrieveCameraInfo()
{
    qInfo().noquote().nospace() << prefix() << "retrieveCameraInfo";
    // The header belongs to the shared m_http, which configuration requests switch to XML, so it
    // is set again before this post.
    m_http.setHeader(ContentType, Json);
    const QJsonObject body{{QStringLiteral("apiVersion"), QStringLiteral("1.3")},
                           {QStringLiteral("method"), QStringLiteral("getAllProperties")}};
    // A rebuild may delete the camera while the request is under way, so the callbacks test this
    // pointer before touching a member.
    QPointer<ZIVCamera> self(this);
    m_http.post(requestUrl(QStringLiteral("/axis-cgi/basicdeviceinfo.cgi")), body, m_responseTimeoutMsec)
        .done([self](int, const QJsonValue &value) {
            if (!self)
                return;
            self->parseCameraInfo(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        })
        .fail([self](int status, const QJsonValue &value) {
            if (!self)
                return;
            qCritical().noquote().nospace()
                << self->prefix() << "ERROR status : " << status << " - " << LogText::line(valueText(value));
            // Model, firmware and serial number keep their last known values while the camera is
            // OFF.
            self->setStatus(QStringLiteral("OFF"));
        });
}

void ZIVCamera::parseCameraInfo(const QByteArray &answer)
{
    qInfo().noquote().nospace() << prefix() << "parseCameraInfo";
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    if (!document.isObject())
        return;
    // A missing level turns into an empty object, so the lookups below yield empty text instead of
    // failing.
    const QJsonObject properties = document.object()
                                       .value(QStringLiteral("data")).toObject()
                                       .value(QStringLiteral("propertyList")).toObject();
    // An answer is enough to count as ON, even when it lacks some of the properties.
    setStatus(QStringLiteral("ON"));
    setModel(properties.value(QStringLiteral("ProdFullName")).toString());
    setFirmwareVersion(properties.value(QStringLiteral("Version")).toString());
    setSerialNumber(properties.value(QStringLiteral("SerialNumber")).toString());
    setLastCommunication(QDateTime::currentDateTime());
    qInfo().noquote().nospace() << prefix()
                                << LogText::line(QStringLiteral("Camera Name : %1, FirmwareVersion : %2, SerialNumber : %3, Last Communication : %4")
                                                     .arg(m_model, m_firmwareVersion, m_serialNumber,
                                                          m_lastCommunication.toString(Qt::ISODate)));
}

// ---- captures ----

Deferred<ZIVCamera::Result> ZIVCamera::startCameraProcess(const QString &id, int retries, int waitMsec)
{
    qInfo().noquote().nospace() << prefix() << "startCameraProcess";
    Capture capture;
    capture.id = id;
    // Negative input counts as zero, and zero retries still mean one attempt.
    capture.retries = qMax(retries, 0);
    capture.waitMsec = qMax(waitMsec, 0);
    // The running capture stays at the front of m_captures, so the limit applies to those behind
    // it. With a limit of 2, sizes 0 to 2 are accepted, and at size 3 (one running, two waiting)
    // the capture is refused.
    if (m_captures.size() > MaxWaitingCaptures) {
        qWarning().noquote().nospace() << prefix() << "WARN: Capture refused, " << MaxWaitingCaptures
                                       << " captures already wait their turn";
        capture.result.reject(Result{QStringLiteral("[%1] Too many captures waiting").arg(m_type), {}});
        return capture.result;
    }
    // Must come before startNextCapture, which takes its work from the front of the list.
    m_captures.append(capture);
    if (!m_captureRunning)
        startNextCapture();
    else
        qInfo().noquote().nospace() << prefix() << "Capture queued behind the running one";
    // finishCapture settles the queued copy, so this relies on copies of a Deferred sharing one
    // outcome.
    return capture.result;
}

void ZIVCamera::startNextCapture()
{
    if (m_captureRunning || m_captures.isEmpty())
        return;
    // The capture is not removed here: it stays first until finishCapture takes it, and
    // onTriggerAnswered reads its wait from there.
    const Capture &capture = m_captures.first();
    m_captureRunning = true;
    m_waiting = false;
    m_early.reset();
    // Callbacks carry the serial they were made with, so replies to an earlier capture no longer
    // match after this step.
    ++m_captureSerial;
    m_triggerId = capture.id;
    m_retriesLeft = capture.retries;
    // What an earlier vehicle left behind must not complete this one's reading.
    m_currentReading.reset();

    // Past every attempt's time-out and the wait, the capture ends whatever
    // the camera does (or fails to do), so those queued behind it get their turn.
    const qint64 deadline = (qint64(capture.retries) + 1) * qMax(m_responseTimeoutMsec, 0) + capture.waitMsec
        + CaptureDeadlineGraceMsec;
    // With 2 retries, a time-out of 5000 and a wait of 10000 msec this is 3 * 5000 + 10000 = 25000
    // msec plus the grace. The sum is formed in 64 bits and capped, because the timer takes an
    // int.
    m_captureDeadline.start(int(qMin<qint64>(deadline, std::numeric_limits<int>::max())));

    QUrl url = requestUrl(folder() + QStringLiteral("trigger.cgi"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), m_triggerId);
    url.setQuery(query);
    // The finished URL is handed on, so a retry repeats the same id.
    sendCameraTrigger(url, m_captureSerial);
}

void ZIVCamera::onCaptureDeadline()
{
    if (!m_captureRunning)
        return;
    qWarning().noquote().nospace() << prefix() << "WARN: Capture " << LogText::line(m_triggerId)
                                   << " ran out of time after " << m_captureDeadline.interval() << " msec";
    // The push came but the trigger was never answered: the result at hand still decides the
    // capture.
    if (m_early) {
        // Copied first, because finishCapture resets m_early while it still needs the result.
        const Result result = *m_early;
        finishCapture(m_captureSerial, !result.reading.isNull(), result);
        return;
    }
    bool success = false;
    // Without a stored push this ends like an ordinary time-out, so a plate already read still
    // counts.
    const Result result = expire(&success);
    finishCapture(m_captureSerial, success, result);
}

// Closes the open reading and decides what it is worth. In signaled mode handleTCPMessage holds
// back a plate without an ADR code, so a vehicle with no hazard plate reaches its result through
// here: the plate alone makes a success. A hazard code alone does not, nor does a container
// camera's open reading.
ZIVCamera::Result ZIVCamera::expire(bool *success)
{
    qInfo().noquote().nospace() << prefix() << "Timeout";
    qInfo().noquote().nospace() << prefix() << "Timeout";
    const QSharedPointer<ZIVReading> reading = m_currentReading;
    // Reset in both outcomes, so the next message starts a new reading.
    m_currentReading.reset();
    *success = m_type.contains(QLatin1String("alpr")) && reading && !reading->plate().isEmpty();
    if (*success) {
        qInfo().noquote().nospace() << prefix() << "Timeout. Send only plate data : " << LogText::line(reading->plate());
        return Result{QString(), reading};
    }
    qWarning().noquote().nospace() << prefix() << "WARN: Timeout";
    return Result{QStringLiteral("[%1] Timeout").arg(m_type), {}};
}

void ZIVCamera::sendCameraTrigger(const QUrl &url, quint64 capture)
{
    qInfo().noquote().nospace() << prefix() << "sendCameraTrigger";
    QPointer<ZIVCamera> self(this);
    m_http.get(url, m_responseTimeoutMsec)
        .done([self, capture](int, const QJsonValue &) {
            // A late answer, after the capture has ended or another has begun, must not start a
            // wait for the wrong capture.
            if (self && self->m_captureRunning && self->m_captureSerial == capture)
                self->onTriggerAnswered(capture);
        })
        .fail([self, url, capture](int status, const QJsonValue &value) {
            if (!self || !self->m_captureRunning || self->m_captureSerial != capture)
                return;
            qCritical().noquote().nospace()
                << self->prefix() << "ERROR status : " << status << " " << LogText::line(valueText(value));
            // Retries follow at once, without a pause. A capture with 2 retries sends up to three
            // triggers, and the third failure ends it.
            if (self->m_retriesLeft > 0) {
                --self->m_retriesLeft;
                self->sendCameraTrigger(url, capture);
                return;
            }
            // The last allowed attempt failed: only now does the capture fail.
            qWarning().noquote().nospace() << self->prefix() << "WARN: Trigger camera error : Error";
            self->finishCapture(capture, false, Result{QStringLiteral("Error"), {}});
        });
}

void ZIVCamera::onTriggerAnswered(quint64 capture)
{
    qInfo().noquote().nospace() << prefix() << "Successful trigger, wait for Camera Post";
    m_lastTrigger = QDateTime::currentDateTime();
    emit lastTriggerChanged();
    // From here the wait below takes the push directly, and onProcessDataFinished stops storing
    // results.
    m_waiting = true;

    // The lambda holds a bare this, so the callbacks below test self before they call it.
    auto settle = [this, capture](bool success, const Result &result) {
        if (success)
            qInfo().noquote().nospace() << prefix() << "Camera data successfullly received";
        else
            qWarning().noquote().nospace()
                << "[ZIVCamera] WARN: Camera " << m_type << " data message error : " << result.message;
        finishCapture(capture, success, result);
    };

    // The camera may push its result before its answer to the trigger arrives.
    if (m_early) {
        const Result result = *m_early;
        m_early.reset();
        // A result without a reading stands for a message that could not be parsed, so it fails
        // the capture.
        settle(!result.reading.isNull(), result);
        return;
    }
    QPointer<ZIVCamera> self(this);
    // The wait counts from the trigger's answer, not from its sending. The running capture is
    // still first in the list, so its own wait is used.
    waitTCPDataMessage(m_captures.first().waitMsec, capture)
        .done([self, settle](const Result &result) {
            if (self)
                settle(true, result);
        })
        .fail([self, settle](const Result &result) {
            if (self)
                settle(false, result);
        });
}

// Bridges the gap between sending the trigger and its answer, when no wait is connected yet. A
// second push in that gap replaces the first, and without a running capture nothing is kept.
void ZIVCamera::onProcessDataFinished(const Result &result)
{
    if (m_captureRunning && !m_waiting)
        m_early = result;
}

// The one place where a started capture is settled, reached from the trigger, the wait and the
// deadline. Whichever comes first wins: later calls carry an old serial or find no capture
// running.
void ZIVCamera::finishCapture(quint64 capture, bool success, const Result &result)
{
    if (!m_captureRunning || m_captureSerial != capture || m_captures.isEmpty())
        return;
    // The capture leaves the queue and the state is cleared before its callbacks run, because a
    // callback may ask for a new capture. That call then finds no capture running and starts the
    // front of the queue, so older captures keep their turn, and the startNextCapture below does
    // nothing.
    const Capture finished = m_captures.takeFirst();
    m_captureDeadline.stop();
    m_captureRunning = false;
    m_waiting = false;
    m_early.reset();
    QPointer<ZIVCamera> self(this);
    if (success)
        finished.result.resolve(result);
    else
        finished.result.reject(result);
    // The capture's callbacks may have done anything, even delete the camera.
    if (self)
        startNextCapture();
}

Deferred<ZIVCamera::Result> ZIVCamera::waitTCPDataMessage(int waitMsec, quint64 capture)
{
    qInfo().noquote().nospace() << prefix() << "waitTCPDataMessage";
    Deferred<Result> wait;
    // Context for both connections and parent of the timer, so deleting it ends the whole wait. As
    // a child of the camera it also goes when the camera does, and then the wait is never settled.
    QObject *guard = new QObject(this);
    QTimer *timer = new QTimer(guard);
    timer->setSingleShot(true);

    // Whichever comes first, the push or the time-out, cuts the other off.
    auto pushed = std::make_shared<QMetaObject::Connection>();
    *pushed = connect(this, &ZIVCamera::processDataFinished, guard, [timer, guard, wait, pushed](const Result &result) {
        // deleteLater acts only once control is back in the event loop, so the connection is cut
        // by hand to keep a second push from settling the wait again.
        QObject::disconnect(*pushed);
        timer->stop();
        guard->deleteLater();
        // The signal also reports parse errors, which carry no reading and end the wait as a
        // failure.
        if (result.reading)
            wait.resolve(result);
        else
            wait.reject(result);
    });
    connect(timer, &QTimer::timeout, guard, [this, guard, wait, pushed, capture]() {
        // Cut before the wait is settled, so a push that arrives before the guard is deleted finds
        // nothing connected.
        QObject::disconnect(*pushed);
        guard->deleteLater();
        // A capture ended by its deadline leaves the next one's reading alone.
        if (!m_captureRunning || m_captureSerial != capture)
            return;
        // expire also clears m_currentReading, which is why the capture has to be checked first.
        bool success = false;
        const Result result = expire(&success);
        if (success)
            wait.resolve(result);
        else
            wait.reject(result);
    });
    // A wait of zero still goes through the event loop, so the caller can attach its callbacks
    // before the time-out fires.
    timer->start(qMax(waitMsec, 0));
    return wait;
}

// ---- pushed messages ----

void ZIVCamera::handleTCPMessage(const QString &path, const QByteArray &body)
{
    qInfo().noquote().nospace() << prefix() << "handleCameraPostMessage";
    // Tested before a reading is created or the body parsed; a dropped message sends no signal, so
    // a waiting capture keeps waiting.
    if (body.size() > MaxMessageSize) {
        qWarning().noquote().nospace() << prefix() << "WARN: Message dropped, too large : " << body.size()
                                       << " bytes";
        return;
    }
    // A reading left open by an earlier message is continued, which is how a plate and its hazard
    // plate end up in one reading.
    if (!m_currentReading)
        m_currentReading = ZIVReading::create(this);

    // Tested first, so a path that also contains "plate" still counts as a heartbeat.
    if (path.contains(QLatin1String("heartbeat"))) {
        qInfo().noquote().nospace() << prefix() << "ALPR heartbeat";
        processHeartbeatMessage(body);
        return;
    }
    if (!path.contains(QLatin1String("plate")) && !path.contains(QLatin1String("container")))
        return;

    // This copy keeps the reading alive after m_currentReading is reset below.
    const QSharedPointer<ZIVReading> reading = m_currentReading;
    if (!processData(body, reading)) {
        // A bad message also discards what an earlier message had put into the open reading. The
        // result carries no reading, which its receivers take as failure.
        m_currentReading.reset();
        emit processDataFinished(Result{QStringLiteral("Parse Error"), {}});
        return;
    }
    // From here on the reading may be handed out: it keeps what it needs of
    // this camera, which a rebuild may delete while the reading lives on.
    reading->keepCamera();
    // Stamped with the terminal's clock, and before addReading, which measures age and clock
    // offset from it.
    reading->setArrival(QDateTime::currentDateTime());
    if (m_mode == Signaled) {
        m_bestReading = reading;
        // An ALPR reading is complete with both plate and ADR code, in whichever order they come.
        // After a plate alone m_currentReading stays open and no signal is sent; the hazard
        // message then completes it, or the time-out hands out the plate.
        if (m_type.contains(QLatin1String("alpr")) && (reading->plate().isEmpty() || reading->adrCode().isEmpty()))
            return;
    } else {
        // In the other modes a message is a reading of its own, and calcBestReading later combines
        // the stored ones.
        addReading(reading);
    }
    emit lastReadingChanged();
    // Reset before the signal, so a message that follows cannot write into a reading already
    // handed out.
    m_currentReading.reset();
    // Comes last because the signal may settle a capture, whose callbacks may delete this camera.
    emit processDataFinished(Result{QString(), reading});
}

bool ZIVCamera::parseMessage(const QByteArray &body, std::initializer_list<ReadingFields::Table> tables,
                             QJsonObject *message) const
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Covers both broken JSON and valid JSON of another kind, such as an array; the parse error
    // tells the two apart in the log.
    if (!document.isObject()) {
        qWarning().noquote().nospace() << prefix() << "WARN: Message dropped, not a JSON object : "
                                       << (error.error != QJsonParseError::NoError ? error.errorString()
                                                                                    : QStringLiteral("wrong kind"));
        return false;
    }
    *message = document.object();
    // All tables are checked before the caller applies one, so a message is taken whole or not at
    // all. The message is already filled in when a check fails, so callers must go by the return
    // value.
    for (const ReadingFields::Table &table : tables) {
        const QString member = ReadingFields::wrongType(*message, table);
        if (!member.isEmpty()) {
            qWarning().noquote().nospace() << prefix() << "WARN: Message dropped, wrong type of member : "
                                           << LogText::line(member);
            return false;
        }
    }
    return true;
}

void ZIVCamera::processHeartbeatMessage(const QByteArray &body)
{
    qInfo().noquote().nospace() << prefix() << "parseHeartbeatMessage";
    // A heartbeat is taken from plate cameras alone; for other types its body is not even parsed.
    if (!m_type.contains(QLatin1String("alpr")))
        return;
    qInfo().noquote().nospace() << prefix() << "Heartbeat message received";
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return;
    const QJsonObject heartbeat = document.object();
    setSerialNumber(heartbeat.value(QStringLiteral("SerialNumber")).toString());
    setFirmwareVersion(heartbeat.value(QStringLiteral("FirmwareVersion")).toString());
    // This is the camera's own time, whereas parseCameraInfo uses the terminal's clock. A missing
    // or unreadable date gives an invalid time.
    setLastCommunication(QDateTime::fromString(heartbeat.value(QStringLiteral("Date")).toString(), Qt::ISODate));
}

// ---- free-flow readings ----

void ZIVCamera::addReading(const QSharedPointer<ZIVReading> &reading)
{
    if (!reading)
        return;
    const qint64 arrived = reading->arrival().toMSecsSinceEpoch();
    // Positive when the camera's stamp lies after the arrival: stamped 12:00:05 and arrived at
    // 12:00:00 gives 5000. A reading without a valid stamp counts as 0 and is stored.
    const qint64 ahead = reading->timestamp().isValid() ? reading->timestamp().toMSecsSinceEpoch() - arrived : 0;
    if (ahead > MaxStampAheadMsec) {
        // The camera's clock runs ahead of ours (or it stamps local time of a
        // zone ahead): said once a minute, or a busy lane fills the log.
        m_stampAheadArrival = arrived;
        // Recorded for each such drop, also when the log line is held back, so stampAheadWithin
        // reports the latest offset.
        m_stampAheadMsec = ahead;
        // An elapsed timer that was never started has no meaningful value, so validity is tested
        // first.
        if (!m_stampAheadLogged.isValid() || m_stampAheadLogged.elapsed() >= 60000) {
            m_stampAheadLogged.start();
            qWarning().noquote().nospace() << prefix() << "WARN: Reading dropped, stamped " << ahead
                                           << " msec ahead of the terminal's clock";
        }
    } else {
        m_readings.append(reading);
    }
    // Runs after a drop too, so old readings leave even while new ones are refused.
    removeOldReadings(arrived);
}

// Tells by how much the camera's clock was ahead at the latest dropped reading, as long as that
// drop lies within the free-flow period; otherwise 0.
qint64 ZIVCamera::stampAheadWithin(qint64 nowMsecsSinceEpoch) const
{
    if (m_stampAheadMsec <= 0)
        return 0;
    // 30 seconds give 30000 msec. The product wraps in unsigned 32-bit arithmetic and is then read
    // as signed, so 2147484 seconds give a negative limit, which no age satisfies.
    const qint64 limit = qint64(qint32(quint32(m_freeFlowSec) * 1000u));
    const qint64 age = nowMsecsSinceEpoch - m_stampAheadArrival;
    // A negative age means that the terminal's clock was set back since the drop, and the offset
    // is no longer reported.
    return age >= 0 && age <= limit ? m_stampAheadMsec : 0;
}

// Age is measured by the terminal's clock: a camera whose clock is off must
// neither keep old readings alive nor push fresh ones out. Its own stamp only
// disqualifies a reading stamped too far ahead of the terminal's time at its
// arrival.
bool ZIVCamera::isFresh(const ZIVReading &reading, qint64 nowMsecsSinceEpoch) const
{
    // The same computation as in stampAheadWithin; the two have to stay alike to cover the same
    // period.
    const qint64 limit = qint64(qint32(quint32(m_freeFlowSec) * 1000u));
    // Without an arrival there is no age to measure, so the reading counts as old.
    if (!reading.arrival().isValid())
        return false;
    // With a limit of 30000, a reading that arrived at 12:00:00 is still fresh at 12:00:30 and old
    // one millisecond later.
    const qint64 arrived = reading.arrival().toMSecsSinceEpoch();
    // An arrival ahead of now: the terminal's clock went back.
    if (nowMsecsSinceEpoch - arrived > limit || arrived - nowMsecsSinceEpoch > MaxStampAheadMsec)
        return false;
    // Just a stamp ahead of the arrival disqualifies; one that lags by hours passes, as does a
    // missing one.
    return !reading.timestamp().isValid()
        || reading.timestamp().toMSecsSinceEpoch() - arrived <= MaxStampAheadMsec;
}

void ZIVCamera::removeOldReadings(qint64 nowMsecsSinceEpoch)
{
    // The order of the readings that stay is kept, which matters to calcBestReading, where the
    // earlier of two equals wins.
    m_readings.erase(std::remove_if(m_readings.begin(), m_readings.end(),
                                    [this, nowMsecsSinceEpoch](const QSharedPointer<ZIVReading> &reading) {
                                        return !reading || !isFresh(*reading, nowMsecsSinceEpoch);
                                    }),
                     m_readings.end());
}

void ZIVCamera::calcBestReading()
{
    // Cleared first, so the result is empty rather than outdated when no fresh reading is left.
    m_bestReading.reset();
    if (m_readings.isEmpty())
        return;
    // Time has passed since the last push, so readings that were fresh then may be too old now.
    removeOldReadings(QDateTime::currentMSecsSinceEpoch());
    if (m_readings.isEmpty())
        return;

    QSharedPointer<ZIVReading> hazard;
    QSharedPointer<ZIVReading> plate;
    const QString none = QStringLiteral("NONE");
    for (const QSharedPointer<ZIVReading> &reading : qAsConst(m_readings)) {
        if (!reading)
            continue;
        if (!reading->adrCode().isEmpty()) {
            // The comparison is strict, so of two readings with equal confidence the earlier one
            // stays.
            if (!hazard || reading->confidence() > hazard->confidence())
                hazard = reading;
        } else if (!plate) {
            // The first reading without an ADR code is taken whatever its plate, even "NONE", so
            // there is something to compare with.
            plate = reading;
        } else if (reading->plate() == none) {
            continue;
        } else if (plate->plate() == none || reading->confidence() > plate->confidence()) {
            // A real plate beats "NONE" whatever the confidence: after "NONE" at 90, "AB123" at 40
            // takes over, and a later "NONE" at 95 is skipped.
            plate = reading;
        }
    }
    if (plate) {
        if (hazard) {
            // Just the three ADR fields are copied, so confidence, images and times of the result
            // remain those of the plate reading.
            plate->setADRCode(hazard->adrCode());
            plate->setADRImage(hazard->adrImage());
            plate->setADRPlateImage(hazard->adrPlateImage());
        }
        m_bestReading = plate;
    } else {
        // With hazard readings alone, the most confident of them is the result.
        m_bestReading = hazard;
    }
}

// ---- configuration ----

QString ZIVCamera::settingsFilePath(const QString &settingsFile)
{
    QString name = settingsFile;
    // The name is resolved against the application's directory, not the working directory:
    // "./cameras.json" becomes "cameras.json" in that directory.
    if (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

void ZIVCamera::updateCameraConfiguration(const QString &settingsFile, const QString &terminalAddress,
                                          int serverPort)
{
    const ConfigRequest request{settingsFile, terminalAddress, serverPort};
    // An update downloads, edits and uploads the whole document, so two at once could overwrite
    // each other's changes.
    if (m_configUpdating) {
        // The running update finishes first; then only the latest request runs.
        qInfo().noquote().nospace() << prefix() << "Configuration update queued";
        // Replaces a request already waiting: if B and then C are asked for while A runs, B is
        // never sent.
        m_nextConfig = request;
        return;
    }
    runConfigurationUpdate(request);
}

// While the camera lives, each way out of these callbacks has to reach endConfigurationUpdate.
// Otherwise m_configUpdating stays set and later requests would just be queued.
void ZIVCamera::runConfigurationUpdate(const ConfigRequest &request)
{
    m_configUpdating = true;
    qInfo().noquote().nospace() << prefix() << "updateCameraConfiguration";
    // The same address serves the download and the upload.
    const QUrl url = requestUrl(folder() + QStringLiteral("alpr.cgi"));
    QPointer<ZIVCamera> self(this);
    downloadConfiguration(url, request.settingsFile, request.terminalAddress, request.serverPort)
        .done([self, url, request](int status, const QJsonValue &document) {
            if (!self)
                return;
            if (request.terminalAddress.isEmpty())
                qInfo().noquote().nospace()
                    << self->prefix() << "Terminal address unknown, push address left as downloaded";
            qInfo().noquote().nospace()
                << self->prefix() << "Uploading camera configuration was successfull: " << status;
            self->uploadConfiguration(url, document).done([self](int, const QJsonValue &) {
                if (self)
                    self->endConfigurationUpdate();
            }).fail([self](int, const QJsonValue &) {
                if (self)
                    self->endConfigurationUpdate();
            });
        })
        .fail([self](int status, const QJsonValue &value) {
            if (!self)
                return;
            qCritical().noquote().nospace() << self->prefix() << "ERROR downloading camera configuration : "
                                            << status << " - " << LogText::line(valueText(value));
            self->endConfigurationUpdate();
        });
}

void ZIVCamera::endConfigurationUpdate()
{
    m_configUpdating = false;
    if (m_nextConfig) {
        // Copied and cleared before the run, so a request made during that run is queued afresh
        // instead of being wiped.
        const ConfigRequest next = *m_nextConfig;
        m_nextConfig.reset();
        runConfigurationUpdate(next);
    }
}

Deferred<int, QJsonValue> ZIVCamera::downloadConfiguration(const QUrl &url, const QString &settingsFile,
                                                           const QString &terminalAddress, int serverPort)
{
    qInfo().noquote().nospace() << prefix() << "downloadConfiguration";
    // A Deferred of its own, because a successful download can still end as a failure when the
    // document cannot be rewritten.
    Deferred<int, QJsonValue> result;
    m_http.setHeader(ContentType, Xml);
    QPointer<ZIVCamera> self(this);
    m_http.get(url, m_responseTimeoutMsec)
        .done([self, result, settingsFile, terminalAddress, serverPort](int status, const QJsonValue &value) {
            if (!self)
                return;
            // The XML arrives as a JSON string value, which valueText hands back unchanged.
            const QByteArray rewritten =
                self->parseCameraXMLData(valueText(value).toUtf8(), settingsFile, terminalAddress, serverPort);
            // An empty result is how parseCameraXMLData reports failure. Status 0 marks an error
            // that arose here rather than in the camera's answer.
            if (rewritten.isEmpty())
                result.reject(0, QStringLiteral("ERROR: Cannot update XML configuration"));
            else
                result.resolve(status, QString::fromUtf8(rewritten));
        })
        .fail([self, result](int status, const QJsonValue &value) {
            if (!self)
                return;
            qCritical().noquote().nospace() << self->prefix() << "ERROR downloading camera configuration : "
                                            << status << " - " << LogText::line(valueText(value));
            result.reject(status, value);
        });
    return result;
}

namespace {

// A number as plain decimal text, never with an exponent: 1000000, 0.0000001,
// 2.5; a whole number without a fraction. Nothing for a value that is not finite.
QString decimalText(double value)
{
    if (!std::isfinite(value))
        return QString();
    if (value == 0)
        return QStringLiteral("0"); // -0 too
    // Uses the fewest digits that read back as the same double, so 0.1 stays "0.1" instead of
    // growing a long tail.
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

// The text written for a plain attribute value of the settings file.
QString attributeText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return decimalText(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Null, arrays and objects have no plain text form; the attribute is then written empty
        // rather than left out.
        return QString();
    }
}

} // namespace

// Edits the downloaded document in place, so elements and attributes that the settings file does
// not name go back to the camera unchanged. Returns an empty array, which stops the upload, when
// the XML cannot be parsed, the file cannot be opened or the section for this camera's type is
// missing.
QByteArray ZIVCamera::parseCameraXMLData(const QByteArray &data, const QString &settingsFile,
                                         const QString &terminalAddress, int serverPort)
{
    qInfo().noquote().nospace() << prefix() << "parseCameraXMLData";
    QDomDocument document;
    if (!document.setContent(data)) {
        qInfo().noquote().nospace() << prefix() << "XML data Error";
        return QByteArray();
    }
    const QDomNodeList zorads = document.elementsByTagName(QStringLiteral("zorad"));
    if (!zorads.isEmpty()) {
        // The id is taken from the first such element; further ones are ignored.
        const QDomElement zorad = zorads.at(0).toElement();
        if (zorad.hasAttribute(QStringLiteral("camera_id"))) {
            setZoradId(zorad.attribute(QStringLiteral("camera_id")));
            qInfo().noquote().nospace() << prefix() << "Zorad Camera ID: " << LogText::line(m_zoradId);
        }
    }

    const QString path = settingsFilePath(settingsFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote().nospace() << "[ZIVCamera] [" << LogText::line(path) << "] file does not exist";
        return QByteArray();
    }
    // A file that is not valid JSON gives an empty object here and is caught by the section test
    // below.
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
    file.close();

    QString sectionName;
    if (m_type.startsWith(QLatin1String("alpr")))
        sectionName = QStringLiteral("alpr");
    else if (m_type.startsWith(QLatin1String("ccr")))
        sectionName = QStringLiteral("ccr");
    if (sectionName.isEmpty() || !settings.contains(sectionName))
        return QByteArray();

    const QJsonObject section = settings.value(sectionName).toObject();
    // The delay goes by a different attribute name for each of the two sections.
    const QString delayAttribute =
        sectionName == QLatin1String("alpr") ? QStringLiteral("same_plate_delay") : QStringLiteral("same_code_delay");
    // The section's keys are XML tag names and their values hold the attributes to set: a tag "a"
    // with {"b": 2} sets b="2" on each "a" element.
    for (auto tag = section.constBegin(); tag != section.constEnd(); ++tag) {
        const QJsonObject attributes = tag.value().toObject();
        // A tag that the camera's document lacks gives an empty list, so no new elements are
        // added.
        const QDomNodeList elements = document.elementsByTagName(tag.key());
        for (int i = 0; i < elements.size(); ++i) {
            // A QDomElement is a handle on the shared node, so setting an attribute changes the
            // document itself.
            QDomElement element = elements.at(i).toElement();
            for (auto attribute = attributes.constBegin(); attribute != attributes.constEnd(); ++attribute) {
                const QString &key = attribute.key();
                if (key == QLatin1String("url_path")) {
                    // Without the terminal's address the push address stays as downloaded.
                    if (terminalAddress.isEmpty())
                        continue;
                    // Port 8080 and a value of "/plate" give the terminal's address followed by
                    // ":8080/plate", so the value must bring its own leading slash. The parts go
                    // into one arg call, so a "%1" inside them is not replaced again.
                    element.setAttribute(QStringLiteral("url"), QStringLiteral("http://%1:%2%3")
                                                                     .arg(terminalAddress, QString::number(serverPort),
                                                                          attribute.value().toString()));
                } else if (key == QLatin1String("camera_mode")) {
                    // The key merely asks for the attribute; its value in the file is ignored and
                    // the camera's current mode is written.
                    element.setAttribute(QStringLiteral("working_mode"), m_mode == Signaled ? 1 : 0);
                } else if (key == QLatin1String("freeFlow_delay")) {
                    // Here too the file's value is ignored, in favour of the camera's own
                    // free-flow time.
                    element.setAttribute(delayAttribute, m_freeFlowSec);
                } else {
                    element.setAttribute(key, attributeText(attribute.value()));
                }
            }
        }
    }
    return document.toByteArray(1);
}

Deferred<int, QJsonValue> ZIVCamera::uploadConfiguration(const QUrl &url, const QJsonValue &document)
{
    qInfo().noquote().nospace() << prefix() << "uploadConfiguration";
    // The header is shared by the requests of m_http, so both outcomes below put it back to JSON.
    m_http.setHeader(ContentType, Xml);
    QPointer<ZIVCamera> self(this);
    // Returns the same Deferred that these callbacks hang on, and runConfigurationUpdate adds its
    // own to it to end the update.
    return m_http.post(url, document, m_responseTimeoutMsec)
        .done([self](int, const QJsonValue &) {
            if (!self)
                return;
            qInfo().noquote().nospace() << self->prefix() << "Uploading camera configuration was successfull!";
            self->m_http.setHeader(ContentType, Json);
        })
        .fail([self](int status, const QJsonValue &value) {
            if (!self)
                return;
            qCritical().noquote().nospace() << self->prefix() << "ERROR uploading camera configuration : "
                                            << status << " - " << LogText::line(valueText(value));
            self->m_http.setHeader(ContentType, Json);
        });
}
