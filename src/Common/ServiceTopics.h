#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <QVector>

#include <functional>

namespace manager {

class MqttClient;

// The topics of one device service below its root: hands the service's JSON
// messages to the handler of their topic and sends it one-way requests.
class ServiceTopics
{
public:
    using Handler = std::function<void(const QJsonObject &message, const QString &topic)>;
    // Says that a message could not be read; the proxy words it.
    using Failure = std::function<void(const QByteArray &payload, const QString &topic, const QJsonParseError &error)>;

    // What an empty payload reads as: an empty object, or a message that fails to parse.
    enum EmptyPayload { EmptyIsObject, EmptyFails };

    ServiceTopics(MqttClient &mqtt, const QString &root, EmptyPayload empty, Failure failure);

    const QString &root() const { return m_root; }

    // The usual report of a message that cannot be read: the tag, then the parser's reason.
    static Failure logParseError(const char *tag);

    // The handler of the topic root + suffix.
    void on(const QString &suffix, Handler handler);

    // A member function of the object handles the topic root + suffix.
    template <class Object>
    void on(const QString &suffix, Object *object, void (Object::*handler)(const QJsonObject &, const QString &))
    {
        on(suffix, [object, handler](const QJsonObject &message, const QString &topic) {
            (object->*handler)(message, topic);
        });
    }
    template <class Object>
    void on(const QString &suffix, Object *object, void (Object::*handler)(const QJsonObject &))
    {
        on(suffix, [object, handler](const QJsonObject &message, const QString &) { (object->*handler)(message); });
    }
    template <class Object>
    void on(const QString &suffix, Object *object, void (Object::*handler)())
    {
        on(suffix, [object, handler](const QJsonObject &, const QString &) { (object->*handler)(); });
    }

    // Topics without the root in them are not ours. Any other message is read as
    // JSON first, so a message that cannot be read is reported whether or not
    // its topic has a handler; an object is handed to the handler of its topic.
    void receive(const QByteArray &payload, const QString &topic) const;

    // A request to root + suffix that expects no reply (QoS 0, not retained).
    bool publish(const QByteArray &payload, const QString &suffix) const;

private:
    struct Route
    {
        QString topic;
        Handler handler;
    };

    MqttClient &m_mqtt;
    QString m_root;
    EmptyPayload m_empty;
    Failure m_failure;
    QVector<Route> m_routes;
};

} // namespace manager
