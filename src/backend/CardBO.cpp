/*
 * Drives the link to the card back-office as a state machine stepped by a single-shot timer. Each
 * tick runs the step of the current state, which starts asynchronous requests and returns; their
 * answers change the state later, and the next tick acts on it. A terminal without an API key
 * registers and goes back to Init, where a data update followed by a heartbeat leads to Online.
 * Further heartbeats keep it there, and their answers bring blacklist and software versions,
 * configuration and commands. Callbacks check both that the object exists and that it is not
 * closing before they touch it.
 */
#include "CardBO.h"

#include "CardBOTerminal.h"
#include "Config.h"
#include "ConfigSchema.h"
#include "Database.h"
#include "LogText.h"

#include <QDebug>
#include <QJsonDocument>
#include <QRegularExpression>

namespace Backend {

namespace {

const char *const Tag = "[Backend::CardBO] ";

// Whole seconds in UTC, with milliseconds dropped: 14:05:09.700 at UTC+2 gives a time of
// 12:05:09Z. An invalid date gives an empty text, which is how heartbeatBody reports a
// configuration that has no modification time.
QString utcText(const QDateTime &date)
{
    if (!date.isValid())
        return QString();
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

// The answer as it may be logged: values that the back-office sends for
// secret configuration keys are masked.
QJsonObject loggable(QJsonObject answer)
{
    // The answer came in by value and this array is a copy of its own, so masking here leaves the
    // values that applyConfig receives untouched.
    QJsonArray items = answer.value(QStringLiteral("config")).toArray();
    bool masked = false;
    for (int i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        const QString name = item.value(QStringLiteral("name")).toString();
        // A probe line in the form of a log entry: if LogText::safe changes it, the name counts as
        // secret even where ConfigSchema does not list that spelling. The value "x" is a dummy, so
        // the real one plays no part in the test.
        const QString line = name + QStringLiteral(" : x");
        // A secret key in any spelling that the store takes as that key.
        if (ConfigSchema::isSecret(name) || LogText::safe(line) != line) {
            item.insert(QStringLiteral("value"), LogText::mask);
            items.replace(i, item);
            masked = true;
        }
    }
    if (masked)
        answer.insert(QStringLiteral("config"), items);
    return answer;
}

// Lists are joined by hand because QVariant::toString gives an empty text for a list of two or
// more items.
QString valueText(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

// The configuration, database and terminal are used but not owned, and have to outlive this
// object. The database pointer must not be null, since initClient reads the API key from it during
// construction. Nothing is sent until start() runs the timers.
CardBO::CardBO(Config &config, Database *database, CardBOTerminal *terminal, QObject *parent)
    : QObject(parent)
    , mConfig(config)
    , mDatabase(database)
    , mTerminal(terminal)
    , mBlacklistShared(std::make_shared<BlacklistDownload::Announced>())
{
    connect(mDatabase, &Database::paramChanged, this, &CardBO::onParamChanged);
    // Stored at once, before the store counts as writable again.
    connect(mDatabase, &Database::storeWritable, this, &CardBO::onStoreWritable);
    connect(&mConfig, &Config::configChanged, this, &CardBO::onConfigChanged);
    connect(mTerminal, &CardBOTerminal::updateProgress, this, &CardBO::sendProgress);
    initClient();
    initTimer();
}

// The closing flag has to come first: the QPointer guards in the callbacks still see a live object
// while this body runs and while the members, the HTTP client among them, are destroyed. They are
// cleared only later, in the QObject destructor.
CardBO::~CardBO()
{
    // Answers that the HTTP client settles while it goes must find nothing to do.
    mClosing = true;
    // A download under way ends here: its thread is interrupted and awaited.
    delete mBlacklistDownload.data();
    // What the store refused so far is offered to it once more; what it still
    // refuses would go with the process, so each one leaves its record in the log.
    storeHeldAtClose();
    // tryLock does not wait, so a send that holds the lock is noted in the log and does not delay
    // the shutdown.
    if (!mSendLock.tryLock())
        qDebug().noquote().nospace() << Tag << "Closing with a transaction in flight";
    mSendLock.unlock();
}

QString CardBO::stateToStr(State state)
{
    static const QMap<State, QString> names = {
        { Init, QStringLiteral("Init") },       { NotRegistered, QStringLiteral("Not Registered") },
        { Online, QStringLiteral("Online") },   { Error, QStringLiteral("Error") },
        { Stopped, QStringLiteral("Stopped") }, { Disabled, QStringLiteral("Disabled") },
    };
    return names.value(state, QStringLiteral("Unknown"));
}

QString CardBO::blacklistVer() const
{
    return mDatabase->param(QStringLiteral("blacklistVer")).toString();
}

// An active tick timer means that the engine already runs, so a second call changes nothing. The
// first tick comes 500 ms after the first start; a start after a stop waits for the interval that
// the last tick set, for instance 60 s after an Online tick.
void CardBO::start()
{
    if (mTickTimer.isActive())
        return;
    qInfo().noquote().nospace() << Tag << "Starting Card BO engine";
    mStarted = true;
    setState(Init, QStringLiteral("User request"));
    mTickTimer.start();
    mPendingTimer.start();
}

// Only the timers stop here. Requests already sent are not cancelled, and their callbacks still
// run when the answers come.
void CardBO::stop()
{
    if (!mTickTimer.isActive())
        return;
    qInfo().noquote().nospace() << Tag << "Stopping Card BO engine";
    mStarted = false;
    mTickTimer.stop();
    mPendingTimer.stop();
    setState(Stopped, QStringLiteral("User request"));
}

// A repeat of the same state and reason is dropped, so the setState(Online) after each successful
// heartbeat neither logs nor signals. Both fields are set before the signal because the state and
// reason properties share it, and a listener must read the new pair.
void CardBO::setState(State state, const QString &reason)
{
    if (state == mState && reason == mReason)
        return;
    qInfo().noquote().nospace() << Tag << "State changed : (" << int(state) << ") " << stateToStr(state) << " "
                                << (reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + ")");
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void CardBO::updateLastComms()
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now == mLastComms)
        return;
    mLastComms = now;
    emit lastCommsChanged();
}

QUrl CardBO::createUrl(const QString &path) const
{
    QUrl url(mConfig.textValue(QStringLiteral("card-bo/url")));
    // Setting a path would make a broken address look usable ("https:///...");
    // an empty or unreadable one stays invalid and is refused at once.
    if (!url.isValid())
        return QUrl();
    url.setPath(path);
    return url;
}

// Runs at construction and again after each change of a card-bo setting, so it must stay
// repeatable. The API key comes from the database and not from the configuration; until one is
// stored, the header is left out, and onParamChanged sets it once a key arrives.
void CardBO::initClient()
{
    mClient.setIgnoreSslErrors(mConfig.boolValue(QStringLiteral("card-bo/ignoreSslErrors"), true));
    mClient.setTLSRootCA(mConfig.textValue(QStringLiteral("card-bo/rootCA")));
    mClient.setTLSCert(mConfig.textValue(QStringLiteral("card-bo/pubCert")));
    mClient.setTLSKey(mConfig.textValue(QStringLiteral("card-bo/privKey")));
    mClient.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    mClient.setHeader(QStringLiteral("User-Agent"), QStringLiteral("vexa/terminal"));
    mClient.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    const QString apiKey = mDatabase->param(QStringLiteral("apiKey")).toString();
    if (!apiKey.isEmpty())
        mClient.setHeader(QStringLiteral("X-API-Key"), apiKey);
}

void CardBO::initTimer()
{
    connect(&mTickTimer, &QTimer::timeout, this, &CardBO::onTick);
    // Single-shot, because onTick picks the delay for each round and starts the timer again
    // itself. The pending timer below repeats at a fixed period instead.
    mTickTimer.setSingleShot(true);
    mTickTimer.setInterval(500);
    connect(&mPendingTimer, &QTimer::timeout, this, &CardBO::processPendingTransactions);
    mPendingTimer.setSingleShot(false);
    mPendingTimer.setInterval(PendingInterval);
}

void CardBO::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    // One changed key under card-bo/ is enough to set up the whole client again, and then all
    // changed entries are logged, including those of other sections. Without such a key the change
    // is ignored here.
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    qWarning().noquote().nospace() << Tag << "WARN: Configuration changed. Applying.";
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        qInfo().noquote().nospace() << Tag << "  " << LogText::entry(it.key(), valueText(it.value()));
    initClient();
}

void CardBO::onParamChanged(const QString &key, const QVariant &value)
{
    if (key == QLatin1String("apiKey")) {
        qWarning().noquote().nospace() << Tag << "WARN: API Key changed";
        mClient.setHeader(QStringLiteral("X-API-Key"), value.toString());
    } else if (key == QLatin1String("blacklistVer")) {
        qInfo().noquote().nospace() << Tag << "New blacklist avaliable : " << LogText::line(value.toString());
    } else if (key == QLatin1String("softwareVer")) {
        qInfo().noquote().nospace() << Tag << "New software update avaliable : " << LogText::line(value.toString());
    }
}

// State machine

int CardBO::hbIntervalSec() const
{
    // Below 1 stands: it means 30 s ticks and a link lost at the first failure.
    return mConfig.intValue(QStringLiteral("card-bo/hbIntervalSec"), DefaultHbIntervalSec);
}

// Runs one step of the state machine and arms the next. Steps do not wait for their answers, so a
// state set by an answer is acted upon at the following tick. Stopped has no step of its own.
void CardBO::onTick()
{
    int next = 30000;
    switch (mState) {
    case Init:
        processStateInit();
        break;
    case NotRegistered:
        processStateNotRegistered();
        break;
    case Online: {
        // Computed in 64 bits, so that a large setting cannot overflow before the range check. 60
        // gives 60000 ms; 0 or a negative value, or 3000000 (3000000000 ms, above INT_MAX), falls
        // back to 30000 ms.
        const qint64 msec = qint64(hbIntervalSec()) * 1000;
        next = msec < 1 || msec > INT_MAX ? 30000 : int(msec);
        processStateOnline();
        break;
    }
    case Error:
        // Error lasts until the next tick, which only moves to Init; the actual retry follows 5 s
        // later.
        setState(Init, QStringLiteral("Recovering from error"));
        next = 5000;
        break;
    // A disabled terminal keeps sending heartbeats, every 30 s, as a successful one is what brings
    // it back to Online.
    case Disabled:
        processStateOnline();
        break;
    default:
        break;
    }
    mTickTimer.start(next);
}

// Reads the key from the database each time, so that a key stored by handleRegisterResponse counts
// at the next Init tick. Without a key it moves to NotRegistered itself; the caller only has to
// return.
bool CardBO::checkTerminalRegistered()
{
    if (!mDatabase->param(QStringLiteral("apiKey")).toString().isEmpty())
        return true;
    qWarning().noquote().nospace() << Tag << "WARN: API key is missing. Terminal is not registered.";
    setState(NotRegistered, QStringLiteral("Missing API key"));
    return false;
}

// The checks run in table order and the first empty identifier decides the reason shown, so with
// both Device ID and Customs ID empty only the former is reported. On failure the state is already
// Error when this returns, even if it was Disabled before.
bool CardBO::checkTerminalReady()
{
    struct Check
    {
        QString value;
        const char *log;
        const char *reason;
    };
    const Check checks[] = {
        { mTerminal->serialNum(), "ERROR: Device ID is empty", "Missing Device ID" },
        { mTerminal->customsId(), "ERROR: Customs ID is empty", "Missing Customs ID" },
        { mTerminal->locationId(), "ERROR: Location ID is empty", "Missing Location ID" },
    };
    for (const Check &check : checks) {
        if (check.value.isEmpty()) {
            qCritical().noquote().nospace() << Tag << check.log;
            setState(Error, QString::fromLatin1(check.reason));
            return false;
        }
    }
    return true;
}

// The link counts as lost after three heartbeat intervals without contact: 180 s at the default of
// 60. Before any contact there is nothing to measure from, so the answer is false. An interval of
// 0 makes it true at once.
bool CardBO::hasLostComms() const
{
    if (mLastComms.isNull())
        return false;
    return QDateTime::currentDateTime() >= mLastComms.addSecs(3 * qint64(hbIntervalSec()));
}

void CardBO::processStateInit()
{
    // The order matters: with the key missing, the second check is not run, so it cannot replace
    // NotRegistered with Error.
    if (!checkTerminalRegistered() || !checkTerminalReady())
        return;
    qInfo().noquote().nospace() << Tag << "Updating Data for terminal : " << LogText::line(mTerminal->serialNum());
    const QPointer<CardBO> self(this);
    // The heartbeat goes out only after the data update succeeded, and Online needs both. There is
    // no failure branch: unless the error rule disables the terminal, the state stays Init and the
    // next tick, 30 s later, tries the whole chain again.
    updateData()
        .thenAlias([self]() {
            if (self && !self->mClosing)
                return self->heartbeat();
            // The chain needs a Deferred back in any case, so a closing client returns one already
            // rejected, which keeps the Online step from running.
            Deferred<> gone;
            gone.rejectZero();
            return gone;
        })
        .done([self]() {
            if (self && !self->mClosing)
                self->setState(Online, QString());
        });
}

// Success leads to Init and not straight to Online, so that the stored key is checked and the data
// updated first. After a failure the state stays, and registration is tried again at the next
// tick.
void CardBO::processStateNotRegistered()
{
    const QPointer<CardBO> self(this);
    registerDevice().done([self]() {
        if (self && !self->mClosing)
            self->setState(Init, QString());
    });
}

void CardBO::processStateOnline()
{
    if (!checkTerminalReady())
        return;
    const QPointer<CardBO> self(this);
    heartbeat()
        .done([self]() {
            if (self && !self->mClosing)
                self->setState(Online, QString());
        })
        .fail([self]() {
            if (!self || self->mClosing)
                return;
            // A single failed heartbeat is tolerated while the last contact is recent enough.
            // Disabled is left alone: handleErrorResponse may have set it from this very answer,
            // before the request was rejected, and Error would hide it.
            if (self->mState != Disabled && self->hasLostComms())
                self->setState(Error, QStringLiteral("Communication error"));
        });
}

// Requests

Deferred<> CardBO::request(const Deferred<int, QJsonValue> &reply, const Handler &onSuccess)
{
    Deferred<> result;
    const QPointer<CardBO> self(this);
    reply.done([self, result, onSuccess](int status, QJsonValue body) {
        if (!self || self->mClosing) {
            result.rejectZero();
            return;
        }
        // Without a handler, a successful reply is enough. A handler that returns false turns an
        // HTTP success into a failure, but handleErrorResponse is not called for it.
        if (!onSuccess || onSuccess(status, body))
            result.resolve();
        else
            result.reject();
    });
    reply.fail([self, result](int status, QJsonValue body) {
        if (!self || self->mClosing) {
            result.rejectZero();
            return;
        }
        self->handleErrorResponse(status, body);
        result.reject();
    });
    return result;
}

void CardBO::handleErrorResponse(int status, const QJsonValue &body)
{
    // A text body is logged as it is; anything else goes through toObject, so an array or a null
    // body appears as {}.
    const QString text = body.isString() ? body.toString()
                                         : QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    qCritical().noquote().nospace() << Tag << "ERROR: Operation failed : (" << status << ") " << LogText::line(text);
    // The error code alone decides, whatever the HTTP status and whichever request it answers. A
    // text body converts to an empty object and so never matches.
    if (body.toObject().value(QStringLiteral("errorCode")).toString() == QLatin1String("DEVICE_DISABLED"))
        setState(Disabled, QStringLiteral("Terminal disabled from BO"));
}

Deferred<> CardBO::registerDevice()
{
    const QJsonObject body{
        { QStringLiteral("serialNumber"), mTerminal->serialNum() },
        { QStringLiteral("type"), mTerminal->type() },
        { QStringLiteral("name"), QJsonValue(QJsonValue::Null) },
        { QStringLiteral("customsId"), mTerminal->customsId() },
        { QStringLiteral("locationId"), mTerminal->locationId() },
    };
    return request(mClient.post(createUrl(QStringLiteral("/api/v1/device/register")), body, RequestTimeout),
                   [this](int status, const QJsonValue &answer) {
                       handleRegisterResponse(status, answer);
                       return true;
                   });
}

// Stores the identity that later requests depend on. The key reaches the HTTP header through
// onParamChanged, when the database reports the change. If it still reads back empty, the next
// Init tick returns to NotRegistered.
void CardBO::handleRegisterResponse(int status, const QJsonValue &body)
{
    Q_UNUSED(status)
    qInfo().noquote().nospace() << Tag << "+-------------------------------+";
    qInfo().noquote().nospace() << Tag << "|      TERMINAL REGISTERED      |";
    qInfo().noquote().nospace() << Tag << "+-------------------------------+";
    const QJsonObject answer = body.toObject();
    mDatabase->setParam(QStringLiteral("id"), answer.value(QStringLiteral("id")).toVariant());
    mDatabase->setParam(QStringLiteral("apiKey"), answer.value(QStringLiteral("apiKey")).toVariant());
}

Deferred<> CardBO::heartbeat()
{
    mDatabase->writeUnsavedApiKey();
    return request(mClient.post(createUrl(QStringLiteral("/api/v1/device/heartbeat")), heartbeatBody(), RequestTimeout),
                   [this](int status, const QJsonValue &answer) {
                       handleHeartbeatResponse(status, answer);
                       return true;
                   });
}

// Heartbeat

QJsonObject CardBO::heartbeatBody() const
{
    return QJsonObject{
        { QStringLiteral("reportTime"), utcText(QDateTime::currentDateTimeUtc()) },
        { QStringLiteral("deviceSerial"), mTerminal->serialNum() },
        { QStringLiteral("softwareVersion"), mTerminal->softwareVersion() },
        { QStringLiteral("blacklistVersion"), blacklistVer() },
        { QStringLiteral("cardLevel"), mTerminal->cardLevel() },
        { QStringLiteral("pendingTransactions"), pendingCount() },
        { QStringLiteral("uptimeSec"), double(mTerminal->uptime()) },
        { QStringLiteral("network"), networkToJson() },
        { QStringLiteral("status"), statusToJson() },
        { QStringLiteral("config"), configToJson() },
        { QStringLiteral("configUpdatedAt"), utcText(mConfig.lastModified()) },
    };
}

QJsonObject CardBO::networkToJson() const
{
    const CardBOTerminal::NetworkInfo net = mTerminal->network();
    return QJsonObject{
        { QStringLiteral("ipv4"), net.address },
        { QStringLiteral("gway"), net.gateway },
        { QStringLiteral("dns"), QJsonArray{ net.dns0, net.dns1 } },
    };
}

QJsonArray CardBO::statusToJson() const
{
    // The text given for a failure is used only when ok is false; a working device reports OK in
    // both fields. The clock differs from the devices in reporting WARNING instead of ERROR.
    const auto entry = [](const QString &name, bool ok, const QString &bad, const QString &text) {
        return QJsonObject{
            { QStringLiteral("name"), name },
            { QStringLiteral("status"), ok ? QStringLiteral("OK") : bad },
            { QStringLiteral("statusText"), ok ? QStringLiteral("OK") : text },
        };
    };
    const CardBOTerminal::DeviceStatus status = mTerminal->deviceStatus();
    const QString error = QStringLiteral("ERROR");
    QJsonArray list{
        entry(QStringLiteral("RFID"), status.rfidActive, error, status.rfidError),
        entry(QStringLiteral("Dispenser"), status.dispenserActive, error, QStringLiteral("Dispenser is inactive")),
        entry(QStringLiteral("Barrier"), status.barrierActive, error, status.barrierReason),
        entry(QStringLiteral("NTP"), status.ntpSynced, QStringLiteral("WARNING"), QStringLiteral("Clock not synchronized")),
    };
    for (const CardBOTerminal::CameraStatus &camera : mTerminal->cameras())
        list.append(entry(camera.type.toUpper(), camera.status == QLatin1String("ON"), error,
                          QStringLiteral("Camera disconnected")));
    return list;
}

// True means that the key is one of those listed here, and configToJson reports exactly the keys
// for which this is true. The patterns are not anchored, so they match anywhere within a key, and
// those ending in .+ need at least one character after the slash.
bool CardBO::shouldExclude(const QString &key)
{
    static const QList<QRegularExpression> wantedList = {
        QRegularExpression(QStringLiteral("barrier\\/.+")),
        QRegularExpression(QStringLiteral("cameras\\/.+")),
        QRegularExpression(QStringLiteral("card-bo\\/hbIntervalSec")),
        QRegularExpression(QStringLiteral("card-bo\\/hbPolicy")),
        QRegularExpression(QStringLiteral("terminal\\/collectTimeoutSec")),
    };
    for (const QRegularExpression &wanted : wantedList) {
        if (wanted.match(key).hasMatch())
            return true;
    }
    return false;
}

// The type describes the setting, not its JSON form: a boolean is labelled STR although its value
// is sent as a JSON true or false. Types not named here, integers included, become NUM.
QString CardBO::mapType(const QVariant &value)
{
    switch (value.type()) {
    case QVariant::Url:
        return QStringLiteral("URL");
    case QVariant::String:
    case QVariant::Bool:
        return QStringLiteral("STR");
    case QVariant::StringList:
        return QStringLiteral("CSV");
    default:
        return QStringLiteral("NUM");
    }
}

QJsonArray CardBO::configToJson() const
{
    QJsonArray list;
    for (const QString &key : mConfig.keys()) {
        if (!shouldExclude(key))
            continue;
        const QVariant value = mConfig.get(key);
        list.append(QJsonObject{
            { QStringLiteral("name"), key },
            { QStringLiteral("type"), mapType(value) },
            { QStringLiteral("value"), QJsonValue::fromVariant(value) },
        });
    }
    return list;
}

// Applies what the answer announces, in a fixed order: blacklist, software, configuration,
// commands. Missing fields read as empty and skip their step, so an answer without a JSON object
// changes nothing but still counts as contact.
void CardBO::handleHeartbeatResponse(int status, const QJsonValue &body)
{
    qInfo().noquote().nospace() << Tag << "Heartbeat response received : status=" << status;
    const QJsonObject answer = body.toObject();
    qInfo().noquote().nospace() << Tag
                                << LogText::line(QString::fromUtf8(QJsonDocument(loggable(answer)).toJson(QJsonDocument::Compact)));

    const QString version = answer.value(QStringLiteral("blacklistVersion")).toString();
    if (!version.isEmpty())
        announceBlacklist(version);

    const QString software = answer.value(QStringLiteral("softwareVersion")).toString();
    // The test is for a different version, not a newer one, and is repeated with every heartbeat,
    // so triggerUpdate is called again as long as the two differ.
    if (!software.isEmpty() && software != mTerminal->softwareVersion()) {
        const QString url = answer.value(QStringLiteral("softwareUrl")).toString();
        const QString md5 = answer.value(QStringLiteral("softwareMd5")).toString();
        qWarning().noquote().nospace() << Tag << "WARN: New software version available : " << LogText::line(software);
        mTerminal->triggerUpdate(software, url, md5);
    }

    const QDateTime backend = QDateTime::fromString(answer.value(QStringLiteral("configUpdatedAt")).toString(), Qt::ISODate);
    const QDateTime local = mConfig.lastModified();
    // The configuration is applied only when the back-office's copy is strictly later: with both
    // at 10:00:00 nothing happens, with 10:00:01 against a local 10:00:00 it is applied. A
    // terminal without a local date takes any valid one.
    if (backend.isValid() && (!local.isValid() || local.toUTC() < backend)) {
        qWarning().noquote().nospace() << Tag << "WARN: New configuration received (backend="
                                       << backend.toLocalTime().toString(Qt::ISODate)
                                       << ", local=" << local.toString(Qt::ISODate) << ")";
        applyConfig(answer.value(QStringLiteral("config")).toArray());
    }

    for (const QJsonValue &element : answer.value(QStringLiteral("commands")).toArray()) {
        const QJsonObject command = element.toObject();
        const QString id = command.value(QStringLiteral("id")).toString();
        const QString name = command.value(QStringLiteral("command")).toString();
        qInfo().noquote().nospace() << Tag << LogText::line(QStringLiteral("Received command : id=") + id + " command=" + name);
        // Commands are passed on in the order received and after the configuration step. The id
        // goes along because sendCommandResult needs it to report the outcome.
        emit commandReceived(id, name);
    }

    // Restarts the period that hasLostComms measures. It comes before request() resolves, so the
    // contact time is already fresh when the state turns Online.
    updateLastComms();
}

} // namespace Backend
