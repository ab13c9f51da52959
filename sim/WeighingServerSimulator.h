#pragma once

#include "ServiceBusHttpPeer.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace sim {

// The lane's local weighing server on loopback: POST "/api/Passages" (under
// any path prefix) stores the passage and answers with its record. Test
// controls replace the answer, delay it, keep it silent or ask for Basic
// authentication; every request is recorded.
class WeighingServerSimulator : public QObject
{
    Q_OBJECT

public:
    struct Received
    {
        ServiceBusHttpPeer::Request request;
        QJsonObject body; // the request body when it is a JSON object
    };

    explicit WeighingServerSimulator(QObject *parent = nullptr);

    void setTls(const QSslConfiguration &configuration) { m_peer.setTls(configuration); }
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    void close() { m_peer.close(); }
    quint16 port() const { return m_peer.port(); }
    QUrl url(const QString &path = QStringLiteral("/")) const { return m_peer.url(path); }

    // Members laid over the passage record of every later answer ("weightKg", "status"...).
    void setRecordMembers(const QJsonObject &members) { m_members = members; }
    // Replaces the answer by this status and body.
    void setAnswer(int status, const QByteArray &body);
    void clearAnswer() { m_fixed = false; }
    void setDelay(int msec) { m_delay = msec; }
    void setSilent(bool silent) { m_silent = silent; }
    // Basic authentication asked of every request; an empty user asks none.
    void setCredential(const QString &user, const QString &password);

    QList<Received> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived();

private:
    ServiceBusHttpPeer::Answer answer(const ServiceBusHttpPeer::Request &request);

    ServiceBusHttpPeer m_peer;
    QJsonObject m_members;
    bool m_fixed = false;
    int m_fixedStatus = 200;
    QByteArray m_fixedBody;
    int m_delay = 0;
    bool m_silent = false;
    QString m_user;
    QString m_password;
    QList<Received> m_requests;
    int m_nextId = 1;
};

} // namespace sim
