#pragma once

#include "Deferred.h"
#include "HttpClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>

class Config;
class ZIVCamera;
class ZIVReading;

namespace Backend {

// Client of the customs enterprise service bus: watches the link by polling
// the bus's version document, asks for exit permission for a card, sends the
// camera data of each passage and looks up the weighing equipment of a
// licence-plate camera.
class ESB : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, Online = 1, Error = 2, Stopped = 3 };
    Q_ENUM(State)

    struct PermissionReq
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString cardId;
    };

    struct PermissionResp
    {
        QString code;
        QString descr;
        bool cardReturn = false;
    };

    // The id that the bus knows a camera by (its zorad id); empty when it has none.
    using CameraId = std::function<QString(const ZIVCamera *camera)>;

    struct TruckAlprFront
    {
        // Fills the camera's id and every field taken from the front
        // camera's reading; without a reading they all stay empty.
        void setReading(const ZIVReading *reading, const QString &frontAlprId);

        QDateTime timestamp;
        QString cardReaderId;
        QString alprId;
        QString cardId;
        QString frontPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList frontImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;
    };

    struct TruckAlprBack
    {
        // Fills the fields taken from the back camera's reading (none without
        // one) and from the container readings, in their order.
        void setReadings(const ZIVReading *alpr, const QList<QSharedPointer<ZIVReading>> &ccr,
                         const CameraId &cameraId);

        QDateTime timestamp;
        QString cardReaderId;
        QString backAlprId;
        QString sideCcr1;
        QString sideCcr2;
        QString cardId;
        QString backPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList backImages;
        QString containerISOCode;
        QStringList containerImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;
    };

    struct LookupResp
    {
        QString weighingId;
        QString localServerIp;
    };

    // Used when "esb/responseTimeoutMsec" / "esb/hbIntervalSec" hold no usable time.
    static constexpr int DefaultResponseTimeout = 5000;
    static constexpr int DefaultHbIntervalSec = 60;

    ESB(Config &config, QObject *parent = nullptr);
    ~ESB() override;

    // The first link check comes a random 1 to 10 units after construction;
    // a unit is a second unless a test shortens it before constructing.
    static void setStartDelayUnit(int msec);

    QString version() const { return m_version; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }
    // The pause between a link check's answer and the next check, in milliseconds.
    int pollIntervalMsec() const { return m_timer.interval(); }

    // Resolved only when the bus answers "OPEN"; every other answer and every
    // failed exchange rejects. permissionResponse follows the settlement.
    Deferred<PermissionResp> permissionRequest(const PermissionReq &req);

    // Resolved with the bus's event id, rejected with its error text.
    Deferred<QString> sendAlprFront(const TruckAlprFront &record);
    Deferred<QString> sendAlprBack(const TruckAlprBack &record);

    // Resolved with the bus's answer, rejected with an empty one.
    Deferred<LookupResp> equipmentLookupByAlprId(const QString &alprId);

    // The bodies of the passage records.
    static QJsonObject toJson(const TruckAlprFront &record);
    static QJsonObject toJson(const TruckAlprBack &record);

signals:
    void versionChanged();
    void stateChanged();
    void lastCommsChanged();
    void permissionResponse(Backend::ESB::PermissionResp resp);

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onAuthRequired(QNetworkReply *reply, QAuthenticator *authenticator);

private:
    void initClient();
    void initTimer();
    void checkState();
    Deferred<QString> requestVersion();
    void setState(State state, const QString &reason);
    void setVersion(const QString &version);
    void setLastComms(const QDateTime &lastComms);
    QUrl createUrl(const QString &path) const;
    int responseTimeout() const;
    Deferred<QJsonObject> getRequest(const QUrl &url);
    Deferred<QJsonObject> postRequest(const QUrl &url, const QJsonObject &body);
    Deferred<QJsonObject> settle(Deferred<int, QJsonValue> request);
    void handleErrorResponse(int status, const QJsonValue &body);
    Deferred<QString> sendRecord(const QString &what, const QString &path, const QJsonObject &body);

    Config &m_config;
    State m_state = Init;
    QString m_reason;
    QString m_version;
    QDateTime m_lastComms;
    HttpClient m_client;
    QTimer m_timer;
    // Counts link checks; only the answer of the latest one is applied.
    quint64 m_check = 0;

    static int s_startDelayUnit;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::ESB::PermissionResp)
