#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

class QSslSocket;

// A card back-office on loopback: HTTPS with a client-certificate check and
// an API-key check, registration, heartbeat answers (blacklist and software
// versions, configuration time, commands), blacklist and reference-data
// downloads, configuration, command results, update progress and
// transactions. Test controls: answers per path, silence, invalid JSON,
// a disabled device, and a record of every request with its headers.
class BackOfficeSimulator : public QObject
{
    Q_OBJECT

public:
    static const QString ApiPrefix; // "/api/v1/device/"

    struct Request
    {
        QByteArray method;
        QString path;  // without the query
        QString query; // after "?", empty when none
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool clientCertificate = false;

        QByteArray header(const QByteArray &name) const;
        QJsonObject json() const;
    };

    // A scripted answer.
    struct Answer
    {
        int status = 200;
        QJsonValue body;          // object or array sent as JSON, a string as it is
        bool silent = false;      // never answer
        bool invalidJson = false; // a body that is not JSON
        QList<QPair<QByteArray, QByteArray>> headers; // further headers
    };

    explicit BackOfficeSimulator(QObject *parent = nullptr);
    ~BackOfficeSimulator() override;

    // Serve HTTPS with this configuration; with peer verification the client
    // certificate is mandatory. Without it the simulator speaks plain HTTP.
    void setTls(const QSslConfiguration &configuration);
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    void close();
    quint16 port() const;
    QUrl url() const; // scheme, address and port; the client sets the path

    // The back-office's own data.
    void setRegistration(const QString &deviceId, const QString &apiKey); // handed out by /register
    QString apiKey() const { return mApiKey; }
    // Accept this key from now on without a registration.
    void setApiKey(const QString &apiKey) { mApiKey = apiKey; }
    void setBlacklist(const QString &version, const QJsonArray &added, const QJsonArray &removed);
    void setSoftware(const QString &version, const QString &url, const QString &md5);
    void setConfig(const QDateTime &updatedAt, const QJsonArray &items);
    void setReferenceData(const QJsonValue &customs, const QJsonValue &locations);
    // Goes out with the next heartbeat answer only.
    void addCommand(const QString &id, const QString &command);
    // Every request is then answered 403 {"errorCode": "DEVICE_DISABLED"}.
    void setDisabled(bool disabled) { mDisabled = disabled; }

    // Test controls, by path (the full path, e.g. "/api/v1/device/heartbeat").
    void setAnswer(const QString &path, const Answer &answer);   // standing
    void queueAnswer(const QString &path, const Answer &answer); // next request only, in order
    void clearAnswers();
    static Answer status(int code, const QJsonValue &body = QJsonValue());
    static Answer silence();
    static Answer invalidJson(int code = 200);
    // A redirect to that location.
    static Answer redirect(int code, const QByteArray &location);
    // Ends every connection left without an answer (the client sees no
    // answer; note that the client's network layer may send the request once more).
    void dropSilent();
    // Gives this answer to every request left without one.
    void answerSilent(const Answer &answer);
    // Ends every open connection, kept-alive ones too, and goes on listening:
    // the next request makes a new connection (and a new TLS handshake).
    void dropConnections();

    // What was received.
    QList<Request> requests() const { return mRequests; }
    QList<Request> requests(const QString &path) const;
    void clearRequests() { mRequests.clear(); }
    // Transactions taken as new records, by "transactionUid", and how many
    // posts carried each uid.
    QMap<QString, QJsonObject> transactions() const { return mTransactions; }
    int transactionPosts(const QString &uid) const { return mTransactionPosts.value(uid); }
    QList<QJsonObject> commandResults() const { return mCommandResults; }

signals:
    void requestReceived(const BackOfficeSimulator::Request &request);

private:
    class Listener;
    struct Connection;

    void accept(QSslSocket *socket);
    void process(Connection *connection);
    Answer answerFor(const Request &request);
    Answer serve(const Request &request);
    void send(QSslSocket *socket, const Answer &answer);

    Listener *mListener;
    bool mTls = false;
    QSslConfiguration mTlsConfiguration;
    QList<Connection *> mConnections;

    QString mDeviceId = QStringLiteral("1");
    QString mIssuedKey = QStringLiteral("sim-api-key");
    QString mApiKey;
    QString mBlacklistVersion;
    QJsonArray mBlacklistAdded;
    QJsonArray mBlacklistRemoved;
    QString mSoftwareVersion;
    QString mSoftwareUrl;
    QString mSoftwareMd5;
    QDateTime mConfigUpdatedAt;
    QJsonArray mConfig;
    QJsonValue mCustoms;
    QJsonValue mLocations;
    QJsonArray mCommands;
    bool mDisabled = false;

    QMap<QString, Answer> mStanding;
    QMap<QString, QList<Answer>> mQueued;
    QList<Request> mRequests;
    QMap<QString, QJsonObject> mTransactions;
    QMap<QString, int> mTransactionPosts;
    QList<QJsonObject> mCommandResults;
};

Q_DECLARE_METATYPE(BackOfficeSimulator::Request)
