#pragma once

#include "Barrier.h"
#include "Button.h"
#include "CameraManager.h"
#include "CardBOTerminal.h"
#include "CardIssuer.h"
#include "Clock.h"
#include "Dispenser.h"
#include "ESB.h"
#include "EngineHost.h"
#include "LocalServerLane.h"
#include "Loop.h"
#include "MIOBoard.h"
#include "Network.h"
#include "RFID.h"
#include "Session.h"
#include "StorageBox.h"
#include "Update.h"
#include "Zone.h"

#include <QFileSystemWatcher>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <functional>

class Config;
class Engine;

namespace manager {
class MqttClient;
}

namespace Backend {
class CardBO;
class Database;
} // namespace Backend

// The lane: owns every device proxy, the card handling, the back-end clients,
// the session, the zone and the lane's engine; reads the terminal's identity
// from files and follows them; takes its type from the dispenser model; and
// keeps the readiness state that decides whether the engine runs.
class Terminal : public Backend::CardBOTerminal, public EngineHost, public Backend::LocalServerLane
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptimeSec NOTIFY uptimeChanged)
    Q_PROPERTY(QString cardLevel READ cardLevel NOTIFY cardLevelChanged)
    Q_PROPERTY(int cardLevelPercent READ cardLevelPercent NOTIFY cardLevelPercentChanged)
    Q_PROPERTY(Session *session READ session NOTIFY sessionChanged)
    Q_PROPERTY(manager::Barrier *barrier READ barrier NOTIFY barrierChanged)
    Q_PROPERTY(manager::Button *button READ button NOTIFY buttonChanged)
    Q_PROPERTY(manager::CameraManager *cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(manager::Clock *clock READ clock NOTIFY clockChanged)
    Q_PROPERTY(manager::Dispenser *dispenser READ dispenser NOTIFY dispenserChanged)
    Q_PROPERTY(manager::Loop *loop READ loop NOTIFY loopChanged)
    Q_PROPERTY(manager::RFID *rfid READ rfid NOTIFY rfidChanged)
    Q_PROPERTY(manager::Network *network READ network CONSTANT)
    Q_PROPERTY(manager::MIOBoard *board READ board CONSTANT)
    Q_PROPERTY(manager::Update *update READ update CONSTANT)
    Q_PROPERTY(StorageBox *storageBox READ storageBox CONSTANT)
    Q_PROPERTY(Backend::ESB *esb READ esb CONSTANT)
    Q_PROPERTY(Zone *zone READ zone CONSTANT)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    static const QString VendingType;    // entry lane
    static const QString CollectionType; // exit lane

    // Makes the engine of a lane type, or nothing for a type without one.
    using EngineFactory = std::function<QSharedPointer<Engine>(const QString &type, Terminal *terminal)>;

    Terminal(Config &config, manager::MqttClient &mqtt, QObject *parent = nullptr);
    ~Terminal() override;

    static QString stateToStr(int state);
    static QString modelToType(const QString &model);

    // ---- members ----
    // The members live as long as the terminal; the engines and clients it
    // hands them to use them as their own.
    Config &config() const override { return m_config; }
    QFileSystemWatcher *watcher() { return &m_watcher; }
    Session *session() const override { return m_session; }
    manager::RFID *rfid() const { return mut(m_rfid); }
    manager::Dispenser *dispenser() const { return mut(m_dispenser); }
    StorageBox *storageBox() const { return mut(m_storageBox); }
    manager::CardIssuer *cardIssuer() const override { return mut(m_cardIssuer); }
    manager::Network *network() { return &m_network; }
    manager::Update *update() const { return mut(m_update); }
    manager::MIOBoard *board() const { return mut(m_board); }
    manager::Barrier *barrier() const override { return mut(m_barrier); }
    manager::Clock *clock() const { return mut(m_clock); }
    manager::Button *button() const override { return mut(m_button); }
    manager::Loop *loop() const override { return mut(m_loop); }
    manager::CameraManager *cameras() { return &m_cameras; }
    manager::CameraManager *cameraManager() const override { return mut(m_cameras); }
    Backend::Database *database() const { return m_database; }
    Backend::CardBO *cardBO() const { return m_cardBO; }
    Backend::ESB *esb() const override { return m_esb; }
    Zone *zone() const override { return m_zone; }
    QSharedPointer<Engine> engine() const { return m_engine; }
    Backend::LocalServerLane *localServerLane() override { return this; }
    bool findCamera(const QString &name, QString *zoradId) const override;

    // ---- identity and type ----
    QString type() const override { return m_type; }
    QString serialNum() const override { return m_serialNum; }
    QString customsId() const override { return m_customsId; }
    QString locationId() const override { return m_locationId; }
    QString customsName() const;
    QString locationName() const;

    // ---- state ----
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    bool isOccupied() const;
    // Whether maintenance has paused the lane (pause until resume).
    bool isPaused() const { return m_paused; }

    // ---- derived values ----
    qint64 uptime() const override;
    int uptimeSec() const { return int(uptime()); }
    int cardLevelPercent() const;
    QString cardLevel() const override;

    // ---- what the back-office client reads ----
    QString softwareVersion() const override;
    void triggerUpdate(const QString &version, const QString &url, const QString &md5) override;
    NetworkInfo network() const override;
    DeviceStatus deviceStatus() const override;
    QList<CameraStatus> cameras() const override;

    // ---- what the engine hands over ----
    void sendTransaction(const Backend::Transaction::Ptr &transaction) override;
    bool keepOpenRecord(const Backend::Transaction::Ptr &transaction) override;
    bool storeLocked() const override;

    // The engine of a type; tests give their own.
    void setEngineFactory(const EngineFactory &factory) { m_engineFactory = factory; }
    QSharedPointer<Engine> createEngine(const QString &type);

    // The id held in the identity file (or the value itself, see IdentityFile);
    // watches the file, or its folder while it is missing.
    QString loadId(const QString &value);
    static bool fileRecentlyCreated(const QString &path);

    // The summary of every device and client, one line each, as printState logs it.
    QStringList stateLines() const;

public slots:
    void start();
    void stop();
    void pause();
    void resume();
    // The program is ending: the lane stops as a pause stops it, and nothing
    // starts it again.
    void close();
    void resetBoxCount();

    void updateState();
    void printState() const;

    void onButtonPressed();
    void onCardDisposed(Tag::Ptr tag);
    void onUpdateProgress();
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onFileChanged(const QString &path);
    void onDirChanged(const QString &path);
    void onModelChanged();
    void onTypeChanged();

signals:
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void sessionChanged();
    void barrierChanged();
    void buttonChanged();
    void camerasChanged();
    void clockChanged();
    void dispenserChanged();
    void loopChanged();
    void rfidChanged();
    void sessionStarted();
    void sessionFinished(bool result);
    void cardLevelChanged();
    void cardLevelPercentChanged();

private slots:
    void updateEngine();

private:
    template<class T>
    static T *mut(const T &member)
    {
        return const_cast<T *>(&member);
    }

    void init();
    void setType(const QString &type);
    void setState(State state, const QString &reason);
    void setDeviceId(const QString &id);
    void setCustomsId(const QString &id);
    void setLocationId(const QString &id);
    void storeId(int index, QString &member, const QString &id, void (Terminal::*changed)());
    // Loads the id of one configuration key and stores it.
    void reloadId(int index);
    // Reads the three ids again and watches their files afresh.
    void reloadIdentity();

    // The readiness checks in their order: the reason of the first that fails,
    // or nothing when all pass (the last one may create the engine).
    QString failingCheck();
    void evaluateState();

    // Stops the engine and lets it go; nothing of it acts afterwards.
    void dropEngine();
    void startEngine();

    void connectSignals();
    void disconnectSignals();

    Config &m_config;
    QFileSystemWatcher m_watcher;
    manager::MqttClient &m_mqtt;
    manager::RFID m_rfid;
    manager::Dispenser m_dispenser;
    StorageBox m_storageBox;
    manager::CardIssuer m_cardIssuer;
    manager::Network m_network;
    manager::Update m_update;
    manager::MIOBoard m_board;
    manager::Barrier m_barrier;
    manager::Clock m_clock;
    manager::Button m_button;
    manager::Loop m_loop;
    manager::CameraManager m_cameras;
    Backend::Database *m_database;
    Backend::CardBO *m_cardBO;
    Backend::ESB *m_esb;
    QString m_type;
    State m_state = Init;
    QString m_reason;
    QString m_serialNum;
    QString m_customsId;
    QString m_locationId;
    Session *m_session;
    QSharedPointer<Engine> m_engine;
    QString m_engineType;
    Zone *m_zone;

    EngineFactory m_engineFactory;
    // Between start and stop: the readiness update and the engine follow-up run.
    bool m_running = false;
    bool m_paused = false;
    bool m_closing = false;
    // Connections that stop drops.
    QList<QMetaObject::Connection> m_connections;
    // Connections that outlive a stop (button, back-office state), made once.
    QMetaObject::Connection m_buttonConnection;
    QMetaObject::Connection m_cardBOConnection;
};
