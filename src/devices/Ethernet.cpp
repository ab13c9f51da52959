/*
 * Keeps a local picture of the Ethernet link that a service reports over MQTT. An incoming message
 * passes through onMqttReceived to m_topics, which hands it to the state or the config handler;
 * these update the fields and emit signals for what changed. reset asks the service for both
 * messages whenever the client connects. setMethod changes only the local value, and save sends
 * the whole configuration.
 */
#include "Ethernet.h"

#include "LogText.h"
#include "MqttClient.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

namespace {

const char Tag[] = "[Network][Ethernet] ";
const char Rule[] = "-------------------------";
const QString UsbInterface = QStringLiteral("usb0");

// Stores value in member and emits signal when it differs.
template <typename Signal>
void update(Ethernet *ethernet, QString &member, const QString &value, Signal signal)
{
    // The value is stored before the signal goes out, so a slot reading the property sees the new
    // text; a repeated message with the same text stays silent.
    if (member == value)
        return;
    member = value;
    emit(ethernet->*signal)();
}

} // namespace

Ethernet::Ethernet(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root + QStringLiteral("/ethernet"), ServiceTopics::EmptyIsObject,
               ServiceTopics::logParseError(Tag))
{
    // Handlers are registered before subscribe() so that the first messages already find them.
    m_topics.on(QStringLiteral("/state"), this, &Ethernet::onStateReceived);
    m_topics.on(QStringLiteral("/config"), this, &Ethernet::onConfigReceived);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray &payload, const QByteArray &topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    connect(&m_mqtt, &MqttClient::connected, this, &Ethernet::reset);

    subscribe();
}

void Ethernet::subscribe()
{
    qInfo().noquote().nospace() << Tag << "Subscribing to topics";
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/state"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/config"), 0);
}

// Publishes an empty object to each get topic; the cached values stay as they are until an answer
// arrives.
void Ethernet::reset()
{
    qInfo().noquote().nospace() << Tag << "Refreshing data";
    m_topics.publish(QByteArrayLiteral("{}"), QStringLiteral("/state/get"));
    m_topics.publish(QByteArrayLiteral("{}"), QStringLiteral("/config/get"));
}

// The choice is local until save() is called: a config message that arrives first overwrites it
// with the service's method.
void Ethernet::setMethod(const QString &method)
{
    if (method == m_method)
        return;
    qInfo().noquote().nospace() << Tag << "Method changed : " << LogText::line(method);
    m_method = method;
    emit methodChanged();
}

void Ethernet::save()
{
    // Without the interface from a state message and a method, the service
    // would get a configuration for no interface: refuse until both are known.
    if (m_interface.isEmpty() || m_method.isEmpty()) {
        qWarning().noquote().nospace()
            << Tag << "WARN: Cannot save configuration: interface and method are not known yet (interface='"
            << LogText::line(m_interface) << "', method='" << LogText::line(m_method) << "')";
        return;
    }

    qInfo().noquote().nospace() << Tag << "Saving configuration";
    qInfo().noquote().nospace() << Tag << Rule;
    qInfo().noquote().nospace() << Tag << "Method  : " << LogText::line(m_method);
    qInfo().noquote().nospace() << Tag << "Address : " << LogText::line(m_config.address());
    qInfo().noquote().nospace() << Tag << "Netmask : " << LogText::line(m_config.mask());
    qInfo().noquote().nospace() << Tag << "Gateway : " << LogText::line(m_config.gateway());
    qInfo().noquote().nospace() << Tag << "DNS     : " << LogText::line(m_config.dns0() + QStringLiteral(", ") + m_config.dns1());
    qInfo().noquote().nospace() << Tag << Rule;

    // Only the method "manual" carries addresses. For any other, the five address fields are sent
    // as empty strings, while m_config keeps its values.
    const bool manual = m_method == QLatin1String("manual");
    QJsonObject request;
    request.insert(QStringLiteral("interface"), m_interface);
    request.insert(QStringLiteral("method"), m_method);
    request.insert(QStringLiteral("address"), manual ? m_config.address() : QString());
    request.insert(QStringLiteral("netmask"), manual ? m_config.mask() : QString());
    request.insert(QStringLiteral("gateway"), manual ? m_config.gateway() : QString());
    request.insert(QStringLiteral("dns0"), manual ? m_config.dns0() : QString());
    request.insert(QStringLiteral("dns1"), manual ? m_config.dns1() : QString());

    m_topics.publish(QJsonDocument(request).toJson(QJsonDocument::Indented), QStringLiteral("/config/set"));
}

void Ethernet::onMqttReceived(const QByteArray &payload, const QString &topic)
{
    m_topics.receive(payload, topic);
}

void Ethernet::onStateReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing state topic " << topic;

    const QString interface = message.value(QStringLiteral("interface")).toString();
    // Messages about usb0 are dropped whole, so they cannot overwrite the interface that save()
    // will send.
    if (interface == UsbInterface)
        return;

    // A missing key reads as an empty string and clears its field. The signals go out one by one,
    // so a slot on interfaceChanged still sees the previous type, state and MAC.
    update(this, m_interface, interface, &Ethernet::interfaceChanged);
    update(this, m_type, message.value(QStringLiteral("typeStr")).toString(), &Ethernet::typeChanged);
    update(this, m_state, message.value(QStringLiteral("stateStr")).toString(), &Ethernet::stateChanged);
    update(this, m_reason, message.value(QStringLiteral("reasonStr")).toString(), &Ethernet::reasonChanged);
    update(this, m_mac, message.value(QStringLiteral("mac")).toString(), &Ethernet::macChanged);

    const QVariantMap ipv4 = message.value(QStringLiteral("ipv4")).toObject().toVariantMap();
    if (ipv4 != m_ipv4.toMap()) {
        m_ipv4.fromMap(ipv4);
        emit ipv4Changed();
    }
}

void Ethernet::onConfigReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing config topic " << topic;

    if (message.value(QStringLiteral("interface")).toString() == UsbInterface)
        return;

    update(this, m_method, message.value(QStringLiteral("method")).toString(), &Ethernet::methodChanged);

    // The settings come from the top level of the message, not from a nested object like ipv4 in
    // the state message. m_method is already updated here, so a slot on configChanged reads the
    // method that arrived with these settings.
    const QVariantMap config = message.toVariantMap();
    if (config != m_config.toMap()) {
        m_config.fromMap(config);
        emit configChanged();
    }
}

} // namespace manager
