#pragma once

#include "BlacklistDownload.h"
#include "Database.h"
#include "Deferred.h"
#include "HttpClient.h"
#include "Transaction.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <memory>

class Config;

namespace Backend {

class BlacklistDownload;
class CardBOTerminal;

// The terminal's client of the card back-office: registration, heartbeat and
// what its answers announce, downloads, command outcomes, update progress,
// and the transaction queue with re-transmission.
class CardBO : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, NotRegistered = 1, Online = 2, Error = 3, Stopped = 4, Disabled = 5 };
    Q_ENUM(State)

    static constexpr int RequestTimeout = 30000;
    static constexpr int PendingInterval = 120000;
    static constexpr int DefaultHbIntervalSec = 60;

    CardBO(Config &config, Database *database, CardBOTerminal *terminal, QObject *parent = nullptr);
    ~CardBO() override;

    static QString stateToStr(State state);

    State state() const { return mState; }
    QString reason() const { return mReason; }
    QDateTime lastComms() const { return mLastComms; }
    QString blacklistVer() const;

    // The interval of the next tick, as the last tick set it.
    int tickInterval() const { return mTickTimer.interval(); }
    bool isPendingTimerActive() const { return mPendingTimer.isActive(); }
    // The pending timer's period (shorter in tests).
    void setPendingInterval(int msec);
    // Whether it holds transactions, or their outcomes, in memory because the
    // store refused them.
    bool holdsTransactions() const { return !mHeld.isEmpty(); }

    // At an orderly quit: how long what is held waits for the store to take
    // it (a lock that ends within it loses nothing), well within the time a
    // supervisor gives the program to end; and how often it tries meanwhile.
    static constexpr int StoreWaitAtQuitMsec = 5000;
    static constexpr int StoreRetryAtQuitMsec = 200;
    // Tries to store what is held until the store takes it all or msec have
    // passed, blocking; true when nothing is held any longer.
    bool storeHeldWithin(int msec);

    // Transactions waiting to be accepted: the stored pending ones, with those
    // held in memory while the database refuses them.
    int pendingCount() const;

    // Requests (each resolves once its answer was handled, rejects after a failure).
    Deferred<> registerDevice();
    Deferred<> heartbeat();
    Deferred<> updateData();
    Deferred<> updateBlacklist(const QString &version);
    Deferred<> clearProgress();
    Deferred<> transmitTransaction(Transaction::Ptr trans);

    void applyConfig(const QJsonArray &items);

    // Heartbeat body and its parts.
    QJsonObject heartbeatBody() const;
    QJsonObject networkToJson() const;
    QJsonArray statusToJson() const;
    QJsonArray configToJson() const;
    static bool shouldExclude(const QString &key);
    static QString mapType(const QVariant &value);

    bool shouldRetransmit(int status, const QJsonValue &body) const;
    QDateTime nextSendDate(Transaction::Ptr trans) const;

    QUrl createUrl(const QString &path) const;

signals:
    void stateChanged();
    void lastCommsChanged();
    void commandReceived(const QString &id, const QString &command);

public slots:
    void start();
    void stop();
    void sendTransaction(Transaction::Ptr trans);
    void sendCommandResult(const QString &id, const QString &command, bool result,
                           const QString &error = QString());
    Deferred<> sendProgress(const QString &operation, int progress);

    void onTick();
    void processPendingTransactions();

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onParamChanged(const QString &key, const QVariant &value);

private:
    // Returns false when the answer could not be applied: the request then fails.
    using Handler = std::function<bool(int, const QJsonValue &)>;

    void setState(State state, const QString &reason);
    void updateLastComms();
    void initClient();
    void initTimer();

    void processStateInit();
    void processStateNotRegistered();
    void processStateOnline();
    bool checkTerminalRegistered();
    bool checkTerminalReady();
    bool hasLostComms() const;
    int hbIntervalSec() const;

    // Hands the answer of a request to the handler (success) or to the error
    // rule (failure), unless this client is gone.
    Deferred<> request(const Deferred<int, QJsonValue> &reply, const Handler &onSuccess);
    void handleErrorResponse(int status, const QJsonValue &body);
    void handleRegisterResponse(int status, const QJsonValue &body);
    void handleHeartbeatResponse(int status, const QJsonValue &body);
    void handleUpdateDataResponse(int status, const QJsonValue &body);
    bool handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue &body);

    // Blacklist downloads, one at a time.
    void announceBlacklist(const QString &version);
    void finishBlacklist(const QString &version, bool ok, const Deferred<> &result);

    // What the database refused to store: held in memory, kept beside the
    // store where it can be, sent from memory only where it could not be
    // kept (and has no open record in the store: see waitsForStore), and
    // stored as soon as the database takes writes again.
    struct Held
    {
        Transaction::Ptr trans;
        bool stored = false; // its row exists, only its last outcome is not stored
        bool kept = false;   // kept beside the store (see Database::keepClosingRecord)
    };
    Held *findHeld(const QString &uuid);
    void hold(const Transaction::Ptr &trans, bool stored);
    // Stores one held transaction, its outcome too; false when the store refuses.
    bool storeOne(Held &held);
    // Stores the held transactions in order, up to the first that the store refuses.
    void storeHeld();
    // The last attempt for each, whatever the spacing; each transaction that
    // the store still refuses is logged.
    void storeHeldAtClose();
    Transaction::Ptr nextHeldDue(int *dueCount) const;
    // Whether a held transaction waits for the store instead of being sent from memory.
    bool waitsForStore(const Held &held) const;
    // A check found the store writable.
    void onStoreWritable();

    Config &mConfig;
    Database *mDatabase;
    CardBOTerminal *mTerminal;
    State mState = Stopped;
    QString mReason;
    QDateTime mLastComms;
    HttpClient mClient;
    QTimer mTickTimer;
    QTimer mPendingTimer;
    QMutex mSendLock;
    bool mStarted = false;
    bool mClosing = false;

    QList<Held> mHeld;

    QString mBlacklistAnnounced; // the last version a heartbeat answer announced
    // The same, for the download's thread.
    std::shared_ptr<BlacklistDownload::Announced> mBlacklistShared;
    QString mBlacklistVersion; // the version being downloaded
    bool mBlacklistBusy = false;
    QPointer<BlacklistDownload> mBlacklistDownload;
};

} // namespace Backend
