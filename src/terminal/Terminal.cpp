#include "Terminal.h"

#include "CardBO.h"
#include "CollectEngine.h"
#include "Config.h"
#include "Database.h"
#include "ESB.h"
#include "Engine.h"
#include "IdentityFile.h"
#include "IssueEngine.h"
#include "LogText.h"
#include "MqttClient.h"
#include "Utils.h"
#include "Zone.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaEnum>

namespace {

const char *const LogTag = "[Terminal] ";

QString topic(Config &config, const char *key)
{
    return config.textValue(QLatin1String(key));
}

// The identity: configuration key and the log text of a change, in reading order.
struct IdentityKey
{
    const char *key;
    const char *changed;
};

const IdentityKey IdentityKeys[] = {
    {"terminal/deviceId", "Device ID changed : "},
    {"terminal/customsId", "Customs ID changed : "},
    {"terminal/locationId", "Location ID changed : "},
};

// The engine of each lane type: the issue engine at an entry lane, the
// collect engine at an exit lane.
QSharedPointer<Engine> laneEngine(const QString &type, Terminal *terminal)
{
    if (type == QLatin1String("CARD_VENDING_MACHINE"))
        return QSharedPointer<Engine>(new IssueEngine(terminal));
    if (type == QLatin1String("CARD_COLLECTION_MACHINE"))
        return QSharedPointer<Engine>(new CollectEngine(terminal));
    return {};
}

} // namespace

const QString Terminal::VendingType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::CollectionType = QStringLiteral("CARD_COLLECTION_MACHINE");

Terminal::Terminal(Config &config, manager::MqttClient &mqtt, QObject *parent)
    : Backend::CardBOTerminal(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_rfid(mqtt, topic(config, "topics/rfid"))
    , m_dispenser(mqtt, topic(config, "topics/dispenser"))
    , m_storageBox(config)
    , m_cardIssuer(&m_rfid, &m_dispenser)
    , m_network(mqtt, topic(config, "topics/network"))
    , m_update(mqtt, topic(config, "topics/update"))
    , m_board()
    , m_barrier(config)
    , m_clock()
    , m_button(m_board, 0)
    , m_loop(m_board, 1)
    , m_cameras(config, mqtt, m_network)
    , m_database(new Backend::Database(config, this))
    , m_cardBO(new Backend::CardBO(config, m_database, this, this))
    , m_esb(new Backend::ESB(config, this))
    , m_session(new Session(this))
    , m_zone(new Zone(config, this, this))
    , m_engineFactory(laneEngine)
{
    // The barrier tells a boom open at an idle lane by the lane's own loop too.
    m_barrier.setLaneLoop([this] { return m_loop.isOccupied(); });
    init();
}

Terminal::~Terminal()
{
    // The engine first: it follows the members below. A running one is
    // stopped, so that the passage it leaves is closed and recorded while
    // the back-office client and the store are still here.
    if (m_engine && m_engine->isRunning())
        m_engine->stop();
    m_engine.reset();
    // The back-office client before the database: its blacklist download
    // writes to the store from a thread of its own, which the client
    // interrupts and awaits as it goes. As children they would go the other
    // way round, in the order they were made.
    delete m_cardBO;
    m_cardBO = nullptr;
    delete m_database;
    m_database = nullptr;
}

QString Terminal::stateToStr(int state)
{
    const char *key = QMetaEnum::fromType<State>().valueToKey(state);
    return key ? QString::fromLatin1(key) : QStringLiteral("Unknown");
}

QString Terminal::modelToType(const QString &model)
{
    if (model == QLatin1String("ELR19093"))
        return VendingType;
    if (model == QLatin1String("ELG0909"))
        return CollectionType;
    return QString();
}

// ---- identity ----

void Terminal::init()
{
    for (int i = 0; i < 3; ++i)
        reloadId(i);
}

void Terminal::reloadIdentity()
{
    // A watch made before a stop may follow a file that has since been
    // replaced: each file is watched afresh as it is read.
    for (const IdentityKey &identity : IdentityKeys) {
        const QString path = m_config.get(QLatin1String(identity.key)).toString();
        if (m_watcher.files().contains(path))
            m_watcher.removePath(path);
    }
    init();
}

void Terminal::reloadId(int index)
{
    const QString id = loadId(m_config.textValue(QLatin1String(IdentityKeys[index].key)));
    switch (index) {
    case 0:
        setDeviceId(id);
        break;
    case 1:
        setCustomsId(id);
        break;
    default:
        setLocationId(id);
        break;
    }
}

QString Terminal::loadId(const QString &value)
{
    if (IdentityFile::isLiteral(value)) {
        if (IdentityFile::isId(value))
            return value;
        // Whatever it holds stays out of the log.
        qCritical().noquote().nospace() << LogTag << "ERROR: Identity value is not an id";
        return QString();
    }
    const IdentityFile::Result file = IdentityFile::read(value);
    switch (file.status) {
    case IdentityFile::Missing: {
        const QString dir = QFileInfo(value).absolutePath();
        qCritical().noquote().nospace() << LogTag << "ERROR: File does not exist : " << LogText::line(value);
        qInfo().noquote().nospace() << LogTag << "Watching path for file creation : " << LogText::line(dir);
        if (!m_watcher.directories().contains(dir))
            m_watcher.addPath(dir);
        return QString();
    }
    case IdentityFile::Unreadable:
        qCritical().noquote().nospace() << LogTag << "ERROR: Could not open file : " << LogText::line(value);
        return QString();
    case IdentityFile::TooLarge:
        qCritical().noquote().nospace() << LogTag << "ERROR: File too large : " << LogText::line(value);
        break;
    case IdentityFile::NotAnId:
        qCritical().noquote().nospace() << LogTag << "ERROR: File holds no valid id : " << LogText::line(value);
        break;
    case IdentityFile::Ok:
        if (file.id.isEmpty())
            qCritical().noquote().nospace() << LogTag << "ERROR: File holds no id : " << LogText::line(value);
        break;
    }
    // A regular file: followed, so that a corrected one is read again.
    if (!m_watcher.files().contains(value))
        m_watcher.addPath(value);
    return file.id;
}

bool Terminal::fileRecentlyCreated(const QString &path)
{
    return IdentityFile::recentlyCreated(path);
}

void Terminal::onFileChanged(const QString &path)
{
    qInfo().noquote().nospace() << LogTag << "File changed : " << LogText::line(path);
    for (int i = 0; i < 3; ++i) {
        if (m_config.textValue(QLatin1String(IdentityKeys[i].key)) == path)
            reloadId(i);
    }
    // A file replaced or removed drops out of the watch list.
    if (QFileInfo::exists(path) && !m_watcher.files().contains(path))
        m_watcher.addPath(path);
}

void Terminal::onDirChanged(const QString &path)
{
    qDebug().noquote().nospace() << LogTag << "Directory changed : " << LogText::line(path);
    const QString ids[] = {m_serialNum, m_customsId, m_locationId};
    for (int i = 0; i < 3; ++i) {
        const QString value = m_config.textValue(QLatin1String(IdentityKeys[i].key));
        // A file moved into place keeps its old creation time: a missing id
        // whose file is there now is read as well.
        const bool arrived = ids[i].isEmpty() && QFileInfo::exists(value);
        if (!fileRecentlyCreated(value) && !arrived)
            continue;
        qInfo().noquote().nospace() << LogTag << "File created : " << LogText::line(value);
        reloadId(i);
    }
}

void Terminal::setDeviceId(const QString &id)
{
    storeId(0, m_serialNum, id, &Terminal::serialNumChanged);
}

void Terminal::setCustomsId(const QString &id)
{
    storeId(1, m_customsId, id, &Terminal::customsIdChanged);
}

void Terminal::setLocationId(const QString &id)
{
    storeId(2, m_locationId, id, &Terminal::locationIdChanged);
}

void Terminal::storeId(int index, QString &member, const QString &id, void (Terminal::*changed)())
{
    if (id == member)
        return;
    qInfo().noquote().nospace() << LogTag << IdentityKeys[index].changed << LogText::line(id);
    member = id;
    emit(this->*changed)();
}

QString Terminal::customsName() const
{
    return m_database->findCustoms(m_customsId.toInt()).name;
}

QString Terminal::locationName() const
{
    return m_database->findLocation(m_locationId.toInt()).name;
}

// ---- type and engine ----

void Terminal::onModelChanged()
{
    qWarning().noquote().nospace() << LogTag << "WARN: Dispenser model changed : " << LogText::line(m_dispenser.model());
    setType(modelToType(m_dispenser.model()));
}

void Terminal::setType(const QString &type)
{
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void Terminal::onTypeChanged()
{
    qWarning().noquote().nospace() << LogTag << "WARN: Terminal type changed : " << m_type;
    dropEngine();
    updateState();
}

void Terminal::dropEngine()
{
    if (!m_engine)
        return;
    // Stopped as a stop would: the passage it leaves is closed and reported
    // as its own; then gone at once, which ends its reset timer and every
    // guarded callback.
    const QSharedPointer<Engine> engine = std::move(m_engine);
    m_engineType.clear();
    engine->stop();
    disconnect(engine.data(), nullptr, this, nullptr);
}

QSharedPointer<Engine> Terminal::createEngine(const QString &type)
{
    qInfo().noquote().nospace() << LogTag << "Creating terminal engine for : " << type;
    QSharedPointer<Engine> engine;
    if (type == VendingType || type == CollectionType)
        engine = m_engineFactory(type, this);
    if (!engine) {
        qCritical().noquote().nospace() << LogTag << "ERROR: Terminal type not supported";
        return {};
    }
    m_engine = engine;
    m_engineType = type;
    connect(engine.data(), &Engine::sessionStarted, this, &Terminal::sessionStarted);
    connect(engine.data(), &Engine::sessionFinished, this, &Terminal::sessionFinished);
    startEngine();
    emit sessionChanged();
    return engine;
}

void Terminal::startEngine()
{
    // A lane paused for maintenance stays paused until it is resumed; a
    // closed one stays closed.
    if (m_engine && !m_paused && !m_closing)
        m_engine->start();
}

void Terminal::sendTransaction(const Backend::Transaction::Ptr &transaction)
{
    m_cardBO->sendTransaction(transaction);
}

bool Terminal::keepOpenRecord(const Backend::Transaction::Ptr &transaction)
{
    return m_database->keepOpenRecord(transaction);
}

bool Terminal::storeLocked() const
{
    return m_database->isLocked();
}

// ---- small operations ----

void Terminal::pause()
{
    m_paused = true;
    if (m_engine)
        m_engine->stop();
}

void Terminal::close()
{
    m_closing = true;
    if (m_engine && m_engine->isRunning())
        m_engine->stop();
}

void Terminal::resume()
{
    m_paused = false;
    if (m_closing)
        return;
    // Only a Ready lane runs: a disabled lane or one whose barrier is down
    // stays closed; it starts when it becomes Ready.
    if (m_engine && m_state == Ready)
        m_engine->start();
}

void Terminal::resetBoxCount()
{
    qWarning().noquote().nospace() << LogTag << "WARN: Resettig card storage box counter";
    m_storageBox.resetCount();
    qInfo().noquote().nospace() << LogTag << "Card Storage box : " << m_storageBox.toString();
}

void Terminal::onButtonPressed()
{
    if (m_type != CollectionType)
        return;
    qWarning().noquote().nospace() << LogTag << "WARN: Internal button pressed";
    resetBoxCount();
}

void Terminal::onCardDisposed(Tag::Ptr tag)
{
    qInfo().noquote().nospace() << LogTag << "Card disposed : " << (tag ? LogText::line(tag->uid()) : QStringLiteral("<none>"));
    m_storageBox.incrCount(1);
    qInfo().noquote().nospace() << LogTag << "Card Storage box : " << m_storageBox.toString();
}

void Terminal::onUpdateProgress()
{
    const QString status = m_update.status();
    const int percent = m_update.progressPercent();
    if (status == QLatin1String("Downloading"))
        emit updateProgress(status, percent);
    if (status == QLatin1String("Installing"))
        emit updateProgress(status, 0);
    if (status.contains(QLatin1String("failed")))
        emit updateProgress(status, 100);
    if (status == QLatin1String("Installation success"))
        emit updateProgress(QStringLiteral("Updated"), 100);
}

void Terminal::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (Config::contains(changes, QStringLiteral("terminal\\/.+")))
        qWarning().noquote().nospace() << LogTag << "WARN: Configuration changed. Applying.";
}

// ---- derived values ----

qint64 Terminal::uptime() const
{
    QElapsedTimer clock;
    clock.start();
    // The monotonic clock counts from the system's start.
    return clock.msecsSinceReference() / 1000;
}

int Terminal::cardLevelPercent() const
{
    if (m_type == VendingType)
        return m_dispenser.cartridgePercent();
    if (m_type == CollectionType)
        return m_storageBox.levelPercent();
    return 0;
}

QString Terminal::cardLevel() const
{
    return Utils::levelToStr(cardLevelPercent());
}

// ---- what the back-office client reads ----

QString Terminal::softwareVersion() const
{
    return m_update.current();
}

void Terminal::triggerUpdate(const QString &version, const QString &url, const QString &md5)
{
    m_update.trigger(version, url, md5);
}

Backend::CardBOTerminal::NetworkInfo Terminal::network() const
{
    NetworkInfo info;
    manager::Ethernet *ethernet = m_network.ethernet();
    if (!ethernet)
        return info;
    const IPv4 *ipv4 = ethernet->ipv4();
    info.address = ipv4->address();
    info.gateway = ipv4->gateway();
    info.dns0 = ipv4->dns0();
    info.dns1 = ipv4->dns1();
    return info;
}

Backend::CardBOTerminal::DeviceStatus Terminal::deviceStatus() const
{
    DeviceStatus status;
    status.rfidActive = m_rfid.active();
    status.rfidError = m_rfid.error();
    status.dispenserActive = m_dispenser.active();
    status.barrierActive = m_barrier.active();
    status.barrierReason = m_barrier.reason();
    status.ntpSynced = m_clock.ntpSynced();
    return status;
}

bool Terminal::findCamera(const QString &name, QString *zoradId) const
{
    const ZIVCamera *camera = m_cameras.find(name);
    if (!camera)
        return false;
    if (zoradId)
        *zoradId = camera->zoradId();
    return true;
}

QList<Backend::CardBOTerminal::CameraStatus> Terminal::cameras() const
{
    QList<CameraStatus> list;
    for (const ZIVCamera *camera : m_cameras.list())
        list.append({camera->type(), camera->status()});
    return list;
}
