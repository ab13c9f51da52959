#include "Engine.h"

#include "CameraManager.h"
#include "Config.h"
#include "EngineHost.h"
#include "LogText.h"
#include "Zone.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>
#include <QUuid>

namespace {

const char *const LogTag = "[Engine] ";

} // namespace

Engine::Engine(EngineHost *host, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_session(host->session())
    , m_zone(host->zone())
{
}

Engine::~Engine() = default;

int Engine::collectTimeoutSec(const Config &config)
{
    return config.intValue(QStringLiteral("terminal/collectTimeoutSec"), DefaultCollectTimeoutSec);
}

Deferred<Session::Readings> Engine::captureReadings(const QString &uuid)
{
    manager::CameraManager *cameras = m_host->cameraManager();
    if (cameras)
        return cameras->cameraProcess(uuid, QStringList());
    Deferred<Session::Readings> none;
    none.resolve(Session::Readings());
    return none;
}

void Engine::setResetDelays(int successMsec, int failureMsec)
{
    m_successResetMsec = successMsec;
    m_failureResetMsec = failureMsec;
}

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool result)
{
    m_session->setResult(result);
    m_session->setEnd(QDateTime::currentDateTime());
    const QString uuid = m_session->uuid();
    // Bound to the engine: a dropped engine leaves no reset behind.
    QTimer::singleShot(resetDelay(result), this, [this, uuid] { onResetTimeout(uuid); });
    emit sessionFinished(result);
}

void Engine::onResetTimeout(const QString &uuid)
{
    // Only the passage that was closed goes back to Idle: not the next one
    // (a stop and a quick start in between), nor a stopped lane.
    if (!m_session || m_session->uuid() != uuid || !m_session->inProgress())
        return;
    qWarning().noquote().nospace() << LogTag << "----- Resetting state machine -------";
    m_session->setState(Session::Idle);
}

void Engine::resetSession()
{
    Session *s = m_session;
    s->setResult(false);
    s->setError(QString());
    s->setStart(QDateTime());
    s->setEnd(QDateTime());
    s->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    s->setType(m_host->type());
    s->setDeviceId(m_host->serialNum());
    s->setCustomsId(m_host->customsId());
    s->setLocationId(m_host->locationId());
    s->setCardId(QString());
    s->setReadings(Session::Readings());
    s->setCard(nullptr);
    s->setCardReturned(false);
    s->setButtonPressed(false);
}

void Engine::sendTransaction(Backend::Transaction::Type type)
{
    const Backend::Transaction::Ptr transaction = Backend::Transaction::Ptr::create();
    transaction->setType(type);
    transaction->setUuid(m_session->uuid());
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setDeviceSerial(m_session->deviceId());
    transaction->setCardUid(m_session->cardId());
    transaction->setZoradDbId(m_session->uuid());
    transaction->setErrorDetails(m_session->error());
    qInfo().noquote().nospace() << LogTag << LogText::safe(QStringLiteral("Sending CardBO transaction : ") +
                                                        transaction->toString());
    m_host->sendTransaction(transaction);
}
