#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace sim {

// The HTTP(S) side of the service-bus and weighing-server simulators: listens
// on a loopback address, hands every complete request to a handler and writes
// the handler's answer (at once, later, or never), one request per connection.
class ServiceBusHttpPeer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent: the path still percent-encoded, with its query
        QString path;      // the target without its query, percent-encoded as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // The first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray &name) const;
        // User and password of a Basic "Authorization" header; false when there is none.
        bool basicCredentials(QString *user, QString *password) const;
    };

    struct Answer
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;     // written that much later
        bool silent = false; // never written; the connection stays open

        static Answer json(int status, const QJsonValue &value);
        // 401 with a Basic challenge.
        static Answer challenge(const QByteArray &realm);
    };

    using Handler = std::function<Answer(const Request &)>;

    explicit ServiceBusHttpPeer(Handler handler, QObject *parent = nullptr);
    ~ServiceBusHttpPeer() override;

    // Serves TLS with this configuration from the next connection on.
    void setTls(const QSslConfiguration &configuration);
    bool isTls() const { return m_tls; }

    // Listens on a loopback address at that port (0: a free one).
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    void close();
    quint16 port() const;
    // "http(s)://<address>:<port>" and the path.
    QUrl url(const QString &path = QStringLiteral("/")) const;

signals:
    void requestReceived(const sim::ServiceBusHttpPeer::Request &request);

private:
    void accept(QTcpSocket *socket);
    void write(QTcpSocket *socket, const Answer &answer);

    Handler m_handler;
    QTcpServer *m_server;
    bool m_tls = false;
    QSslConfiguration m_tlsConfiguration;
};

} // namespace sim

Q_DECLARE_METATYPE(sim::ServiceBusHttpPeer::Request)
