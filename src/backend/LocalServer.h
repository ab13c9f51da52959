#pragma once

#include "Deferred.h"
#include "HttpClient.h"

#include <QDateTime>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

class Config;

namespace Backend {

class ESB;
class LocalServerLane;

// Client of the lane's local weighing server: reports each entry passage
// (plate and card) and, while its own address or scale id is missing, asks
// the service bus which server and scale belong to the front camera.
class LocalServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString cardId;
        QString licensePlate;
    };

    struct Response
    {
        QString id;
        QString licensePlate;
        QString cardId;
        QString scaleId;
        QString status;
        double weightKg = 0;
        QDateTime createdAt;
        QDateTime weightAssociatedAt;
        QDateTime sentToEsbAt;
        qint32 retryCount = 0;
        QString lastErrorMessage;
    };

    static constexpr int LookupRetryInterval = 15000;
    // Used when "local/responseTimeoutMsec" holds no usable time.
    static constexpr int DefaultResponseTimeout = 1000;

    LocalServer(Config &config, LocalServerLane *lane, QObject *parent = nullptr);
    ~LocalServer() override;

    // Posts one passage; resolved with the server's record, rejected with an
    // empty one on any failure.
    Deferred<Response> sendData(const Request &request);

    QDateTime lastComms() const { return m_lastComms; }

    // A text with "://" is a URL as it stands; anything else is a host,
    // reached over http at port 8080.
    static QString parseUrl(const QString &address);
    static Response parseResponse(const QJsonValue &payload);

    // For tests: the wait before a failed equipment lookup runs again; a
    // waiting retry starts its wait again with the new interval.
    void setLookupRetryInterval(int msec);

signals:
    void lastCommsChanged();
    void dataResponseReceived(Backend::LocalServer::Response resp);

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onAuthRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void performLookup();

private:
    void initClient();
    void initConfig();
    void retryLookup();
    QUrl createUrl(const QString &path) const;
    void handleErrorResponse(int status, const QJsonValue &payload);
    void setLastComms(const QDateTime &lastComms);

    Config &m_config;
    QDateTime m_lastComms;
    HttpClient m_client;
    ESB *m_esb;
    LocalServerLane *m_lane;
    QTimer m_retryTimer;
    int m_retryInterval = LookupRetryInterval;
    // Counts lookups; an answer counts only while its lookup is the latest
    // and the configuration has not been completed since.
    quint64 m_lookup = 0;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::LocalServer::Response)
