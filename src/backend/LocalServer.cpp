/*
 * Posts passages to the lane's local weighing server over HTTP, and finds that server's address
 * and scale id when the configuration lacks them. Both values stay in Config under local/ rather
 * than in members, so a send reads what is current. initConfig checks them; if one is missing,
 * performLookup asks the service bus with the front camera's id, and a failed try arms the timer
 * that runs performLookup again. A usable answer is written into Config, whose configChanged
 * signal leads through onConfigChanged back to initConfig.
 */
#include "LocalServer.h"

#include "Config.h"
#include "ESB.h"
#include "LocalServerLane.h"
#include "LogText.h"
#include "ServiceBusHttp.h"
#include "Utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace Backend {

namespace {

const char Tag[] = "[Backend::LocalServer] ";
const QString FrontCamera = QStringLiteral("alpr1");

// A missing key, a null or a number gives a null string, so an ill-typed field reads the same as
// an absent one.
QString textOf(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Missing, non-text or unparsable values all come back as an invalid QDateTime; callers test
// isValid() instead of handling an error.
QDateTime dateOf(const QJsonObject &object, const char *key)
{
    const QDateTime date = QDateTime::fromString(textOf(object, key), Qt::ISODateWithMs);
    return date.isValid() ? date : QDateTime();
}

} // namespace

// The lane and the bus client are borrowed, not owned, and either may be null; performLookup
// checks both. The signals are connected before initConfig because that call may already start a
// lookup and arm the retry timer.
LocalServer::LocalServer(Config &config, LocalServerLane *lane, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_esb(lane ? lane->esb() : nullptr)
    , m_lane(lane)
    , m_retryTimer(this)
{
    // Needed for dataResponseReceived to carry a Response over a queued connection.
    qRegisterMetaType<Backend::LocalServer::Response>();
    connect(&m_config, &Config::configChanged, this, &LocalServer::onConfigChanged);
    connect(&m_client, &HttpClient::authRequired, this, &LocalServer::onAuthRequired);
    connect(&m_retryTimer, &QTimer::timeout, this, &LocalServer::performLookup);
    initClient();
    initConfig();
}

LocalServer::~LocalServer() = default;

void LocalServer::initClient()
{
    const bool ignoreSslErrors = m_config.boolValue("local/ignoreSslErrors", false);
    m_client.setHeader("accept", "application/json");
    m_client.setHeader("Content-Type", "application/json");
    m_client.setHeader("User-Agent", "vexa/terminal");
    m_client.setIgnoreSslErrors(ignoreSslErrors);
}

void LocalServer::onAuthRequired(QNetworkReply *, QAuthenticator *authenticator)
{
    // The URL is read at the moment of the challenge, so credentials changed in the configuration
    // apply without rebuilding the client.
    ServiceBusHttp::answerChallenge(QUrl(m_config.textValue("local/url")), authenticator);
}

void LocalServer::initConfig()
{
    // A URL without a host ("http://:8080", left by an empty lookup answer)
    // reaches no server either.
    const QUrl url(m_config.textValue("local/url"));
    if (!url.isValid() || url.host().isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: local/url is invalid. Performing equipment lookup";
        performLookup();
        return;
    }
    const QString scaleId = m_config.textValue("local/scaleId");
    if (scaleId.isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: local/scaleId is empty. Performing equipment lookup";
        performLookup();
        return;
    }
    // Complete: a lookup still under way or waiting to run again is moot.
    ++m_lookup;
    // Without the stop, a retry armed by an earlier failure would still fire and look up a server
    // that is already configured.
    m_retryTimer.stop();
    const QString rule(40, QLatin1Char('-'));
    // toDisplayString leaves out the password that local/url may carry for onAuthRequired.
    const QStringList banner{
        rule,
        " LOCAL SERVER CONFIGURATION",
        rule,
        " Local server : " + url.toDisplayString(),
        " Scale Id     : " + scaleId,
        rule,
    };
    for (const QString &line : banner)
        qInfo().noquote().nospace() << Tag << LogText::line(line);
}

void LocalServer::performLookup()
{
    // The number is taken before any check, so even a try that ends early below outdates the
    // answer of the one before. If lookup 3 is pending and this call makes m_lookup 4, the answer
    // to 3 is ignored.
    const quint64 lookup = ++m_lookup;
    m_retryTimer.stop();
    m_retryTimer.setSingleShot(true);
    // Set on each run, before any path that can reach retryLookup, which starts the timer with
    // whatever interval it holds.
    m_retryTimer.setInterval(m_retryInterval);

    QString zoradId;
    // The camera may be unknown, or known with an empty id; both cases are retried, since the lane
    // can learn them later.
    if (!m_lane || !m_lane->findCamera(FrontCamera, &zoradId)) {
        qWarning().noquote().nospace() << Tag << "WARN: Front ALPR1 camera not found. Cannot perform lookup.";
        retryLookup();
        return;
    }
    if (zoradId.isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: Front ALPR1 camera Zorad ID not found. Cannot perform lookup.";
        retryLookup();
        return;
    }
    if (!m_esb) {
        qCritical().noquote().nospace() << Tag << "ERROR: Equipemnt lookup failed";
        retryLookup();
        return;
    }

    qInfo().noquote().nospace() << Tag << "Performing equiment lookup with ESB : alprId" << LogText::line(zoradId);
    // The client may go (with its engine) before the bus answers, or be
    // configured by hand, or start another lookup.
    const QPointer<LocalServer> self(this);
    // Both callbacks test self first and the lookup number second, because m_lookup can only be
    // read while the object exists.
    m_esb->equipmentLookupByAlprId(zoradId)
        .done([self, lookup](const ESB::LookupResp &resp) {
            if (!self || lookup != self->m_lookup)
                return;
            const QString url = parseUrl(resp.localServerIp);
            const QUrl parsed(url);
            // An answer without a scale or a server is no configuration.
            if (resp.weighingId.isEmpty() || !parsed.isValid() || parsed.host().isEmpty()) {
                qCritical().noquote().nospace()
                    << Tag << LogText::line(QString("ERROR: Equipemnt lookup failed : incomplete answer "
                                                    "(weighingId=%1, localServerIp=%2)")
                                                .arg(resp.weighingId, resp.localServerIp));
                self->retryLookup();
                return;
            }
            qInfo().noquote().nospace() << Tag << "Equipment lookup succeeded";
            // Url and scale id go in together, so a listener does not find a new server paired
            // with the scale of the old one. The retry timer is not armed here.
            self->m_config.fromJson(
                QJsonObject{{"local", QJsonObject{{"url", url}, {"scaleId", resp.weighingId}}}});
        })
        .fail([self, lookup](const ESB::LookupResp &) {
            if (!self || lookup != self->m_lookup)
                return;
            qCritical().noquote().nospace() << Tag << "ERROR: Equipemnt lookup failed";
            self->retryLookup();
        });
}

void LocalServer::setLookupRetryInterval(int msec)
{
    // With no retry waiting, only the member changes; the next performLookup copies it into the
    // timer.
    m_retryInterval = msec;
    if (m_retryTimer.isActive())
        m_retryTimer.start(msec);
}

void LocalServer::retryLookup()
{
    // Whole seconds by integer division: 15000 msec is logged as 15, and 500 msec as 0.
    qWarning().noquote().nospace()
        << Tag << QString("WARN: Attempting again in %1 sec(s)").arg(m_retryTimer.interval() / 1000);
    m_retryTimer.start();
}

QString LocalServer::parseUrl(const QString &address)
{
    if (address.contains(QLatin1String("://")))
        return address;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(8080);
    return url.toString(QUrl::FullyEncoded);
}

QUrl LocalServer::createUrl(const QString &path) const
{
    return ServiceBusHttp::underBase(QUrl(m_config.textValue("local/url")), path);
}

// Scale id and URL are checked before anything is sent, and a missing one gives back an already
// rejected Deferred. No lookup is started from here; that is left to initConfig and the retry
// timer.
Deferred<LocalServer::Response> LocalServer::sendData(const Request &request)
{
    Deferred<Response> result;
    const QString scaleId = m_config.textValue("local/scaleId");
    if (scaleId.isEmpty()) {
        qCritical().noquote().nospace() << Tag << "ERROR: local/scaleId is empty. Cannot send data";
        result.reject(Response());
        return result;
    }
    const QUrl url = createUrl("/api/Passages");
    if (!url.isValid() || url.host().isEmpty()) {
        qCritical().noquote().nospace() << Tag << "ERROR: local/url is invalid. Cannot send data";
        result.reject(Response());
        return result;
    }

    const QJsonObject body{
        {"licensePlate", Utils::strToJson(request.licensePlate, {QStringLiteral("NONE")})},
        {"cardId", Utils::strToJson(request.cardId, {})},
        {"scaleId", scaleId},
    };
    const int timeout = m_config.intValue("local/responseTimeoutMsec", DefaultResponseTimeout);

    // The answer can arrive after this object is gone. The callbacks then skip the log, the signal
    // and lastComms, but still settle result, which they hold by copy, so the caller is not left
    // waiting.
    const QPointer<LocalServer> self(this);
    m_client.post(url, body, timeout)
        .done([self, result](int status, const QJsonValue &payload) {
            const Response response = parseResponse(payload);
            if (self) {
                qInfo().noquote().nospace()
                    << Tag << LogText::line(QString("Data sent successfully to local server : (%1) %2")
                                                .arg(status)
                                                .arg(payload.isString() ? payload.toString() : QString()));
                // Only a successful post moves lastComms. It and the signal come before resolve,
                // so directly connected slots run ahead of the caller's own handlers.
                self->setLastComms(QDateTime::currentDateTime());
                emit self->dataResponseReceived(response);
            }
            result.resolve(response);
        })
        .fail([self, result](int status, const QJsonValue &payload) {
            if (self)
                self->handleErrorResponse(status, payload);
            result.reject(Response());
        });
    return result;
}

LocalServer::Response LocalServer::parseResponse(const QJsonValue &payload)
{
    // A payload that is no object turns into an empty one, and every field below then takes its
    // default instead of failing the send.
    const QJsonObject object = payload.toObject();
    Response response;
    response.id = textOf(object, "id");
    response.licensePlate = textOf(object, "licensePlate");
    response.cardId = textOf(object, "cardId");
    response.scaleId = textOf(object, "scaleId");
    response.status = textOf(object, "status");
    const QJsonValue weight = object.value("weightKg");
    response.weightKg = weight.isDouble() ? weight.toDouble() : 0;
    response.createdAt = dateOf(object, "createdAt");
    response.weightAssociatedAt = dateOf(object, "weightAssociatedAt");
    response.sentToEsbAt = dateOf(object, "sentToEsbAt");
    const QJsonValue retries = object.value("retryCount");
    const double count = retries.toDouble();
    // Accepts whole numbers only: 3 stays 3, while 2.5 is cut to 2, no longer equals the original
    // and gives 0. A text "3" gives 0 as well.
    const bool whole = retries.isDouble() && count == double(qint32(count));
    response.retryCount = whole ? qint32(count) : 0;
    response.lastErrorMessage = textOf(object, "lastErrorMessage");
    return response;
}

void LocalServer::handleErrorResponse(int status, const QJsonValue &payload)
{
    ServiceBusHttp::logFailure(Tag, status, payload);
}

void LocalServer::setLastComms(const QDateTime &lastComms)
{
    // An unchanged time emits nothing, so lastCommsChanged always means a new value.
    if (lastComms == m_lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

void LocalServer::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (!Config::contains(changes, "local\\/.+"))
        return;
    qWarning().noquote().nospace() << Tag << "WARN: Configuration changed. Applying.";
    // The client goes first, so that a changed local/ignoreSslErrors is in force before the
    // address and scale id are checked again.
    initClient();
    initConfig();
}

} // namespace Backend
