/*
 * Holds a terminal's condition in plain members and builds its two JSON documents from them
 * whenever they are published. The status controls store their value and send the whole status
 * again, returning the result of that publish. Documents go out retained, so the broker gives the
 * latest one to clients that subscribe later. Incoming requests are left unanswered.
 */
#include "PeerTerminalSimulator.h"

namespace sim {

// Sets a default identity so that info() is complete from the start; nothing is published until
// the owner calls a publish method or a status control.
PeerTerminalSimulator::PeerTerminalSimulator(const QString &baseTopic, QObject *parent)
    : MqttServiceSimulator(baseTopic, QStringLiteral("peer-terminal"), parent)
{
    setIdentity(QStringLiteral("CARD_COLLECTION_MACHINE"), QStringLiteral("SIM-PEER-0001"), QStringLiteral("7"),
                QStringLiteral("Sim Customs"), QStringLiteral("3"), QStringLiteral("Sim Gate"));
}

// Replaces the whole identity without publishing it; call publishInfo() afterwards to let peers
// see the change.
void PeerTerminalSimulator::setIdentity(const QString &type, const QString &serialNum, const QString &customsId,
                                        const QString &customsName, const QString &locationId,
                                        const QString &locationName)
{
    m_terminal = QJsonObject{{"type", type},
                             {"serialNum", serialNum},
                             {"customsId", customsId},
                             {"customsName", customsName},
                             {"locationId", locationId},
                             {"locationName", locationName}};
}

QJsonObject PeerTerminalSimulator::info() const
{
    return QJsonObject{{"terminal", m_terminal}};
}

bool PeerTerminalSimulator::publishInfo()
{
    return publishJson(QStringLiteral("/info"), info(), 0, true);
}

QJsonObject PeerTerminalSimulator::status() const
{
    // A stopped service reports nothing else. The controls still store their values meanwhile, and
    // these show up in the full status after setServiceUp().
    if (!m_service)
        return QJsonObject{{"service", false}};
    QJsonObject document{{"barrier", QJsonObject{{"state", "Ready"}, {"isOpen", m_barrierOpen}}},
                         {"cardLevel", m_cardLevel},
                         {"uptime", m_uptime},
                         {"state", m_state},
                         {"error", m_error},
                         {"occupied", m_occupied},
                         {"technician", false},
                         {"service", true}};
    // The two tests exclude the opposite spelling, so Both passes both of them. At 40 percent,
    // Percent writes "cardLevel%": 40, Word writes "cardLevelPercent": 40, and Both writes the
    // two.
    if (m_cardLevelKey != CardLevelKey::Word)
        document.insert(QStringLiteral("cardLevel%"), m_cardLevelPercent);
    if (m_cardLevelKey != CardLevelKey::Percent)
        document.insert(QStringLiteral("cardLevelPercent"), m_cardLevelPercent);
    return document;
}

bool PeerTerminalSimulator::publishStatus()
{
    return publishJson(QStringLiteral("/status"), status(), 0, true);
}

bool PeerTerminalSimulator::setOccupied(bool occupied)
{
    m_occupied = occupied;
    return publishStatus();
}

// Leaving out the error clears an earlier one, since the default empty string is stored like any
// other value.
bool PeerTerminalSimulator::setState(const QString &state, const QString &error)
{
    m_state = state;
    m_error = error;
    return publishStatus();
}

bool PeerTerminalSimulator::setBarrierOpen(bool open)
{
    m_barrierOpen = open;
    return publishStatus();
}

bool PeerTerminalSimulator::setUptime(int seconds)
{
    m_uptime = seconds;
    return publishStatus();
}

// The key is stored with the level and also shapes later status documents; a call without it goes
// back to Percent.
bool PeerTerminalSimulator::setCardLevel(const QString &level, int percent, CardLevelKey key)
{
    m_cardLevel = level;
    m_cardLevelPercent = percent;
    m_cardLevelKey = key;
    return publishStatus();
}

bool PeerTerminalSimulator::setServiceDown()
{
    m_service = false;
    return publishStatus();
}

bool PeerTerminalSimulator::setServiceUp()
{
    m_service = true;
    return publishStatus();
}

// Bypasses the stored members, so the next status control overwrites a raw "/status" payload with
// the regular document.
bool PeerTerminalSimulator::publishRaw(const QString &suffix, const QByteArray &payload)
{
    return publish(suffix, payload, 0, true);
}

// An empty retained payload makes an MQTT broker delete what it holds for the topic. The stored
// members are untouched, so publishing again restores the documents.
bool PeerTerminalSimulator::clearRetained()
{
    const bool info = publish(QStringLiteral("/info"), QByteArray(), 0, true);
    // The status publish stands left of the &&, so it is attempted even when the one for the info
    // failed.
    return publish(QStringLiteral("/status"), QByteArray(), 0, true) && info;
}

void PeerTerminalSimulator::handle(const QString &, const MqttMessage &)
{
    // A terminal's requests ("/status/get" and the like) are not simulated.
}

} // namespace sim
