/*
 * Plays a network service from four stored JSON documents: info, status, Ethernet state and
 * Ethernet configuration. Incoming "get" topics make it publish the stored state or configuration,
 * while a "set" is recorded, merged into the stored configuration and published again. Info and
 * status have no request topic here and go out when the owner calls their publish methods.
 */
#include "NetworkSimulator.h"

namespace sim {

namespace {
// Keys that the flat configuration and the state's nested "ipv4" object have in common; handle()
// copies them from one to the other.
const QStringList AddressKeys{"address", "netmask", "gateway", "dns0", "dns1"};
} // namespace

// Fills the documents but publishes nothing; the owner calls start() first and then publishes what
// it needs.
NetworkSimulator::NetworkSimulator(const QString &root, QObject *parent)
    : MqttServiceSimulator(root, QStringLiteral("network"), parent)
    , m_info{{"service", QJsonObject{{"version", "1.4.2"}}}}
    , m_status(defaultStatus())
    , m_ethernetState(defaultEthernetState())
    , m_ethernetConfig(defaultEthernetConfig())
{
}

QJsonObject NetworkSimulator::defaultStatus()
{
    return {{"stateStr", "Connected"},
            {"connectivityStr", "Full"},
            {"hostname", "vexa-lane"},
            {"primaryConnection",
             QJsonObject{{"interface", "eth0"},
                         {"stateStr", "Activated"},
                         {"typeStr", "Ethernet"},
                         {"ipv4", QJsonObject{{"address", "127.0.0.10"},
                                              {"netmask", "255.0.0.0"},
                                              {"gateway", "127.0.0.1"},
                                              {"dns0", "127.0.0.53"},
                                              {"dns1", "127.0.0.54"}}}}}};
}

QJsonObject NetworkSimulator::defaultEthernetState()
{
    return {{"interface", "eth0"},
            {"typeStr", "Ethernet"},
            {"stateStr", "Connected"},
            {"reasonStr", "None"},
            {"mac", "02:00:00:00:00:01"},
            {"ipv4", QJsonObject{{"address", "127.0.0.10"},
                                 {"netmask", "255.0.0.0"},
                                 {"gateway", "127.0.0.1"},
                                 {"dns0", "127.0.0.53"},
                                 {"dns1", "127.0.0.54"}}}};
}

// With method "auto" the address fields stay empty, while the addresses in use appear in the
// state's "ipv4" object.
QJsonObject NetworkSimulator::defaultEthernetConfig()
{
    return {{"interface", "eth0"}, {"method", "auto"}, {"address", ""}, {"netmask", ""},
            {"gateway", ""},       {"dns0", ""},       {"dns1", ""}};
}

bool NetworkSimulator::publishInfo()
{
    return publishJson(QStringLiteral("/info"), m_info);
}

bool NetworkSimulator::publishInfo(const QJsonObject &info)
{
    m_info = info;
    return publishInfo();
}

bool NetworkSimulator::publishStatus()
{
    return publishJson(QStringLiteral("/status"), m_status);
}

bool NetworkSimulator::publishStatus(const QJsonObject &status)
{
    m_status = status;
    return publishStatus();
}

// Sent without the retain flag, so a client that subscribes later has to ask through
// "/ethernet/state/get".
bool NetworkSimulator::publishEthernetState()
{
    return publishJson(QStringLiteral("/ethernet/state"), m_ethernetState);
}

bool NetworkSimulator::publishEthernetState(const QJsonObject &state)
{
    m_ethernetState = state;
    return publishEthernetState();
}

bool NetworkSimulator::publishEthernetConfig()
{
    return publishJson(QStringLiteral("/ethernet/config"), m_ethernetConfig);
}

bool NetworkSimulator::publishEthernetConfig(const QJsonObject &config)
{
    m_ethernetConfig = config;
    return publishEthernetConfig();
}

void NetworkSimulator::handle(const QString &suffix, const MqttMessage &message)
{
    if (suffix == QLatin1String("/ethernet/state/get")) {
        if (m_answering)
            publishEthernetState();
    } else if (suffix == QLatin1String("/ethernet/config/get")) {
        if (m_answering)
            publishEthernetConfig();
    } else if (suffix == QLatin1String("/ethernet/config/set")) {
        // A payload that is no JSON object parses to an empty one; it is still recorded, and
        // applying it publishes the configuration unchanged.
        const QJsonObject config = parse(message.payload);
        m_configSets << config;
        // Emitted before the two flags are read, so a directly connected slot can still decide
        // whether this set gets applied.
        emit configSetReceived(config);
        if (!m_answering || !m_answerConfigSet)
            return;
        // Merges into a copy: keys missing from the request keep their stored values, and unknown
        // keys are added.
        QJsonObject applied = m_ethernetConfig;
        for (auto it = config.begin(); it != config.end(); ++it)
            applied.insert(it.key(), it.value());
        publishEthernetConfig(applied);
        if (applied.value("method").toString() == QLatin1String("manual")) {
            QJsonObject ipv4;
            for (const QString &key : AddressKeys)
                ipv4.insert(key, applied.value(key).toString());
            m_ethernetState.insert("ipv4", ipv4);
            publishEthernetState();
        }
    }
}

} // namespace sim
