/*
 * Runs a libmosquitto client on Qt's event loop: socket notifiers and a timer call the library's
 * read, write and housekeeping functions. The library's callbacks only queue events;
 * afterLibraryCall() then matches the notifiers to the socket and works the queue off once the
 * library has returned, so a receiver may drop the connection from within a signal. Events carry
 * the number of their connection attempt, and those of an earlier attempt are discarded. finish()
 * ends an attempt: it destroys the instance, then reports the error and the state.
 */
#include "MosquittoAdapter.h"

#include <QSocketNotifier>

#include <mosquitto.h>

#include <algorithm>
#include <mutex>
#include <sys/ioctl.h>

namespace manager {

namespace {

// Has to run before the first mosquitto_new(); call_once lets any number of adapters share one
// initialisation.
void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Bytes waiting in the socket's receive buffer.
int pendingBytes(int fd)
{
    int count = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &count) != 0)
        return 0;
    return count;
}

} // namespace

MosquittoAdapter::MosquittoAdapter(QObject *parent)
    : QObject(parent)
{
    initLibrary();
    m_housekeeping.setInterval(HousekeepingMillis);
    QObject::connect(&m_housekeeping, &QTimer::timeout, this, &MosquittoAdapter::onHousekeeping);
}

MosquittoAdapter::~MosquittoAdapter()
{
    // No DISCONNECT: a client that goes away without one leaves its will to the broker.
    dropNotifiers();
    // The notifiers go first, because destroying the instance closes the socket they watch.
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

// 0, which in MQTT switches keep-alive off, passes unchanged; other values below MinKeepAlive are
// raised to it.
quint16 MosquittoAdapter::keepAlive() const
{
    if (m_keepAlive != 0 && m_keepAlive < MinKeepAlive)
        return MinKeepAlive;
    return m_keepAlive;
}

void MosquittoAdapter::connectToHost()
{
    if (m_state != Disconnected)
        return;
    ++m_attempt;
    m_error = NoError;
    m_refusal = NoError;
    setState(Connecting);
    // stateChanged may have run receivers directly; go on only if the state still stands.
    if (m_state != Connecting)
        return;

    const QByteArray id = m_clientId.toUtf8();
    // Without an id the library makes one up, which needs a clean session.
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), m_cleanSession, this);
    if (!m_mosq) {
        // A null instance without an id and with a kept session is the combination the library
        // refuses; other failures, such as lack of memory, have no closer code.
        finish(id.isEmpty() && !m_cleanSession ? IdRejected : UnknownError);
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MosquittoAdapter::onLibConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MosquittoAdapter::onLibDisconnect);
    mosquitto_message_callback_set(m_mosq, &MosquittoAdapter::onLibMessage);

    int rc = MOSQ_ERR_SUCCESS;
    // MQTT 3.1.1 allows no password without a user name, so the password is ignored when the name
    // is empty. An empty password is passed as null, meaning none.
    if (!m_username.isEmpty()) {
        const QByteArray user = m_username.toUtf8();
        const QByteArray password = m_password.toUtf8();
        rc = mosquitto_username_pw_set(m_mosq, user.constData(),
                                       m_password.isEmpty() ? nullptr : password.constData());
    }
    // The will travels in the CONNECT packet, so it has to be set before connecting.
    if (rc == MOSQ_ERR_SUCCESS && !m_willTopic.isEmpty()) {
        const QByteArray topic = m_willTopic.toUtf8();
        rc = mosquitto_will_set(m_mosq, topic.constData(), m_willMessage.size(),
                                m_willMessage.constData(), m_willQoS, m_willRetain);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        finish(UnknownError);
        return;
    }

    const QByteArray host = m_hostname.toUtf8();
    // Only starts the connection. Connected follows later, when the broker's CONNACK has come in
    // through onReadable().
    rc = mosquitto_connect_async(m_mosq, host.constData(), m_port, keepAlive());
    if (rc != MOSQ_ERR_SUCCESS) {
        finish(errorOf(rc));
        return;
    }
    m_housekeeping.start();
    afterLibraryCall();
}

// Leaves in good order: on a DISCONNECT the broker discards the will. Before the connection stands
// there is no session to close, so the instance is just released.
void MosquittoAdapter::disconnectFromHost()
{
    if (!m_mosq)
        return;
    // What the library reports of its own disconnection is dropped with the instance.
    if (m_state == Connected)
        mosquitto_disconnect(m_mosq);
    finish(NoError);
}

// Ends the connection without a DISCONNECT, so that the broker publishes the will, as after a real
// loss.
void MosquittoAdapter::closeTransport()
{
    if (m_mosq)
        finish(NoError);
}

bool MosquittoAdapter::subscribe(const QString &filter, quint8 qos)
{
    if (m_state != Connected || !m_mosq)
        return false;
    const QByteArray f = filter.toUtf8();
    // True means that the library took the request, not that the broker granted it. The code is
    // kept in a local because afterLibraryCall() may run receivers that end the connection.
    const int rc = mosquitto_subscribe(m_mosq, nullptr, f.constData(), qos);
    afterLibraryCall();
    return rc == MOSQ_ERR_SUCCESS;
}

bool MosquittoAdapter::unsubscribe(const QString &filter)
{
    if (m_state != Connected || !m_mosq)
        return false;
    const QByteArray f = filter.toUtf8();
    const int rc = mosquitto_unsubscribe(m_mosq, nullptr, f.constData());
    afterLibraryCall();
    return rc == MOSQ_ERR_SUCCESS;
}

// Returns the library's message id, or -1 if not connected or if the library turns the message
// down.
int MosquittoAdapter::publish(const QString &topic, const QByteArray &payload, quint8 qos, bool retain)
{
    if (m_state != Connected || !m_mosq)
        return -1;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, t.constData(), payload.size(), payload.constData(),
                                     qos, retain);
    afterLibraryCall();
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool MosquittoAdapter::topicMatches(const QString &filter, const QString &topic)
{
    const QByteArray f = filter.toUtf8();
    const QByteArray t = topic.toUtf8();
    bool result = false;
    return mosquitto_topic_matches_sub(f.constData(), t.constData(), &result) == MOSQ_ERR_SUCCESS && result;
}

void MosquittoAdapter::onReadable()
{
    if (!m_mosq)
        return;
    // The library reads one packet per call; take what has arrived, within reason.
    int rc = MOSQ_ERR_SUCCESS;
    for (int round = 0; round < 64; ++round) {
        rc = mosquitto_loop_read(m_mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS || pendingBytes(mosquitto_socket(m_mosq)) == 0)
            break;
    }
    // Queued after the messages of this round, so receivers get those first. Any successful read
    // counts as a sign of life from the broker, not just a ping response.
    if (rc == MOSQ_ERR_SUCCESS)
        queue(Event::Activity, 0);
    afterLibraryCall();
}

void MosquittoAdapter::onWritable()
{
    if (!m_mosq)
        return;
    mosquitto_loop_write(m_mosq, 1);
    afterLibraryCall();
}

void MosquittoAdapter::onHousekeeping()
{
    if (!m_mosq)
        return;
    // Keep-alive work happens in here: the library sends its pings and notices a missing answer.
    mosquitto_loop_misc(m_mosq);
    afterLibraryCall();
}

void MosquittoAdapter::onLibConnect(mosquitto *, void *self, int rc)
{
    static_cast<MosquittoAdapter *>(self)->queue(Event::ConnAck, rc);
}

void MosquittoAdapter::onLibDisconnect(mosquitto *, void *self, int rc)
{
    static_cast<MosquittoAdapter *>(self)->queue(Event::Lost, rc);
}

void MosquittoAdapter::onLibMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    // The library frees the message when the callback returns, so payload and topic are copied
    // into the event.
    const QByteArray payload = message->payload && message->payloadlen > 0
        ? QByteArray(static_cast<const char *>(message->payload), message->payloadlen)
        : QByteArray();
    static_cast<MosquittoAdapter *>(self)->queue(Event::Message, 0, payload,
                                                  QString::fromUtf8(message->topic));
}

void MosquittoAdapter::queue(Event::Kind kind, int rc, const QByteArray &payload, const QString &topic)
{
    m_events.push_back(Event{kind, m_attempt, rc, payload, topic});
}

// The notifiers come first: syncNotifiers() may find the socket gone and queue the loss that
// processEvents() then handles.
void MosquittoAdapter::afterLibraryCall()
{
    syncNotifiers();
    processEvents();
}

void MosquittoAdapter::syncNotifiers()
{
    const int fd = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (fd < 0) {
        dropNotifiers();
        // The library closed the socket without telling: treat it as a loss.
        if (m_mosq && m_state != Disconnected) {
            // A loss already queued for this attempt carries the real reason; a second one would
            // only be a vaguer duplicate.
            const bool told = std::any_of(m_events.begin(), m_events.end(), [this](const Event &e) {
                return e.attempt == m_attempt && e.kind == Event::Lost;
            });
            if (!told)
                queue(Event::Lost, MOSQ_ERR_CONN_LOST);
        }
        return;
    }
    if (!m_readNotifier || m_readNotifier->socket() != fd) {
        dropNotifiers();
        m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        QObject::connect(m_readNotifier, &QSocketNotifier::activated, this, &MosquittoAdapter::onReadable);
        m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, this, &MosquittoAdapter::onWritable);
    }
    // A socket is writable nearly all the time, so this notifier would fire without pause if it
    // stayed on with nothing to send.
    m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MosquittoAdapter::dropNotifiers()
{
    // They may be the sender of the slot that is running: release them later.
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
}

void MosquittoAdapter::processEvents()
{
    // Receivers may call back into this object; the outermost call works off
    // whatever those calls queue.
    if (m_processing)
        return;
    m_processing = true;
    while (!m_events.empty()) {
        // Taken off the queue before it is handled, since handling may append events.
        const Event event = std::move(m_events.front());
        m_events.pop_front();
        // If a receiver disconnects during attempt 3, releaseInstance() moves the number to 4 and
        // the events still queued with 3 are skipped.
        if (event.attempt == m_attempt && m_mosq)
            handle(event);
    }
    m_processing = false;
}

void MosquittoAdapter::handle(const Event &event)
{
    switch (event.kind) {
    case Event::ConnAck:
        if (event.rc == 0) {
            setState(Connected);
        } else if (event.rc >= InvalidProtocolVersion && event.rc <= NotAuthorized) {
            // The library reports the loss next.
            m_refusal = ClientError(event.rc);
        }
        break;
    case Event::Lost:
        handleLost(event.rc);
        break;
    case Event::Message:
        emit messageReceived(event.payload, event.topic);
        break;
    case Event::Activity:
        if (m_state == Connected)
            emit pingResponseReceived();
        break;
    }
}

// Gives receivers of keepAliveExpired() the chance to close or reconnect first; a changed attempt
// number or state shows that one did. Otherwise the attempt ends here with the most telling error.
void MosquittoAdapter::handleLost(int rc)
{
    if (rc == MOSQ_ERR_KEEPALIVE && m_state == Connected) {
        const quint64 attempt = m_attempt;
        emit keepAliveExpired();
        if (attempt != m_attempt || m_state != Connected)
            return; // a receiver has dealt with it
    }
    // A refusal outranks the code of the loss: after a CONNACK with NotAuthorized the attempt ends
    // with that error, not with a general transport one.
    if (m_refusal != NoError)
        finish(m_refusal);
    else if (rc == MOSQ_ERR_SUCCESS)
        finish(NoError);
    else
        finish(errorOf(rc));
}

// The instance is gone before any signal goes out. During errorChanged() the state is not yet
// Disconnected, so connectToHost() called there returns at once; a reconnect belongs in a receiver
// of disconnected().
void MosquittoAdapter::finish(ClientError error)
{
    releaseInstance();
    if (error != NoError) {
        m_error = error;
        emit errorChanged(error);
    }
    setState(Disconnected);
}

void MosquittoAdapter::releaseInstance()
{
    // Voids whatever this instance still has in the queue, including what its own disconnection
    // reported.
    ++m_attempt;
    m_housekeeping.stop();
    dropNotifiers();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

void MosquittoAdapter::setState(ClientState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
    // A receiver of stateChanged() may have moved the state on. If it disconnects on Connected,
    // the nested call emits disconnected(), and connected() must not follow it.
    if (m_state == state) {
        if (state == Connected)
            emit connected();
        else if (state == Disconnected)
            emit disconnected();
    }
}

// Sorts library codes into network trouble, which includes name lookup and keep-alive, and
// breaches of the protocol; the rest is UnknownError.
MosquittoAdapter::ClientError MosquittoAdapter::errorOf(int rc)
{
    switch (rc) {
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
    case MOSQ_ERR_KEEPALIVE:
    case MOSQ_ERR_TIMEOUT:
        return TransportInvalid;
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_PAYLOAD_SIZE:
        return ProtocolViolation;
    default:
        return UnknownError;
    }
}

} // namespace manager
