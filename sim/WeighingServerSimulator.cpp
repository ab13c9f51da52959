/*
 * Answers each HTTP request through one callback given to the peer, which records the request and
 * then picks the reply. The checks run in a fixed order: credential, replaced answer, method and
 * path, then body. Only a request that passes them all gets a passage record, built on the spot
 * from its own body and the configured members.
 */
#include "WeighingServerSimulator.h"

#include <QDateTime>
#include <QJsonDocument>

namespace sim {

WeighingServerSimulator::WeighingServerSimulator(QObject *parent)
    : QObject(parent)
    , m_peer([this](const ServiceBusHttpPeer::Request &request) { return answer(request); })
{
}

bool WeighingServerSimulator::listen(quint16 port, const QHostAddress &address)
{
    return m_peer.listen(port, address);
}

void WeighingServerSimulator::setAnswer(int status, const QByteArray &body)
{
    m_fixed = true;
    m_fixedStatus = status;
    m_fixedBody = body;
}

void WeighingServerSimulator::setCredential(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

ServiceBusHttpPeer::Answer WeighingServerSimulator::answer(const ServiceBusHttpPeer::Request &request)
{
    using Answer = ServiceBusHttpPeer::Answer;
    // A body that is not a JSON object parses to an empty one, which later fails the scaleId check
    // with 400.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    m_requests.append({request, body});
    // Emitted before the reply is chosen, so a directly connected slot that changes the settings
    // affects this same request.
    emit requestReceived();

    Answer result;
    QString user;
    QString password;
    // Tested ahead of the fixed answer, so a replaced answer still needs the credential.
    if (!m_user.isEmpty()
        && (!request.basicCredentials(&user, &password) || user != m_user || password != m_password)) {
        result = Answer::challenge("weighing");
    } else if (m_fixed) {
        result.status = m_fixedStatus;
        result.body = m_fixedBody;
    } else if (request.method != "POST" || !request.path.endsWith(QLatin1String("/api/Passages"))) {
        result = Answer::json(404, QJsonObject{{"error", "Not found"}});
    } else if (!body.value("scaleId").isString()) {
        result = Answer::json(400, QJsonObject{{"error", "scaleId is required"}});
    } else {
        // Ids run P1, P2 and so on; refused requests use none up.
        QJsonObject record{
            {"id", QStringLiteral("P%1").arg(m_nextId++)},
            {"licensePlate", body.value("licensePlate")},
            {"cardId", body.value("cardId")},
            {"scaleId", body.value("scaleId")},
            {"status", "PENDING_WEIGHT"},
            {"weightKg", 0},
            {"createdAt", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
            {"weightAssociatedAt", QJsonValue::Null},
            {"sentToEsbAt", QJsonValue::Null},
            {"retryCount", 0},
            {"lastErrorMessage", QJsonValue::Null},
        };
        // Inserted last, so a configured "weightKg" overrides the 0 above.
        for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
            record.insert(it.key(), it.value());
        result = Answer::json(201, record);
    }
    // Applied to every outcome, refusals included.
    result.delayMs = m_delay;
    result.silent = m_silent;
    return result;
}

} // namespace sim
