/*
 * Plays one network camera over HTTP and pushes its readings to a server. Bytes from a client
 * gather in a per-socket buffer until onReadyRead can cut out a whole request; handle then checks
 * the credentials, records the request and picks a prepared answer or the normal one from reply. A
 * GET of trigger.cgi starts a chain of outgoing POSTs to m_pushTarget, and an uploaded
 * configuration can change that target. Delays run on the event loop, so nothing here blocks, and
 * listen must succeed before port and url give a usable endpoint.
 */
#include "CameraSimulator.h"

#include <QDateTime>
#include <QStringList>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>

namespace {

const QByteArray DeviceInfoPath = "/axis-cgi/basicdeviceinfo.cgi";

// Codes outside this list still get a phrase, so a prepared answer with, say, status 418 goes out
// as "HTTP/1.1 418 Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// An invalid timestamp, which is what the message builders get by default, means the current time
// in UTC. The text keeps milliseconds, so messages built shortly after one another usually differ.
QString stampText(const QDateTime &timestamp)
{
    const QDateTime t = timestamp.isValid() ? timestamp : QDateTime::currentDateTimeUtc();
    return t.toString(Qt::ISODateWithMs);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QByteArray DefaultConfiguration =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    " <zorad camera_id=\"SIMCAM\"/>\n"
    " <http_post url=\"\" enabled=\"false\"/>\n"
    " <mode working_mode=\"0\"/>\n"
    "</config>\n";

} // namespace

// The first header with a matching name wins when a client sends the same one twice.
QByteArray CameraSimulator::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

// The server object is a child of the simulator and goes with it. Registering Request as a
// metatype lets requestReceived travel through queued connections and be recorded by a signal spy.
CameraSimulator::CameraSimulator(Kind kind, const QHostAddress &address, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
    , m_address(address)
    , m_server(new QTcpServer(this))
    , m_configuration(DefaultConfiguration)
{
    qRegisterMetaType<CameraSimulator::Request>();
    connect(m_server, &QTcpServer::newConnection, this, &CameraSimulator::onConnection);
}

CameraSimulator::~CameraSimulator() = default;

bool CameraSimulator::listen(quint16 port)
{
    return m_server->listen(m_address, port);
}

// Stops accepting, then drops every open connection without waiting for unsent data. The keys are
// copied first because abort makes the socket emit disconnected, whose handler removes the entry
// from m_buffers while this loop is still running.
void CameraSimulator::close()
{
    m_server->close();
    const auto sockets = m_buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

quint16 CameraSimulator::port() const
{
    return m_server->serverPort();
}

// The port is the one actually bound, so after listen(0) the address holds the number the system
// picked. Credentials are included only when a user name is set, the same condition that makes
// handle demand them.
QUrl CameraSimulator::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_address.toString());
    url.setPort(port());
    if (!m_user.isEmpty()) {
        url.setUserName(m_user);
        url.setPassword(m_password);
    }
    return url;
}

// The trailing slash matters: reply appends the script name directly to this text.
QString CameraSimulator::folder() const
{
    return m_kind == PlateCamera ? QStringLiteral("/local/Vaxreader/") : QStringLiteral("/local/Vaxcontainer/");
}

void CameraSimulator::setCredentials(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

void CameraSimulator::setDeviceInfo(const QString &model, const QString &firmware, const QString &serial)
{
    m_model = model;
    m_firmware = firmware;
    m_serial = serial;
}

// Replaces what a GET of alpr.cgi returns, but neither counts as an upload nor changes the push
// target; only a POST from a client does both.
void CameraSimulator::setConfiguration(const QByteArray &xml)
{
    m_configuration = xml;
}

// A second call for the same path replaces the standing answer, whereas queueAnswer adds to the
// end of a list that is used up from the front.
void CameraSimulator::setAnswer(const QString &path, const Answer &answer)
{
    m_answers.insert(path, answer);
}

void CameraSimulator::queueAnswer(const QString &path, const Answer &answer)
{
    m_queued[path].append(answer);
}

// Queued answers under either key beat standing answers under either key. For
// "/local/Vaxreader/trigger.cgi", an answer queued as "trigger.cgi" is therefore used before a
// standing one for the full path. A default Answer has status 0, which handle takes as the normal
// reply.
CameraSimulator::Answer CameraSimulator::takeAnswer(const QString &path)
{
    // The full path first, then its last element.
    const QString name = path.section(QLatin1Char('/'), -1);
    // An exhausted queue stays in the hash as an empty list, hence the check for emptiness as well
    // as presence.
    for (const QString &key : {path, name}) {
        auto queued = m_queued.find(key);
        if (queued != m_queued.end() && !queued->isEmpty())
            return queued->takeFirst();
    }
    for (const QString &key : {path, name}) {
        if (m_answers.contains(key))
            return m_answers.value(key);
    }
    return Answer();
}

// Fixes the target: from here on adoptPushTarget ignores the address in any uploaded
// configuration.
void CameraSimulator::setPushTarget(const QHostAddress &host, quint16 port)
{
    m_pushTarget = QUrl(QStringLiteral("http://%1:%2").arg(host.toString()).arg(port));
    m_pushTargetFixed = true;
}

// The flag separates "never set" from "set to an empty list". With an empty list a trigger is
// answered but pushes nothing, instead of falling back to the default message.
void CameraSimulator::setTriggerPushes(const QList<Push> &pushes)
{
    m_triggerPushes = pushes;
    m_triggerPushesSet = true;
}

QString CameraSimulator::describe() const
{
    QStringList lines;
    lines << QStringLiteral("camera %1:%2, pushing to %3: %4 requests, %5 answers, %6 uploads, %7 pushes answered, %8 failed")
                 .arg(m_address.toString())
                 .arg(port())
                 .arg(m_pushTarget.toString())
                 .arg(m_requests.size())
                 .arg(m_answersSent)
                 .arg(m_uploads)
                 .arg(m_pushesAnswered)
                 .arg(m_pushesFailed);
    for (const Request &r : m_requests) {
        const QString query = r.query.isEmpty() ? QString() : QLatin1Char('?') + r.query.toString();
        lines << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path + query
                + QStringLiteral(" (%1 bytes)").arg(r.body.size());
    }
    return lines.join(QLatin1Char('\n'));
}

QList<CameraSimulator::Request> CameraSimulator::requests(const QString &pathEnd) const
{
    QList<Request> matching;
    for (const Request &r : m_requests) {
        if (r.path.endsWith(pathEnd))
            matching.append(r);
    }
    return matching;
}

// ---- serving ----

void CameraSimulator::onConnection()
{
    // One newConnection signal may stand for several waiting clients, so the queue is drained
    // until it is empty.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // An entry lives exactly as long as the connection, which is why the size of m_buffers
        // also serves as the number of open connections.
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            m_buffers.remove(socket);
            // Deletion is deferred because this handler runs inside a signal emitted by that very
            // socket.
            socket->deleteLater();
        });
    }
}

// TCP keeps no message borders: one read may hold half a request or several. The loop takes out
// each complete request and leaves an unfinished rest in the buffer for the next readyRead.
void CameraSimulator::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Splitting at the line feed leaves a carriage return on the lines, which the trimming
        // below removes.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        const QUrl target(QString::fromLatin1(first.value(1)));
        request.path = target.path();
        request.query = QUrlQuery(target);
        // Without a Content-Length header the body counts as empty, and following bytes are read
        // as the next request.
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // The 4 is the blank line "\r\n\r\n". With headerEnd at 60 and a length of 10, the request
        // is complete once 74 bytes have arrived; until then nothing is removed and the headers
        // are parsed again on the next read.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, int(length));
        // The request leaves the buffer before it is handled, so the next pass starts at the first
        // byte of the following one.
        buffer.remove(0, headerEnd + 4 + int(length));
        handle(socket, request);
    }
}

// Order matters here: a request that fails authorization is answered with 401 but is not recorded,
// not signalled, and uses up no queued answer.
void CameraSimulator::handle(QTcpSocket *socket, const Request &request)
{
    if (!m_user.isEmpty()) {
        const QByteArray expected =
            "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
        // The whole header value must match byte for byte, including the capital in "Basic".
        if (request.header("Authorization") != expected) {
            write(socket, 401, "unauthorized", "text/plain", "WWW-Authenticate: Basic realm=\"camera\"\r\n");
            return;
        }
    }
    m_requests.append(request);
    emit requestReceived(request);

    const Answer answer = takeAnswer(request.path);
    // A silent request has already been recorded and has used its queued answer; the client just
    // waits on an open connection.
    if (answer.silent)
        return;
    // With a delay, the client may have hung up and its socket been deleted before the timer
    // fires, so the lambda holds guarded pointers and copies of the request and answer.
    QPointer<QTcpSocket> guard(socket);
    QPointer<CameraSimulator> self(this);
    auto respond = [self, guard, request, answer]() {
        if (!self || !guard)
            return;
        // An error status skips reply altogether, so a refused upload leaves the configuration
        // unchanged and a refused trigger pushes nothing.
        if (answer.status != 0)
            self->write(guard, answer.status, "error", "text/plain");
        else
            self->reply(guard, request);
    };
    // The delay covers the effects too: an upload is stored, or a trigger's pushes begin, only
    // when the timer fires.
    if (answer.delayMs > 0)
        QTimer::singleShot(answer.delayMs, this, respond);
    else
        respond();
}

// Both path and method must fit; a GET of the device information or a PUT to alpr.cgi falls
// through to the 404 at the end.
void CameraSimulator::reply(QTcpSocket *socket, const Request &request)
{
    if (request.path == QLatin1String(DeviceInfoPath) && request.method == "POST") {
        const QJsonObject properties{{QStringLiteral("ProdFullName"), m_model},
                                     {QStringLiteral("Version"), m_firmware},
                                     {QStringLiteral("SerialNumber"), m_serial}};
        const QJsonObject answer{
            {QStringLiteral("apiVersion"), QStringLiteral("1.3")},
            {QStringLiteral("data"), QJsonObject{{QStringLiteral("propertyList"), properties}}}};
        write(socket, 200, compact(answer), "application/json");
        return;
    }
    if (request.path == folder() + QLatin1String("trigger.cgi") && request.method == "GET") {
        // The trigger is acknowledged before any push starts, so the reading follows the answer as
        // a separate connection.
        write(socket, 200, "OK", "text/plain");
        QList<Push> pushes = m_triggerPushes;
        // The default message is built per trigger, which gives each one a fresh timestamp.
        if (!m_triggerPushesSet) {
            Push push;
            push.path = m_kind == PlateCamera ? QStringLiteral("/plate") : QStringLiteral("/container");
            push.body = m_kind == PlateCamera ? plateMessage(QStringLiteral("ABC1234"))
                                              : containerMessage(QStringLiteral("MSCU1234565"));
            pushes = {push};
        }
        sendPushes(pushes, 0);
        return;
    }
    if (request.path == folder() + QLatin1String("alpr.cgi")) {
        if (request.method == "GET") {
            write(socket, 200, m_configuration, "application/xml");
            return;
        }
        if (request.method == "POST") {
            // The body is stored as it came, without checking that it is XML, and later GETs
            // return the same bytes.
            m_configuration = request.body;
            ++m_uploads;
            adoptPushTarget(request.body);
            write(socket, 200, "OK", "text/plain");
            return;
        }
    }
    write(socket, 404, "not found", "text/plain");
}

// Content-Length is in bytes of the body, and the connection is left open, so a client can send
// further requests on it. An extraHeader must bring its own line ending.
void CameraSimulator::write(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &contentType,
                            const QByteArray &extraHeader)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += extraHeader;
    head += "\r\n";
    socket->write(head + body);
    ++m_answersSent;
}

void CameraSimulator::adoptPushTarget(const QByteArray &xml)
{
    if (m_pushTargetFixed)
        return;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QUrl url(reader.attributes().value(QLatin1String("url")).toString());
        if (url.isValid() && !url.host().isEmpty() && url.port() > 0) {
            m_pushTarget = url;
            return;
        }
    }
}

// ---- pushing ----

void CameraSimulator::sendPushes(const QList<Push> &pushes, int index)
{
    if (index >= pushes.size())
        return;
    QPointer<CameraSimulator> self(this);
    auto next = [self, pushes, index]() {
        if (!self)
            return;
        self->push(pushes[index].path, pushes[index].body);
        self->sendPushes(pushes, index + 1);
    };
    if (pushes[index].delayMs > 0)
        QTimer::singleShot(pushes[index].delayMs, this, next);
    else
        next();
}

void CameraSimulator::push(const QString &path, const QByteArray &body)
{
    pushFrom(m_address, path, body);
}

// Sends one POST on its own connection and counts it exactly once as answered or failed. It
// returns before the connection is made unless it fails at once; the outcome arrives through
// pushAnswered or pushFailed. Only host and port of the target are used, the path comes from the
// caller.
void CameraSimulator::pushFrom(const QHostAddress &from, const QString &path, const QByteArray &body)
{
    if (!m_pushTarget.isValid() || m_pushTarget.host().isEmpty()) {
        ++m_pushesFailed;
        emit pushFailed();
        return;
    }
    auto *socket = new QTcpSocket(this);
    // Shared by the read handler and finish, and freed by finish on its first run.
    auto *answer = new QByteArray;
    // Binding sets the source address the server sees, which is how one machine can appear as
    // several cameras. It fails for an address the machine does not have.
    if (!socket->bind(from)) {
        delete answer;
        socket->deleteLater();
        ++m_pushesFailed;
        emit pushFailed();
        return;
    }
    const QByteArray request = "POST " + path.toUtf8() + " HTTP/1.1\r\n"
                               "Host: " + m_pushTarget.host().toUtf8() + "\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                               "Connection: close\r\n\r\n" + body;
    connect(socket, &QTcpSocket::connected, socket, [socket, request]() { socket->write(request); });
    connect(socket, &QTcpSocket::readyRead, socket, [socket, answer]() { *answer += socket->readAll(); });
    auto finish = [this, socket, answer]() {
        // Both signals below can fire for one socket; a server that closes after its answer
        // typically raises an error first and disconnected next. The mark lets the first call
        // settle the push and stops a second delete and a double count.
        if (socket->property("done").toBool())
            return;
        socket->setProperty("done", true);
        *answer += socket->readAll();
        // From "HTTP/1.1 200 OK" the second word gives 200. No answer, or one without a number
        // there, gives 0 and counts as a failure, while a 500 still counts as answered.
        const QList<QByteArray> status = answer->left(answer->indexOf('\n')).split(' ');
        const int code = status.value(1).toInt();
        delete answer;
        socket->deleteLater();
        if (code > 0) {
            ++m_pushesAnswered;
            emit pushAnswered(code);
        } else {
            ++m_pushesFailed;
            emit pushFailed();
        }
    };
    connect(socket, &QTcpSocket::disconnected, this, finish);
    connect(socket, &QAbstractSocket::errorOccurred, this, finish);
    // The host is parsed as a numeric address; names are not looked up.
    socket->connectToHost(QHostAddress(m_pushTarget.host()), quint16(m_pushTarget.port()));
}

// ---- message bodies ----

QByteArray CameraSimulator::image(int bytes, char seed)
{
    QByteArray raw(qMax(0, bytes * 3 / 4), seed);
    for (int i = 0; i < raw.size(); ++i)
        raw[i] = char(seed + i % 23);
    return raw.toBase64();
}

// Only plate, confidence, timestamp and country follow the arguments. The country code stays "GR"
// whatever country is given, and the local time is the clock's current one even when a timestamp
// is passed.
QByteArray CameraSimulator::plateMessage(const QString &plate, double confidence, const QDateTime &timestamp,
                                         const QString &country)
{
    return compact(QJsonObject{
        {QStringLiteral("plate"), plate},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("timestamp"), stampText(timestamp)},
        {QStringLiteral("localtime"), QTime::currentTime().toString(Qt::ISODate)},
        {QStringLiteral("country"), country},
        {QStringLiteral("countrycode"), QStringLiteral("GR")},
        {QStringLiteral("direction"), 1},
        {QStringLiteral("directionstr"), QStringLiteral("approaching")},
        {QStringLiteral("speed"), 8},
        {QStringLiteral("class"), QStringLiteral("truck")},
        {QStringLiteral("color"), QStringLiteral("white")},
        {QStringLiteral("make"), QStringLiteral("Volvo")},
        {QStringLiteral("model"), QStringLiteral("FH")},
        {QStringLiteral("id"), QStringLiteral("1")},
        {QStringLiteral("imageid"), QStringLiteral("img-1")},
        {QStringLiteral("processingtime"), 42.5},
        {QStringLiteral("image"), QString::fromLatin1(image(512, 'S'))},
        {QStringLiteral("plateImage"), QString::fromLatin1(image(128, 'P'))},
    });
}

// Uses the same "plate" field as a plate message; the country "ADR" is what tells the two apart.
QByteArray CameraSimulator::hazardMessage(const QString &code, double confidence, const QDateTime &timestamp)
{
    return compact(QJsonObject{
        {QStringLiteral("plate"), code},
        {QStringLiteral("country"), QStringLiteral("ADR")},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("timestamp"), stampText(timestamp)},
        {QStringLiteral("image"), QString::fromLatin1(image(256, 'H'))},
        {QStringLiteral("plateImage"), QString::fromLatin1(image(64, 'h'))},
    });
}

// The owner and serial codes are cut from the code: "MSCU1234565" gives "MSCU" and "123456". The
// control digit and digit count are fixed values that suit that default code and do not follow
// another one.
QByteArray CameraSimulator::containerMessage(const QString &code, double confidence, const QDateTime &timestamp)
{
    return compact(QJsonObject{
        {QStringLiteral("containercode"), code},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("timestamp"), stampText(timestamp)},
        {QStringLiteral("processingtime"), 51.0},
        {QStringLiteral("confidencecode"), 3},
        {QStringLiteral("controldigit"), 5},
        {QStringLiteral("numdigits"), 11},
        {QStringLiteral("ownercity"), QStringLiteral("Geneva")},
        {QStringLiteral("ownercode"), code.left(4)},
        {QStringLiteral("ownercompany"), QStringLiteral("Simulated Lines")},
        {QStringLiteral("serialcode"), code.mid(4, 6)},
        {QStringLiteral("sizecode"), QStringLiteral("45")},
        {QStringLiteral("sizetypecode"), QStringLiteral("45G1")},
        {QStringLiteral("image"), QString::fromLatin1(image(512, 'C'))},
        {QStringLiteral("patch"), QString::fromLatin1(image(128, 'c'))},
    });
}

// Unlike the other builders this one does not replace an invalid date by the current time.
QByteArray CameraSimulator::heartbeatMessage(const QString &serial, const QString &firmware, const QDateTime &date)
{
    return compact(QJsonObject{{QStringLiteral("SerialNumber"), serial},
                               {QStringLiteral("FirmwareVersion"), firmware},
                               {QStringLiteral("Date"), date.toString(Qt::ISODate)}});
}
