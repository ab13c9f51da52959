/*
 * Answers HTTP requests like a service bus with an equipment lookup beside it. The peer delivers a
 * parsed request to answer(), which classifies it by method and path, records and announces it,
 * and then works out the reply from the configured credentials, fixed answers, decisions, plate
 * errors and equipment. Delay and silence are added last, per endpoint. The setters change only
 * stored values, so they act on requests answered afterwards.
 */
#include "ServiceBusSimulator.h"

#include <QJsonDocument>
#include <QUrl>

namespace sim {

namespace {

// The equipment's id stands between these two parts of the path; lookup() cuts it out by their
// lengths.
const QString LookupPrefix = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/");
const QString LookupSuffix = QStringLiteral("/weighing");

} // namespace

const QString ServiceBusSimulator::LookupUser = QStringLiteral("zbzycgdnkzuurggmsueyksw");
const QString ServiceBusSimulator::LookupPassword = QStringLiteral("mdjbdjdchddyyjovkdeizgqtdzo");

ServiceBusSimulator::ServiceBusSimulator(QObject *parent)
    : QObject(parent)
    , m_peer([this](const ServiceBusHttpPeer::Request &request) { return answer(request); })
    , m_lookupUser(LookupUser)
    , m_lookupPassword(LookupPassword)
{
    qRegisterMetaType<sim::ServiceBusSimulator::Endpoint>();
}

bool ServiceBusSimulator::listen(quint16 port, const QHostAddress &address)
{
    return m_peer.listen(port, address);
}

// Front and back records share this table, so an error set for a plate hits it in both; setting it
// again replaces the earlier one.
void ServiceBusSimulator::setRecordError(const QString &plate, int status, const QString &error)
{
    m_recordErrors[plate] = {status, error};
}

void ServiceBusSimulator::setLookupCredential(const QString &user, const QString &password)
{
    m_lookupUser = user;
    m_lookupPassword = password;
}

// An empty user switches the check off for the bus endpoints; the lookup has its own credential.
void ServiceBusSimulator::setBusCredential(const QString &user, const QString &password)
{
    m_busUser = user;
    m_busPassword = password;
}

// Replaces the endpoint's normal reply with a fixed status and body, sent with the default JSON
// content type.
void ServiceBusSimulator::setAnswer(Endpoint endpoint, int status, const QByteArray &body)
{
    m_answers[endpoint] = {status, body};
}

QList<ServiceBusSimulator::Received> ServiceBusSimulator::requests(Endpoint endpoint) const
{
    QList<Received> result;
    for (const Received &received : m_requests) {
        if (received.endpoint == endpoint)
            result.append(received);
    }
    return result;
}

// The bus's own paths may follow a prefix; the reference data sits at the host's root.
ServiceBusSimulator::Endpoint ServiceBusSimulator::endpointOf(const QByteArray &method, const QString &path)
{
    // The GET endpoints are tested before other methods are turned away. A GET of
    // "/esb/app/version" is Version, whereas a POST to the same path is Unknown.
    if (method == "GET" && path.endsWith(QLatin1String("/app/version")))
        return Version;
    if (method == "GET" && path.startsWith(LookupPrefix) && path.endsWith(LookupSuffix))
        return EquipmentLookup;
    if (method != "POST")
        return Unknown;
    if (path.endsWith(QLatin1String("/integration/internal/cardReader/request")))
        return Permission;
    if (path.endsWith(QLatin1String("/integration/internal/cardReader/truckAlprFront")))
        return TruckAlprFront;
    if (path.endsWith(QLatin1String("/integration/internal/cardReader/truckAlprBack")))
        return TruckAlprBack;
    return Unknown;
}

ServiceBusHttpPeer::Answer ServiceBusSimulator::answer(const ServiceBusHttpPeer::Request &request)
{
    Received received;
    received.endpoint = endpointOf(request.method, request.path);
    received.request = request;
    received.body = QJsonDocument::fromJson(request.body).object();
    // Recorded before any check, so requests() also holds those that are refused or unknown. A
    // body that is no JSON object is recorded as an empty one.
    m_requests.append(received);
    // Emitted before the reply is worked out, so a directly connected slot can still change what
    // this request gets.
    emit requestReceived(received.endpoint);

    ServiceBusHttpPeer::Answer result = answer(received.endpoint, request, received.body);
    // Applies to whatever reply came out, the 401 challenges and fixed answers included.
    result.delayMs = m_delays.value(received.endpoint, 0);
    result.silent = m_silent.value(received.endpoint, false);
    return result;
}

// The order decides which reply wins: bus credential, then fixed answer, then the endpoint's own
// behaviour. A fixed answer for EquipmentLookup therefore also skips the credential check in
// lookup().
ServiceBusHttpPeer::Answer ServiceBusSimulator::answer(Endpoint endpoint, const ServiceBusHttpPeer::Request &request,
                                                       const QJsonObject &body)
{
    using Answer = ServiceBusHttpPeer::Answer;
    QString user;
    QString password;
    // The comparisons rely on basicCredentials() having filled user and password first, which the
    // short-circuiting || guarantees. Unknown paths are challenged too, so without the credential
    // they give 401 instead of 404.
    if (endpoint != EquipmentLookup && !m_busUser.isEmpty()
        && (!request.basicCredentials(&user, &password) || user != m_busUser || password != m_busPassword))
        return Answer::challenge("esb");

    const auto fixed = m_answers.constFind(endpoint);
    if (fixed != m_answers.constEnd()) {
        Answer answer;
        answer.status = fixed->first;
        answer.body = fixed->second;
        return answer;
    }

    switch (endpoint) {
    case Version:
        return Answer::json(200, QJsonObject{{"Deployed Version", m_version}, {"Name", "esb-simulator"}});
    case Permission: {
        // Cards without a decision of their own get the default one, as does a body without
        // "cardId" unless a decision is stored for the empty string.
        const Decision decision = m_decisions.value(body.value("cardId").toString(), m_defaultDecision);
        return Answer::json(200, QJsonObject{{"code", decision.code},
                                             {"descr", decision.descr},
                                             {"cardReturn", decision.cardReturn}});
    }
    case TruckAlprFront:
        return record(body, QStringLiteral("frontPlateNumber"));
    case TruckAlprBack:
        return record(body, QStringLiteral("backPlateNumber"));
    case EquipmentLookup:
        return lookup(request);
    case Unknown:
        break;
    }
    return Answer::json(404, QJsonObject{{"error", "Not found"}});
}

// Front and back differ only in the member that holds the plate. A plate with a configured error
// returns before the counter moves: with the counter at 5, a failing record leaves it there and
// the next good one gets "evt-5".
ServiceBusHttpPeer::Answer ServiceBusSimulator::record(const QJsonObject &body, const QString &plateMember)
{
    const auto error = m_recordErrors.constFind(body.value(plateMember).toString());
    if (error != m_recordErrors.constEnd())
        return ServiceBusHttpPeer::Answer::json(error->first, QJsonObject{{"error", error->second}});
    const QString event = QStringLiteral("evt-%1").arg(m_nextEvent++);
    return ServiceBusHttpPeer::Answer::json(200, QJsonObject{{"eventId", event}});
}

ServiceBusHttpPeer::Answer ServiceBusSimulator::lookup(const ServiceBusHttpPeer::Request &request)
{
    QString user;
    QString password;
    // Missing credentials give 401 with a challenge, wrong ones 403, so a client can tell the two
    // cases apart.
    if (!request.basicCredentials(&user, &password))
        return ServiceBusHttpPeer::Answer::challenge("reference-data");
    if (user != m_lookupUser || password != m_lookupPassword)
        return ServiceBusHttpPeer::Answer::json(403, QJsonObject{{"error", "Forbidden"}});

    // For ".../alpr/AB%2F12/weighing" this leaves "AB%2F12", which is decoded below to the id
    // "AB/12".
    const QString encoded = request.path.mid(LookupPrefix.size(),
                                             request.path.size() - LookupPrefix.size() - LookupSuffix.size());
    // Checked before decoding: a literal slash means an extra path segment, while an encoded one
    // belongs to the id.
    if (encoded.contains(QLatin1Char('/')))
        return ServiceBusHttpPeer::Answer::json(404, QJsonObject{{"error", "Unknown equipment"}});
    const QString alprId = QUrl::fromPercentEncoding(encoded.toLatin1());
    const auto equipment = m_equipment.constFind(alprId);
    if (equipment == m_equipment.constEnd())
        return ServiceBusHttpPeer::Answer::json(404, QJsonObject{{"error", "Unknown equipment"}});
    return ServiceBusHttpPeer::Answer::json(200, QJsonObject{{"weighingId", equipment->weighingId},
                                                             {"localServerIp", equipment->localServerIp}});
}

} // namespace sim
