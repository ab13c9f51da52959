#pragma once

#include "ServiceBusHttpPeer.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

namespace sim {

// The customs enterprise service bus on loopback, over HTTP or HTTPS: the
// version document, permission decisions per card, the passage records of the
// front and back cameras (answered with event ids, or errors per plate) and the
// reference-data equipment lookup behind its fixed credential. Test controls
// replace any endpoint's answer, delay it or keep it silent, and every request
// is recorded.
class ServiceBusSimulator : public QObject
{
    Q_OBJECT

public:
    enum Endpoint { Version, Permission, TruckAlprFront, TruckAlprBack, EquipmentLookup, Unknown };
    Q_ENUM(Endpoint)

    struct Decision
    {
        QString code = QStringLiteral("OPEN");
        QString descr = QStringLiteral("Passage granted");
        bool cardReturn = false;
    };

    struct Equipment
    {
        QString weighingId;
        QString localServerIp;
    };

    struct Received
    {
        Endpoint endpoint = Unknown;
        ServiceBusHttpPeer::Request request;
        QJsonObject body; // the request body when it is a JSON object
    };

    // The credential of the reference-data service.
    static const QString LookupUser;
    static const QString LookupPassword;

    explicit ServiceBusSimulator(QObject *parent = nullptr);

    void setTls(const QSslConfiguration &configuration) { m_peer.setTls(configuration); }
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    void close() { m_peer.close(); }
    quint16 port() const { return m_peer.port(); }
    // The bus's base URL with that path prefix.
    QUrl url(const QString &path = QStringLiteral("/")) const { return m_peer.url(path); }

    // "Deployed Version" of the version document.
    void setVersion(const QString &version) { m_version = version; }

    // The answer to a permission request for that card; other cards get the default.
    void setDecision(const QString &cardId, const Decision &decision) { m_decisions[cardId] = decision; }
    void setDefaultDecision(const Decision &decision) { m_defaultDecision = decision; }

    // A passage record carrying that plate (front or back) is refused with
    // the status and {"error": text}.
    void setRecordError(const QString &plate, int status, const QString &error);

    // The equipment of a licence-plate camera id; unknown ids get 404.
    void setEquipment(const QString &alprId, const Equipment &equipment) { m_equipment[alprId] = equipment; }
    // The credential that the lookup accepts (the fixed one by default).
    void setLookupCredential(const QString &user, const QString &password);

    // Basic authentication asked of every request but the lookup; an empty user asks none.
    void setBusCredential(const QString &user, const QString &password);

    // Replaces the endpoint's answer by this one (a malformed body, an error status).
    void setAnswer(Endpoint endpoint, int status, const QByteArray &body);
    void clearAnswer(Endpoint endpoint) { m_answers.remove(endpoint); }
    // The endpoint answers that much later (0: at once).
    void setDelay(Endpoint endpoint, int msec) { m_delays[endpoint] = msec; }
    // The endpoint never answers.
    void setSilent(Endpoint endpoint, bool silent) { m_silent[endpoint] = silent; }

    QList<Received> requests() const { return m_requests; }
    QList<Received> requests(Endpoint endpoint) const;
    int count(Endpoint endpoint) const { return requests(endpoint).size(); }
    void clearRequests() { m_requests.clear(); }

    static Endpoint endpointOf(const QByteArray &method, const QString &path);

signals:
    void requestReceived(sim::ServiceBusSimulator::Endpoint endpoint);

private:
    ServiceBusHttpPeer::Answer answer(const ServiceBusHttpPeer::Request &request);
    ServiceBusHttpPeer::Answer answer(Endpoint endpoint, const ServiceBusHttpPeer::Request &request,
                                      const QJsonObject &body);
    ServiceBusHttpPeer::Answer record(const QJsonObject &body, const QString &plateMember);
    ServiceBusHttpPeer::Answer lookup(const ServiceBusHttpPeer::Request &request);

    ServiceBusHttpPeer m_peer;
    QString m_version = QStringLiteral("1.0.0");
    QMap<QString, Decision> m_decisions;
    Decision m_defaultDecision;
    QMap<QString, QPair<int, QString>> m_recordErrors;
    QMap<QString, Equipment> m_equipment;
    QString m_lookupUser;
    QString m_lookupPassword;
    QString m_busUser;
    QString m_busPassword;
    QMap<Endpoint, QPair<int, QByteArray>> m_answers;
    QMap<Endpoint, int> m_delays;
    QMap<Endpoint, bool> m_silent;
    QList<Received> m_requests;
    int m_nextEvent = 1;
};

} // namespace sim
