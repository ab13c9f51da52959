/*
 * Exchanges JSON over HTTP with the bus and turns camera readings into the bodies it sends.
 * Requests go through getRequest or postRequest, whose shared settle logs the answer, reduces it
 * to a JSON object and settles a Deferred that the calling method maps to its own result. Polling
 * is driven by a single-shot timer and a check counter: the answer to a check updates version,
 * time and state, then starts the timer for the next one. Address and timeout are read from the
 * configuration for each request, while headers, TLS rule and poll interval stay as initClient and
 * initTimer last applied them.
 */
#include "ESB.h"

#include "Config.h"
#include "LogText.h"
#include "ServiceBusHttp.h"
#include "Utils.h"
#include "ZIVReading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QPointer>

#include <cmath>
#include <limits>

namespace Backend {

namespace {

const char Tag[] = "[Backend::ESB] ";

// The reference-data service of the bus answers only this credential.
const char LookupUser[] = "zbzycgdnkzuurggmsueyksw";
const char LookupPassword[] = "mdjbdjdchddyyjovkdeizgqtdzo";

// Given for the container code and the ADR plate as well as for the licence plate; only the
// country code has its own list.
const QStringList PlateMarkers{QStringLiteral("NONE")};
const QStringList CountryMarkers{QStringLiteral("UNK")};

QJsonValue text(const QString &value, const QStringList &markers = QStringList())
{
    return Utils::strToJson(value, markers);
}

// A null time is passed on unconverted; any other is moved to UTC first, so 12:00 at UTC+2 reaches
// dateToJson as 10:00 UTC.
QJsonValue utc(const QDateTime &time)
{
    return Utils::dateToJson(time.isNull() ? time : time.toUTC());
}

// A camera's confidence, truncated toward zero; a value that no integer
// holds (not a number, out of range) gives 0.
int wholeConfidence(double confidence)
{
    // Converting a double that int cannot hold is undefined in C++, so the range is tested before
    // the cast. 87.9 gives 87 and -3.7 gives -3, while 2147483647.0 already fails the test and
    // gives 0.
    if (!std::isfinite(confidence) || std::fabs(confidence) >= double(std::numeric_limits<int>::max()))
        return 0;
    return int(std::trunc(confidence));
}

// An image as the camera sent it, read as text up to its first zero byte.
void addImage(QStringList &images, const QByteArray &image)
{
    // Only an array without bytes is skipped: one that starts with a zero byte still appends an
    // empty text.
    if (!image.isEmpty())
        images.append(QString::fromUtf8(image.constData()));
}

// Where a passage record keeps what it takes of a licence-plate reading.
struct PlateFields
{
    // References into the record being filled, since the front and back records name their plate
    // and image fields differently. The callers fill this struct by position, and most members are
    // strings, so a swapped pair would still compile. It must not outlive its record; both callers
    // build it just for the call.
    QString &plate;
    QString &vehicleType;
    QString &vehicleColour;
    QString &vehicleBrand;
    int &confidence;
    QStringList &images;
    QString &countryCode;
    QString &adrPlate;
    QString &adrPlateImage;
};

// Texts and confidence are overwritten, but images are appended, the plate's cut-out before the
// whole image. Filling the same record twice would therefore keep the images of both readings.
void fillPlate(const ZIVReading &reading, const PlateFields &to)
{
    to.plate = reading.plate();
    to.vehicleType = reading.vehicleClass();
    to.vehicleColour = reading.vehicleColor();
    to.vehicleBrand = reading.vehicleMake();
    to.confidence = wholeConfidence(reading.confidence());
    addImage(to.images, reading.plateImage());
    addImage(to.images, reading.image());
    to.countryCode = reading.countryCode();
    to.adrPlate = reading.adrCode();
    to.adrPlateImage = QString::fromUtf8(reading.adrImage().constData());
}

} // namespace

void ESB::TruckAlprFront::setReading(const ZIVReading *reading, const QString &frontAlprId)
{
    if (!reading)
        return;
    alprId = frontAlprId;
    fillPlate(*reading, {frontPlateNumber, vehicleType, vehicleColour, vehicleBrand, confidence, frontImages,
                         countryCode, adrPlate, adrPlateImage});
}

void ESB::TruckAlprBack::setReadings(const ZIVReading *alpr, const QList<QSharedPointer<ZIVReading>> &ccr,
                                     const CameraId &cameraId)
{
    // The id the reading kept of its camera; its camera, when it still
    // exists, is asked only for a reading that kept none.
    const auto idOf = [&cameraId](const ZIVReading *reading) {
        // The result can still be empty: without a callback, or once the camera is gone, the
        // reading's own empty id is returned.
        if (!reading->zoradId().isEmpty() || !cameraId || !reading->camera())
            return reading->zoradId();
        return cameraId(reading->camera());
    };
    // Without a plate reading the plate fields keep their values, and the container readings below
    // are still taken.
    if (alpr) {
        backAlprId = idOf(alpr);
        fillPlate(*alpr, {backPlateNumber, vehicleType, vehicleColour, vehicleBrand, confidence, backImages,
                          countryCode, adrPlate, adrPlateImage});
    }
    for (const QSharedPointer<ZIVReading> &reading : ccr) {
        if (!reading)
            continue;
        // The type only decides which side's id is set. A reading of another type sets neither,
        // yet still gives its code and images.
        if (reading->type() == QLatin1String("ccr1"))
            sideCcr1 = idOf(reading.data());
        else if (reading->type() == QLatin1String("ccr2"))
            sideCcr2 = idOf(reading.data());
        // Each reading replaces the code, so the last non-null one decides, even with an empty
        // code, whereas images add up. Codes "A" then "B" leave "B" with the images of both.
        containerISOCode = reading->containerCode();
        addImage(containerImages, reading->plateImage());
        addImage(containerImages, reading->image());
    }
}

int ESB::s_startDelayUnit = 1000;

void ESB::setStartDelayUnit(int msec)
{
    s_startDelayUnit = msec;
}

ESB::ESB(Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // Lets permissionResponse carry its argument through a queued connection, which needs the type
    // registered at run time.
    qRegisterMetaType<Backend::ESB::PermissionResp>();
    connect(&m_config, &Config::configChanged, this, &ESB::onConfigChanged);
    connect(&m_timer, &QTimer::timeout, this, &ESB::checkState);
    connect(&m_client, &HttpClient::authRequired, this, &ESB::onAuthRequired);

    // Requests made before the first link check (a permission asked during
    // the start-up delay) already go out with the bus's headers and TLS rule.
    initClient();
    const int delay = Utils::random(1, 10);
    // With this object as context, the call is dropped if the object is destroyed during the
    // delay.
    QTimer::singleShot(delay * s_startDelayUnit, this, [this] {
        initClient();
        // Must come before checkState, whose answer starts the timer: until initTimer has run, the
        // timer is repeating and has an interval of 0.
        initTimer();
        checkState();
    });
}

ESB::~ESB() = default;

void ESB::initClient()
{
    const bool ignoreSslErrors = m_config.boolValue("esb/ignoreSslErrors", true);
    m_client.setHeader("Content-Type", "application/json");
    m_client.setHeader("User-Agent", "vexa/terminal");
    m_client.setIgnoreSslErrors(ignoreSslErrors);
}

void ESB::initTimer()
{
    // Only an answer starts the timer again, so a slow bus is not sent further polls while one is
    // still waiting.
    m_timer.setSingleShot(true);
    // Never 0 or less: the link would be polled after every answer without pause.
    m_timer.setInterval(m_config.intValue("esb/hbIntervalSec", DefaultHbIntervalSec) * 1000);
}

void ESB::checkState()
{
    // Counted before the address is tested, so that a change to an invalid address also voids an
    // answer still on its way. If check 4 is waiting when check 5 starts, the answer to 4 changes
    // nothing and does not start the timer.
    const quint64 check = ++m_check;
    const QUrl url(m_config.textValue("esb/url"));
    if (!url.isValid() || url.isEmpty()) {
        // Polling rests here until a changed "esb/" setting calls checkState again.
        m_timer.stop();
        setState(Stopped, "Invalid URL");
        return;
    }

    // A check started later (after a configuration change) supersedes this one.
    const QPointer<ESB> self(this);
    // The answer may come after this object is gone, so both handlers test the guarded pointer
    // before they touch a member.
    requestVersion()
        .done([self, check](const QString &version) {
            if (!self || check != self->m_check)
                return;
            // Version and time are set before the state, so a listener of stateChanged already
            // reads the values of this answer.
            self->setVersion(version);
            self->setLastComms(QDateTime::currentDateTime());
            self->setState(Online, QString());
            self->m_timer.start();
        })
        .fail([self, check](const QString &) {
            if (!self || check != self->m_check)
                return;
            self->setState(Error, "Communication error");
            // A failed check starts the timer too; otherwise the link would never be seen to
            // recover.
            self->m_timer.start();
        });
}

// An answer without the version key resolves with an empty text, so the link still counts as
// online.
Deferred<QString> ESB::requestVersion()
{
    Deferred<QString> result;
    getRequest(createUrl("/app/version"))
        .done([result](const QJsonObject &answer) {
            result.resolve(answer.value("Deployed Version").toString());
        })
        .fail([result](const QJsonObject &) { result.reject(QString()); });
    return result;
}

// State and reason are compared together, so a bus that stays unreachable is logged and signalled
// once, not at each poll, while a new reason for the same state is reported. Both members are set
// before the signal, because the properties state and reason share it.
void ESB::setState(State state, const QString &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    const QString reasonText = reason.isEmpty() ? QString() : QString("(reason=%1)").arg(reason);
    qInfo().noquote().nospace() << Tag
                                << QString("State changed : (%1) %2 %3")
                                       .arg(int(state))
                                       .arg(QMetaEnum::fromType<State>().valueToKey(state))
                                       .arg(reasonText);
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void ESB::setVersion(const QString &version)
{
    if (version == m_version)
        return;
    m_version = version;
    emit versionChanged();
}

void ESB::setLastComms(const QDateTime &lastComms)
{
    if (lastComms == m_lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

QUrl ESB::createUrl(const QString &path) const
{
    return ServiceBusHttp::underBase(QUrl(m_config.textValue("esb/url")), path);
}

int ESB::responseTimeout() const
{
    // Read for each request, so a changed timeout applies from the next one without initClient.
    return m_config.intValue("esb/responseTimeoutMsec", DefaultResponseTimeout);
}

Deferred<QJsonObject> ESB::getRequest(const QUrl &url)
{
    qInfo().noquote().nospace() << Tag << "Sending ESB GET request";
    return settle(m_client.get(url, responseTimeout()));
}

Deferred<QJsonObject> ESB::postRequest(const QUrl &url, const QJsonObject &body)
{
    qInfo().noquote().nospace() << Tag << "Sending ESB request";
    return settle(m_client.post(url, body, responseTimeout()));
}

// A body that is not a JSON object becomes an empty object on both paths, so callers read missing
// keys as empty values. The handlers hold the result themselves: the request is settled even when
// this object is gone, and only the failure's log line is then left out.
Deferred<QJsonObject> ESB::settle(Deferred<int, QJsonValue> request)
{
    Deferred<QJsonObject> result;
    const QPointer<ESB> self(this);
    request
        .done([result](int, const QJsonValue &answer) {
            const QJsonObject object = answer.toObject();
            qInfo().noquote().nospace()
                << Tag << "Received response : "
                << LogText::line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
            result.resolve(object);
        })
        .fail([self, result](int status, const QJsonValue &body) {
            if (self)
                self->handleErrorResponse(status, body);
            result.reject(body.toObject());
        });
    return result;
}

void ESB::handleErrorResponse(int status, const QJsonValue &body)
{
    ServiceBusHttp::logFailure(Tag, status, body);
}

void ESB::onAuthRequired(QNetworkReply *, QAuthenticator *authenticator)
{
    ServiceBusHttp::answerChallenge(QUrl(m_config.textValue("esb/url")), authenticator);
}

void ESB::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (!Config::contains(changes, "esb\\/.+"))
        return;
    qWarning().noquote().nospace() << Tag << "WARN: Configuration changed. Applying.";
    // The new rules and interval go in first, because the check that follows uses them; it also
    // supersedes a check still waiting.
    initClient();
    initTimer();
    checkState();
}

Deferred<ESB::PermissionResp> ESB::permissionRequest(const PermissionReq &req)
{
    Deferred<PermissionResp> result;
    const QJsonObject body{
        {"timestamp", utc(req.timestamp)},
        {"cardReaderId", text(req.cardReaderId)},
        {"cardId", text(req.cardId)},
    };
    const QPointer<ESB> self(this);
    // One path for answers and failures, so the signal is sent for both. The pointer is tested
    // after the settlement, as a handler run by it may have destroyed this object.
    auto answer = [self, result](const PermissionResp &resp, bool granted) {
        if (granted)
            result.resolve(resp);
        else
            result.reject(resp);
        if (self)
            emit self->permissionResponse(resp);
    };
    postRequest(createUrl("/integration/internal/cardReader/request"), body)
        .done([answer](const QJsonObject &object) {
            PermissionResp resp;
            resp.code = object.value("code").toString();
            resp.descr = object.value("descr").toString();
            resp.cardReturn = object.value("cardReturn").toBool(false);
            // The comparison is exact: "open" or a missing code rejects, with the bus's response
            // passed on as it was read.
            answer(resp, resp.code == QLatin1String("OPEN"));
        })
        .fail([answer](const QJsonObject &) {
            // A failed exchange asks for the card's return, whereas an answer that lacks
            // "cardReturn" counts as false.
            answer(PermissionResp{"ERROR", "Communication error", true}, false);
        });
    return result;
}

// Every key is written whether or not a reading was taken: a record without one carries confidence
// 0 and an empty image array.
QJsonObject ESB::toJson(const TruckAlprFront &record)
{
    return QJsonObject{
        {"timestamp", utc(record.timestamp)},
        {"cardReaderId", text(record.cardReaderId)},
        {"alprId", text(record.alprId)},
        {"cardId", text(record.cardId)},
        {"frontPlateNumber", text(record.frontPlateNumber, PlateMarkers)},
        {"vehicleType", text(record.vehicleType)},
        {"vehicleColour", text(record.vehicleColour)},
        {"vehicleBrand", text(record.vehicleBrand)},
        {"confidence", record.confidence},
        {"frontImages", QJsonArray::fromStringList(record.frontImages)},
        {"countryCode", text(record.countryCode, CountryMarkers)},
        {"adrPlate", text(record.adrPlate, PlateMarkers)},
        {"adrPlateImage", text(record.adrPlateImage)},
    };
}

// Differs from the front record in naming the camera "backAlprId" and in adding the side ids, the
// container code and the container images.
QJsonObject ESB::toJson(const TruckAlprBack &record)
{
    return QJsonObject{
        {"timestamp", utc(record.timestamp)},
        {"cardReaderId", text(record.cardReaderId)},
        {"backAlprId", text(record.backAlprId)},
        {"sideCcr1", text(record.sideCcr1)},
        {"sideCcr2", text(record.sideCcr2)},
        {"cardId", text(record.cardId)},
        {"backPlateNumber", text(record.backPlateNumber, PlateMarkers)},
        {"vehicleType", text(record.vehicleType)},
        {"vehicleColour", text(record.vehicleColour)},
        {"vehicleBrand", text(record.vehicleBrand)},
        {"confidence", record.confidence},
        {"backImages", QJsonArray::fromStringList(record.backImages)},
        {"containerISOCode", text(record.containerISOCode, PlateMarkers)},
        {"containerImages", QJsonArray::fromStringList(record.containerImages)},
        {"countryCode", text(record.countryCode, CountryMarkers)},
        {"adrPlate", text(record.adrPlate, PlateMarkers)},
        {"adrPlateImage", text(record.adrPlateImage)},
    };
}

Deferred<QString> ESB::sendAlprFront(const TruckAlprFront &record)
{
    return sendRecord("Truck ALPR Front", "/integration/internal/cardReader/truckAlprFront", toJson(record));
}

Deferred<QString> ESB::sendAlprBack(const TruckAlprBack &record)
{
    return sendRecord("Truck ALPR Back", "/integration/internal/cardReader/truckAlprBack", toJson(record));
}

// An answer without a textual "eventId" still resolves, with an empty text. The error text is
// likewise empty when the failure brought no JSON object with an "error" text, so callers must go
// by the outcome and not by the text.
Deferred<QString> ESB::sendRecord(const QString &what, const QString &path, const QJsonObject &body)
{
    qInfo().noquote().nospace() << Tag << "Sending '" << what << "' data";
    Deferred<QString> result;
    postRequest(createUrl(path), body)
        .done([result](const QJsonObject &answer) { result.resolve(answer.value("eventId").toString()); })
        .fail([result](const QJsonObject &error) { result.reject(error.value("error").toString()); });
    return result;
}

Deferred<ESB::LookupResp> ESB::equipmentLookupByAlprId(const QString &alprId)
{
    Deferred<LookupResp> result;
    QUrl url(m_config.textValue("esb/url"));
    if (!url.isValid() || url.isEmpty()) {
        qWarning().noquote().nospace() << Tag << "WARN: Invalid ESB url. Cannot perform equipment lookup";
        result.reject(LookupResp());
        return result;
    }
    // The camera's id must name exactly one path segment.
    if (alprId.isEmpty() || alprId == QLatin1String(".") || alprId == QLatin1String("..")) {
        qWarning().noquote().nospace() << Tag << "WARN: Invalid camera id. Cannot perform equipment lookup : "
                                       << LogText::line(alprId);
        result.reject(LookupResp());
        return result;
    }
    url.setUserName(LookupUser);
    url.setPassword(LookupPassword);
    // Encoding keeps a slash inside the segment: "A/1" becomes "A%2F1". It leaves dots as they
    // are, which is why "." and ".." are turned away above.
    const QByteArray segment = QUrl::toPercentEncoding(alprId);
    // Replaces whatever path the configured address has. StrictMode takes the text as already
    // encoded; the default mode would encode the percent sign again and turn "%2F" into "%252F".
    url.setPath("/cmnreferencedata/equipment-lookup/alpr/" + QString::fromLatin1(segment) + "/weighing",
                QUrl::StrictMode);
    getRequest(url)
        .done([result](const QJsonObject &answer) {
            // Keys missing from the answer give empty texts, and the lookup still resolves.
            result.resolve(LookupResp{answer.value("weighingId").toString(),
                                      answer.value("localServerIp").toString()});
        })
        .fail([result](const QJsonObject &) { result.reject(LookupResp()); });
    return result;
}

} // namespace Backend
