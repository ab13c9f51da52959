#pragma once

#include "Deferred.h"

#include <QAuthenticator>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThreadStorage>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkRequest;
class QSslCertificate;
class QSslError;
class QSslKey;

// Sends JSON requests over HTTP or HTTPS and hands back the HTTP status and
// the reply body as a JSON value. A failure carries status 0 when no HTTP
// answer came (connection, name lookup, TLS, time-out), -1 when a redirect
// was refused, else the HTTP status; its value is the server's error object
// when the body was a JSON object, else an error text.
//
// Redirects are followed with the same method and body, at most MaxRedirects
// of them, never from https to plain http; credential headers (X-API-Key,
// Authorization) are not sent to another host than the first request's.
class HttpClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeout = 30000;
    static constexpr int MaxRedirects = 10;
    // A request's time-out is watched in slices of this length; a slice's
    // tick later than LateTickMs counts as time the thread was away from its
    // event loop (see watchTimeout()).
    static constexpr int TimeoutSliceMs = 100;
    static constexpr int LateTickMs = 50;

    // What a client is set up with, to set up another one alike (a client
    // made on another thread for one request).
    struct Settings
    {
        bool ignoreSslErrors = false;
        QMap<QString, QString> headers;
        QMap<QString, QString> tlsFiles;
    };

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    // Sent with every later request; an earlier value of that name is replaced.
    void setHeader(const QString &name, const QString &value);
    QMap<QString, QString> headers() const { return m_headers; }

    bool ignoreSslErrors() const { return m_ignoreSslErrors; }
    void setIgnoreSslErrors(bool ignore) { m_ignoreSslErrors = ignore; }

    // PEM files, read again for every request: the client certificate, its
    // private key, and the one CA trusted for the server.
    void setTLSCert(const QString &path);
    void setTLSKey(const QString &path);
    void setTLSRootCA(const QString &path);

    Settings settings() const { return Settings{ m_ignoreSslErrors, m_headers, m_tlsFiles }; }
    void setSettings(const Settings &settings);

    // "12.3 MB" style size text (1000-based).
    static QString bytesToStr(qint64 bytes);

public slots:
    // Time-outs in milliseconds; 0 (or less) for none. Time the thread spent
    // away from its event loop does not use a request's time-out up (once).
    Deferred<int, QJsonValue> get(const QUrl &url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> del(const QUrl &url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> put(const QUrl &url, const QJsonValue &data, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> post(const QUrl &url, const QJsonValue &data, int timeout = DefaultTimeout);

signals:
    // The server asks for credentials; set them on the authenticator before returning.
    void authRequired(QNetworkReply *reply, QAuthenticator *authenticator);

private:
    // What a request knows of the redirects that led to it.
    struct Chain
    {
        int redirects = 0;
        QString host;                 // the first request's host
        bool withCredentials = true;  // false once the chain has left that host
    };

    Deferred<int, QJsonValue> send(const QByteArray &verb, const QUrl &url, const QJsonValue &data,
                                   int timeout, const Chain &chain);
    QNetworkAccessManager *qnam(const QNetworkRequest &request);
    void retire(QNetworkAccessManager *manager);
    static QByteArray createPayload(const QJsonValue &data);
    QNetworkRequest createRequest(const QUrl &url, bool withCredentials);
    QSslConfiguration createSslConfig();
    QSslCertificate loadCert(const QString &path);
    QSslKey loadPrivKey(const QString &path);
    Deferred<int, QJsonValue> processReply(QNetworkReply *reply, const QJsonValue &payload, int timeout,
                                           const Chain &chain);
    void watchTimeout(QNetworkReply *reply, int timeout);
    void onFinished(QNetworkReply *reply, const QJsonValue &payload, int timeout, const Chain &chain,
                    const Deferred<int, QJsonValue> &deferred);
    static QJsonValue parsePayload(const QByteArray &body, QString *error);
    Deferred<int, QJsonValue> processRedirect(QNetworkReply *reply, const QJsonValue &payload, int timeout,
                                              const Chain &chain);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

    bool m_ignoreSslErrors = false;
    QMap<QString, QString> m_headers;
    QMap<QString, QString> m_tlsFiles;
    // A thread's access manager, with the TLS configuration of its requests.
    struct ThreadManager
    {
        QNetworkAccessManager *manager = nullptr;
        QSslConfiguration tls;
        ~ThreadManager();
    };
    QThreadStorage<ThreadManager *> m_managers;
};
