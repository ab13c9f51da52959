/*
 * Builds the plate and container cameras from the cameras/ configuration, hands HTTP pushes to
 * them by sender address and runs captures over them. A capture goes from cameraProcess through
 * triggerStage, which applies the configured delay, to runStage, which waits until each chosen
 * camera has answered, failed or been removed; merge then sorts the readings by camera type.
 * m_list holds the built cameras and m_cameras only those with a literal IPv4 address. A change
 * under cameras/ rebuilds them all, so a camera pointer must not be kept across one.
 */
#include "CameraManager.h"

#include "Config.h"
#include "Container.h"
#include "Ethernet.h"
#include "IPv4.h"
#include "LogText.h"
#include "MqttClient.h"
#include "Network.h"
#include "Plate.h"

#include <QDebug>
#include <QHostAddress>
#include <QTimer>
#include <QUuid>

#include <limits>
#include <memory>

namespace manager {

namespace {

// Compared exactly in runStage; any other mode text makes a camera signalled.
const QString FreeFlow = QStringLiteral("freeFlow");

// What a reader takes when neither the configuration nor its defaults hold a usable value.
const int DefaultRetries = 3;
const int DefaultFreeFlowSec = 20;
const int DefaultTriggerRespTimeoutMsec = 5000;
const int DefaultStatusIntervalMsec = 60000;

// The stream is returned by value and writes its message when the last copy goes, which is at the
// end of the caller's statement.
QDebug info()
{
    return qInfo().noquote().nospace() << "[CameraManager] ";
}

QDebug warning()
{
    return qWarning().noquote().nospace() << "[CameraManager] ";
}

QDebug error()
{
    return qCritical().noquote().nospace() << "[CameraManager] ";
}

// The host of a camera URL as an IPv4 number; 0 for a host name.
quint32 hostNumber(const QUrl &url)
{
    bool ok = false;
    const quint32 number = QHostAddress(url.host()).toIPv4Address(&ok);
    return ok ? number : 0;
}

} // namespace

// Each name serves as the key under cameras/, as the camera's type and, through its "alpr" or
// "ccr" part, as the choice of class in initCameras.
const QStringList CameraManager::CAMERA_TYPES = {QStringLiteral("alpr1"), QStringLiteral("alpr2"),
                                                 QStringLiteral("ccr1"), QStringLiteral("ccr2")};

CameraManager::CameraManager(Config &config, MqttClient &mqtt, Network &network, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_network(network)
{
    qRegisterMetaType<ZIVCamera::Result>("ZIVCamera::Result");
    // Has to come before initCameras, whose setPort emits portChanged; connected later, the server
    // would miss the first port.
    connect(this, &CameraManager::portChanged, &m_server, &HttpServer::listen);
    connect(&m_config, &Config::configChanged, this, &CameraManager::onConfigChanged);

    // An address the Ethernet interface already knows counts from the start:
    // the cameras built now push to it at once.
    if (Ethernet *ethernet = m_network.ethernet()) {
        // Without an Ethernet interface m_ipv4 is not set here and no address change is followed.
        m_ipv4 = ethernet->ipv4();
        m_terminalAddress = m_ipv4->address();
    }
    initCameras();
    connect(&m_server, &HttpServer::requestReceived, this, &CameraManager::onRequest);
    if (m_ipv4)
        connect(m_ipv4, &IPv4::addressChanged, this, &CameraManager::onAddressChanged);
}

CameraManager::~CameraManager() = default;

QString CameraManager::settingsFile() const
{
    return m_config.textValue(QStringLiteral("cameras/settingsFile"));
}

int CameraManager::postWaitMsec() const
{
    // Absent or unusable, the per-try time gives way to the whole wait.
    const int timeout = m_config.intValue(QStringLiteral("cameras/responseTimeoutMsec"), 0);
    if (timeout <= 0)
        return m_config.intValue(QStringLiteral("cameras/cameraPostTimeoutMsec"), DefaultPostTimeoutMsec);
    const int retries = m_config.intValue(QStringLiteral("cameras/numberOfRetries"), DefaultRetries);
    // Three tries of 2000 msec make 6000; a retry count of 0 or less still counts as one try. The
    // product is taken in 64 bits and capped, as 3 times 1000000000 would not fit an int.
    const qint64 wait = qint64(qMax(retries, 1)) * timeout;
    return int(qBound<qint64>(0, wait, std::numeric_limits<int>::max()));
}

// ---- building the cameras ----

void CameraManager::initCameras()
{
    info() << "initCameras";
    // deleteLater keeps an old camera alive until control is back in the event loop, so a rebuild
    // set off from one of its own calls does not delete it underneath. Its destroyed signal then
    // settles any capture in runStage still waiting for it.
    for (ZIVCamera *camera : qAsConst(m_list))
        camera->deleteLater();
    m_list.clear();
    m_cameras.clear();

    // A QMap runs in key order, which decides what "later key" means below: alpr1, alpr2, ccr1,
    // ccr2.
    QMap<QString, QUrl> urls;
    for (const QString &key : CAMERA_TYPES)
        urls.insert(key, QUrl(m_config.textValue(QStringLiteral("cameras/") + key)));
    // A port that is none (0, text, beyond 16 bits) leaves the push server closed.
    const QString portKey = QStringLiteral("cameras/serverPort");
    // Done before the cameras are built, because each is given m_port in
    // updateCameraConfiguration.
    setPort(m_config.suits(portKey) ? m_config.intValue(portKey, 0) : 0);
    const QString settings = settingsFile();

    // Two cameras at one literal address cannot both receive pushes: the
    // later key keeps the address and the earlier camera is not built.
    QMap<QString, QUrl> built;
    QHash<quint32, QString> owners;
    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it) {
        if (!it.value().isValid() || !CAMERA_TYPES.contains(it.key()))
            continue;
        const quint32 number = hostNumber(it.value());
        if (number != 0 && owners.contains(number)) {
            const QString earlier = owners.value(number);
            error() << "ERROR: Cameras " << earlier << " and " << it.key() << " have the same address "
                    << QHostAddress(number).toString() << " : " << earlier << " left out";
            built.remove(earlier);
        }
        owners.insert(number, it.key());
        built.insert(it.key(), it.value());
    }

    for (auto it = built.constBegin(); it != built.constEnd(); ++it) {
        const QString &key = it.key();
        const QUrl &url = it.value();
        ZIVCamera *camera = nullptr;
        if (key.contains(QLatin1String("alpr"))) {
            info() << "ALPR camera : " << LogText::line(url.toDisplayString(QUrl::RemovePassword));
            camera = new Plate(ZIVCamera::ALPR, url, this);
        } else if (key.contains(QLatin1String("ccr"))) {
            info() << "CCR camera : " << LogText::line(url.toDisplayString(QUrl::RemovePassword));
            camera = new Container(ZIVCamera::CCR, url, this);
        } else {
            continue;
        }
        // For alpr1 this reads cameras/alpr1Mode, and the next call
        // cameras/alpr1FreeFlowRetentPeriodSec. The two timings after that are shared by all
        // cameras.
        camera->setMode(m_config.textValue(QStringLiteral("cameras/%1Mode").arg(key)));
        camera->setFreeFlowSec(m_config.intValue(QStringLiteral("cameras/%1FreeFlowRetentPeriodSec").arg(key),
                                                 DefaultFreeFlowSec));
        // Never 0: the camera's client would then wait for an answer without end.
        camera->setResponseTimeoutMsec(
            m_config.intValue(QStringLiteral("cameras/triggerRespTimeoutMsec"), DefaultTriggerRespTimeoutMsec));
        camera->setStatusIntervalMsec(
            m_config.intValue(QStringLiteral("cameras/statusIntervalMsec"), DefaultStatusIntervalMsec));
        // find, the key filter of a capture and the diagnostics signal all identify the camera by
        // this type.
        camera->setType(key);
        camera->updateCameraConfiguration(settings, m_terminalAddress, m_port);
        connect(camera, &ZIVCamera::statusChanged, this, &CameraManager::cameraStatusChanged);

        m_list.append(camera);
        // A camera given by host name is still in m_list and takes part in captures, but onRequest
        // cannot match a push to it.
        const quint32 number = hostNumber(url);
        if (number != 0)
            m_cameras.insert(number, camera);
        // Sent once for each camera while the list is still growing, so a listener that reads the
        // list here sees only those built so far.
        emit camerasIPsChanged();
    }
    // Only after the loop, since the accepted senders are taken from the finished m_cameras.
    acceptCameraPushes();
}

// The server closes any other sender's connection before reading a byte of it.
void CameraManager::acceptCameraPushes()
{
    QList<QHostAddress> senders;
    for (auto it = m_cameras.constBegin(); it != m_cameras.constEnd(); ++it)
        senders.append(QHostAddress(it.key()));
    m_server.setAcceptedPeers(senders);
}

void CameraManager::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    // Any changed key under cameras/ rebuilds every camera, even when it concerns just one of
    // them.
    if (!Config::contains(changes, QStringLiteral("cameras\\/.*")))
        return;
    warning() << "WARN: Configuration changed. Applying.";
    initCameras();
}

void CameraManager::setPort(int port)
{
    info() << "setPort value : " << port;
    // An unchanged port emits nothing, so a rebuild does not make the server listen anew.
    if (m_port == port)
        return;
    m_port = port;
    emit portChanged(port);
}

QList<ZIVCamera *> CameraManager::list() const
{
    return m_list;
}

// Returns null when no camera of that type was built. The pointer belongs to the manager and is
// good only until the next rebuild.
ZIVCamera *CameraManager::find(const QString &key) const
{
    for (ZIVCamera *camera : m_list) {
        if (camera->type() == key)
            return camera;
    }
    return nullptr;
}

// The entries are the camera objects themselves, as pointers inside QVariants, not address texts.
QVariantList CameraManager::camerasIPsList() const
{
    QVariantList cameras;
    for (ZIVCamera *camera : m_list)
        cameras.append(QVariant::fromValue(camera));
    return cameras;
}

// ---- pushes and the terminal's address ----

// The server lets only the cameras' addresses through; a request that was
// under way while a rebuild changed them may still come from elsewhere.
void CameraManager::onRequest(const QHostAddress &peer, const HttpServer::Request &request)
{
    bool ok = false;
    const quint32 number = peer.toIPv4Address(&ok);
    ZIVCamera *camera = ok ? m_cameras.value(number) : nullptr;
    if (!camera) {
        warning() << "Unknown peer address : " << (ok ? QHostAddress(number).toString() : peer.toString());
        return;
    }
    camera->handleTCPMessage(request.path, request.body);
}

void CameraManager::onAddressChanged()
{
    info() << "IPv4 address has changed";
    // Kept in the member too, so that cameras built by a later initCameras start with the new
    // address.
    if (m_ipv4)
        m_terminalAddress = m_ipv4->address();
    const QString settings = settingsFile();
    for (ZIVCamera *camera : qAsConst(m_list))
        camera->updateCameraConfiguration(settings, m_terminalAddress, m_port);
}

// ---- captures ----

Deferred<CameraManager::ReadingsMap> CameraManager::cameraProcess(const QString &id, const QStringList &keys)
{
    info() << "cameraProcess";
    Deferred<ReadingsMap> result;
    // Having nothing to capture is no failure: the result resolves at once with an empty map, here
    // and for unknown keys below.
    if (m_list.isEmpty()) {
        warning() << "WARN: Camera list is empty";
        result.resolve(ReadingsMap());
        return result;
    }
    if (!keys.isEmpty()) {
        bool any = false;
        // One match is enough. Keys alpr1 and ccr2 with only alpr1 built go ahead with alpr1
        // alone, and ccr2 is passed over.
        for (ZIVCamera *camera : qAsConst(m_list))
            any = any || keys.contains(camera->type());
        if (!any) {
            warning() << "WARN: No configured camera among : " << LogText::line(keys.join(QLatin1Char(',')));
            result.resolve(ReadingsMap());
            return result;
        }
    }
    const QString captureId = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;
    // Remembered because cameraTriggerReceived and cameraDiagnosticsTrigger take no id of their
    // own and run under this one.
    m_captureId = captureId;

    QPointer<CameraManager> self(this);
    triggerStage(keys, captureId).done([self, result](const QList<ZIVCamera::Result> &results) {
        info() << "Camera data received, check plates";
        // Starts empty and replaces the stored map as a whole, so a camera that fails now does not
        // show its reading from an earlier capture.
        ReadingsMap readings;
        merge(results, readings);
        if (self)
            self->m_readingsMap = readings;
        result.resolve(readings);
    });
    return result;
}

Deferred<QList<ZIVCamera::Result>> CameraManager::cameraTriggerReceived(const QStringList &keys)
{
    return triggerStage(keys, m_captureId);
}

Deferred<QList<ZIVCamera::Result>> CameraManager::triggerStage(const QStringList &keys, const QString &captureId)
{
    info() << "cameraTriggerReceived";
    Deferred<QList<ZIVCamera::Result>> stage;
    const int delay = m_config.intValue(QStringLiteral("cameras/triggerDelayMsec"), 0);
    // Even a delay of 0 goes through the event loop, so the caller can attach its handlers before
    // the stage runs. A negative delay counts as 0. Passing this as context keeps the call from
    // running on a destroyed manager.
    QTimer::singleShot(qMax(delay, 0), this, [this, keys, captureId, stage]() { runStage(keys, captureId, stage); });
    return stage;
}

namespace {

// What one trigger stage gathers; shared by the callbacks of its cameras.
struct StageResults
{
    QList<ZIVCamera::Result> freeFlow;  // in the order of the cameras
    QList<ZIVCamera::Result> signalled; // in the order of the answers
};

} // namespace

// Empty keys mean every camera. Each chosen camera contributes one completion, which is resolved
// on failure or removal too, so one bad camera does not cost the others their results.
void CameraManager::runStage(const QStringList &keys, const QString &captureId,
                             const Deferred<QList<ZIVCamera::Result>> &stage)
{
    auto results = std::make_shared<StageResults>();
    QList<Deferred<>> completions;
    const int waitMsec = postWaitMsec();
    const int retries = m_config.intValue(QStringLiteral("cameras/numberOfRetries"), DefaultRetries);

    for (ZIVCamera *camera : qAsConst(m_list)) {
        const QString key = camera->type();
        if (!keys.isEmpty() && !keys.contains(key))
            continue;
        Deferred<> completion;
        completions.append(completion);

        if (camera->mode() == FreeFlow) {
            info() << "[" << key << "] Camera is in FREE FLOW mode";
            // No trigger is sent in this mode; the capture uses the best reading the camera object
            // already holds.
            camera->calcBestReading();
            const QSharedPointer<ZIVReading> best = camera->bestReading();
            if (best) {
                info() << "The last reading is valid";
                results->freeFlow.append(ZIVCamera::Result{QString(), best});
            } else {
                // Widened before multiplying, because a period above 2147483 seconds would
                // overflow an int in msec.
                info() << "[" << key << "] The last reading is older than " << qint64(camera->freeFlowSec()) * 1000
                       << "msec. There are no readings.";
                const qint64 ahead = camera->stampAheadWithin(QDateTime::currentMSecsSinceEpoch());
                if (ahead > 0)
                    warning() << "[" << key << "] WARN: Readings were dropped for their stamp, the last one "
                              << ahead << " msec ahead of the terminal's clock";
            }
            // Resolved with or without a reading, or the whole stage would wait for this camera.
            completion.resolve();
            continue;
        }

        info() << "[" << key << "] Camera is in SIGNALED mode";
        const QString host = camera->url().host();
        // A camera deleted by a rebuild never answers: its part settles here.
        auto settled = std::make_shared<bool>(false);
        // Shared and filled in only afterwards: settle needs the connection in order to cut it,
        // but the connection's own slot needs settle first.
        auto removal = std::make_shared<QMetaObject::Connection>();
        auto settle = [settled, removal, completion]() {
            // Answer, failure and removal may each arrive; only the first one gets true and
            // resolves the completion.
            if (*settled)
                return false;
            *settled = true;
            // The camera outlives the capture, so without this each capture would leave one more
            // slot attached to it.
            QObject::disconnect(*removal);
            completion.resolve();
            return true;
        };
        *removal = connect(camera, &QObject::destroyed, this, [settle, key]() {
            if (settle())
                warning() << "WARN: Camera " << key << " removed during the capture";
        });
        // Started only once the removal slot is in place, so no deletion can slip by unnoticed.
        camera->startCameraProcess(captureId, retries, waitMsec)
            .done([results, settle, settled, host](const ZIVCamera::Result &result) {
                // Once removal has settled this camera the stage may already be resolved, so a
                // late answer must not be added to its list.
                if (*settled)
                    return;
                info() << "Camera " << host << " data received";
                // Appended before settle, because settling the last camera may complete the stage,
                // which reads this list.
                results->signalled.append(result);
                settle();
            })
            .fail([settle, settled, host](const ZIVCamera::Result &result) {
                if (*settled)
                    return;
                // A failure adds no result; the camera is simply absent from the stage's list.
                warning() << "WARN: Camera " << host << " data message error : " << LogText::line(result.message);
                settle();
            });
    }

    const int count = completions.size();
    Deferred<>::when(completions).done([results, stage, count]() {
        info() << "Received all cameras data. Number of cameras : " << count;
        // Free-flow results come first whatever the camera order: with alpr1 signalled and ccr1 in
        // free flow, ccr1 leads the list.
        stage.resolve(results->freeFlow + results->signalled);
    });
}

// Adds to the map without clearing it. A result without a reading leaves an existing entry alone,
// and a later reading of the same type replaces the earlier one.
void CameraManager::merge(const QList<ZIVCamera::Result> &results, ReadingsMap &map)
{
    info() << "parseCameraResults";
    if (results.isEmpty()) {
        warning() << "WARN: No results received from cameras";
        return;
    }
    info() << "Received results from " << results.size() << " cameras";
    for (const ZIVCamera::Result &result : results) {
        if (result.reading)
            map.insert(result.reading->type(), result.reading);
    }
}

void CameraManager::parseCameraResults(const QList<ZIVCamera::Result> &results)
{
    // Works on the stored map, so readings of types not among these results stay, unlike in
    // cameraProcess, which replaces the map.
    merge(results, m_readingsMap);
}

void CameraManager::cameraDiagnosticsTrigger()
{
    info() << "cameraDiagnosticsTrigger";
    QPointer<CameraManager> self(this);
    // The empty list selects every camera.
    triggerStage(QStringList(), m_captureId).done([self](const QList<ZIVCamera::Result> &results) {
        if (!self)
            return;
        info() << "Camera data received, print plates";
        // Only what this run delivered counts; the map keeps it for later readers.
        ReadingsMap run;
        merge(results, run);
        for (auto it = run.constBegin(); it != run.constEnd(); ++it)
            self->m_readingsMap.insert(it.key(), it.value());

        // Goes through the cameras rather than the results, so one that gave no answer is reported
        // too.
        for (ZIVCamera *camera : qAsConst(self->m_list)) {
            const QString key = camera->type();
            QString text;
            const QSharedPointer<ZIVReading> reading = run.value(key);
            if (reading) {
                if (key.contains(QLatin1String("alpr")))
                    text = reading->plate();
                else if (key.contains(QLatin1String("ccr")))
                    text = reading->containerCode();
            }
            // No reading, an empty text and "NONE" are all sent as "Failed"; a plate such as
            // "AB123" is sent as it stands.
            if (text.isEmpty() || text == QLatin1String("NONE"))
                text = QStringLiteral("Failed");
            emit self->diagnosticsTrigger(key, text);
        }
    });
}

} // namespace manager
