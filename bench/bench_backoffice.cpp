// Card back-office link at scale:
//  - the database work of one send (pick the next due transaction, store its
//    outcome) with a backlog of 1,000 to 100,000 pending transactions: it
//    must not grow with the backlog; beside it the same with the full due
//    list read for every send, as a drain that lists the backlog would do;
//  - a whole drain of 100,000 pending transactions by the client against the
//    back-office simulator over HTTPS with a client certificate, with the
//    database in memory-backed storage (/dev/shm when present) so that the
//    figure is the client's own work: on a disk every send adds one
//    synchronised write, the wall time of BM_NextDueAndUpdate;
//  - a blacklist answer of 1,000,000 added uids applied by the client;
//  - the main thread's longest stall while a heartbeat answer announces a
//    blacklist of 1,000,000 uids and the client downloads and applies it,
//    with the database on disk and the back-office simulator in a thread of
//    its own (its work is not the client's): the longest gap between two
//    ticks of a 5 ms main-thread timer, from the heartbeat answer until the
//    version is stored; beside it the same timer on an idle event loop.
// Log lines are dropped while measuring.

#include "BenchRun.h"
#include "BackOfficeSimulator.h"
#include "CardBO.h"
#include "CardBOTerminal.h"
#include "Config.h"
#include "Database.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

using Backend::CardBO;
using Backend::Database;
using Backend::Transaction;

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

class BenchTerminal : public Backend::CardBOTerminal
{
public:
    QString serialNum() const override { return QStringLiteral("DEV"); }
    QString customsId() const override { return QStringLiteral("1"); }
    QString locationId() const override { return QStringLiteral("2"); }
    QString type() const override { return QString(); }
    QString cardLevel() const override { return QStringLiteral("OK"); }
    qint64 uptime() const override { return 0; }
    QString softwareVersion() const override { return QString(); }
    void triggerUpdate(const QString &, const QString &, const QString &) override {}
    NetworkInfo network() const override { return {}; }
    DeviceStatus deviceStatus() const override { return {}; }
    QList<CameraStatus> cameras() const override { return {}; }
};

// Fills the Transactions table of the file with that many pending rows, due
// one second apart in the past, in one database transaction.
void fillBacklog(const QString &file, int count)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fill");
        db.setDatabaseName(file);
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare("INSERT INTO Transactions VALUES ('SCAN', ?, '2026-01-01T00:00:00', 'DEV', 'CARD', ?, '', NULL, ?, "
                  "'PENDING', 0, 0, NULL)");
        const QDateTime start = QDateTime::currentDateTime().addSecs(-count - 10);
        for (int i = 0; i < count; ++i) {
            const QString uuid = QStringLiteral("bl-%1").arg(i, 7, 10, QChar('0'));
            q.bindValue(0, uuid);
            q.bindValue(1, uuid);
            q.bindValue(2, start.addSecs(i).toString(Qt::ISODate));
            q.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase("fill");
}

// A private folder in memory-backed storage when the machine has one.
class MemoryFolder
{
public:
    MemoryFolder()
        : m_dir(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/vt-bench-XXXXXX") : QDir::tempPath() + "/vt-bench-XXXXXX")
    {
    }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

template<class Folder>
struct StoreIn
{
    Folder folder;
    std::unique_ptr<Config> config;
    std::unique_ptr<Database> db;

    explicit StoreIn(int backlog)
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("settings"));
        config = std::make_unique<Config>(folder.filePath("gui.conf"), QMap<QString, QVariant>{});
        db = std::make_unique<Database>(*config, folder.filePath("terminal.db"));
        fillBacklog(folder.filePath("terminal.db"), backlog);
    }
};

using Store = StoreIn<TempFolder>;

// Points the store's client at the simulator, with the client certificate.
template<class S>
void useBackOffice(S &store, const TlsFixture &tls, const QUrl &url)
{
    store.config->set("card-bo/url", url.toString());
    store.config->set("card-bo/rootCA", tls.caCertPath());
    store.config->set("card-bo/pubCert", tls.clientCertPath());
    store.config->set("card-bo/privKey", tls.clientKeyPath());
    store.db->setParam("apiKey", "bench");
}

// The longest gap between two ticks of a 5 ms timer of the calling thread.
class GapMeter
{
public:
    GapMeter()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this]() { tick(); });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_ticker.start(5);
    }
    // Up to now, the gap since the last tick included.
    qint64 longest()
    {
        tick();
        return m_longest;
    }
    qint64 elapsed() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }

private:
    void tick()
    {
        if (!m_clock.isValid())
            return;
        const qint64 now = m_clock.elapsed();
        m_longest = qMax(m_longest, now - m_last);
        m_last = now;
    }

    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

void markOk(const Transaction::Ptr &trans)
{
    Transaction::SendDetails &d = trans->sendDetails();
    d.status = QStringLiteral("OK");
    d.sendDate = QDateTime::currentDateTime();
    d.sendSchedDate = QDateTime();
    d.attempts += 1;
    d.respStatus = 201;
}

void BM_NextDueAndUpdate(benchmark::State &state)
{
    Store store(int(state.range(0)));
    for (auto _ : state) {
        int due = 0;
        const Transaction::Ptr next = store.db->transNextDue(&due);
        if (!next) {
            state.SkipWithError("backlog used up");
            break;
        }
        markOk(next);
        store.db->transUpdate(next);
        benchmark::DoNotOptimize(due);
    }
    state.counters["backlog"] = double(state.range(0));
}
BENCHMARK(BM_NextDueAndUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_FullDueListAndUpdate(benchmark::State &state)
{
    Store store(int(state.range(0)));
    for (auto _ : state) {
        const QList<Transaction::Ptr> due = store.db->transDueForSend();
        if (due.isEmpty()) {
            state.SkipWithError("backlog used up");
            break;
        }
        markOk(due.last());
        store.db->transUpdate(due.last());
    }
    state.counters["backlog"] = double(state.range(0));
}
BENCHMARK(BM_FullDueListAndUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(20);

// The whole drain through the client and HTTPS, once.
void BM_DrainBacklog(benchmark::State &state)
{
    const int backlog = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        StoreIn<MemoryFolder> store(backlog);
        TlsFixture tls;
        tls.create();
        BackOfficeSimulator sim;
        sim.setTls(tls.serverConfiguration(true));
        sim.setApiKey("bench");
        sim.listen();
        useBackOffice(store, tls, sim.url());
        BenchTerminal terminal;
        CardBO bo(*store.config, store.db.get(), &terminal);
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (sim.transactions().size() >= backlog)
                loop.quit();
        });
        poll.start(10);
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        bo.processPendingTransactions();
        loop.exec();
        state.counters["sends_per_s"] = backlog * 1000.0 / double(qMax<qint64>(1, timer.elapsed()));

        state.PauseTiming();
        if (store.db->transCount("OK") != backlog)
            state.SkipWithError("not every transaction was accepted");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrainBacklog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A blacklist answer of a million added uids, applied by the client.
void BM_BlacklistMillion(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Store store(0);
        BackOfficeSimulator sim;
        QJsonArray added;
        for (int i = 0; i < count; ++i)
            added.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
        sim.setBlacklist("v1", added, QJsonArray{ "040000000000ff" });
        added = QJsonArray();
        sim.setApiKey("bench");
        sim.listen();
        store.config->set("card-bo/url", sim.url().toString());
        store.db->setParam("apiKey", "bench");
        BenchTerminal terminal;
        CardBO bo(*store.config, store.db.get(), &terminal);
        QEventLoop loop;
        bool ok = false;
        state.ResumeTiming();

        bo.updateBlacklist("v1").done([&]() { ok = true; loop.quit(); }).fail([&]() { loop.quit(); });
        loop.exec();

        state.PauseTiming();
        if (!ok || store.db->blacklistCount() != count - 1)
            state.SkipWithError("blacklist not applied");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BlacklistMillion)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The longest stall of the main thread while a new blacklist of a million
// uids is announced, downloaded and applied.
void BM_BlacklistStall(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Store store(0);
        TlsFixture tls;
        tls.create();
        QThread simThread;
        auto *sim = new BackOfficeSimulator;
        QJsonArray added;
        for (int i = 0; i < count; ++i)
            added.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
        sim->setBlacklist("v1", added, QJsonArray{ "040000000000ff" });
        added = QJsonArray();
        sim->setTls(tls.serverConfiguration(true));
        sim->setApiKey("bench");
        sim->moveToThread(&simThread);
        QObject::connect(&simThread, &QThread::finished, sim, &QObject::deleteLater);
        simThread.start();
        QUrl url;
        QMetaObject::invokeMethod(
            sim, [&]() { sim->listen(); url = sim->url(); }, Qt::BlockingQueuedConnection);
        useBackOffice(store, tls, url);
        BenchTerminal terminal;
        CardBO bo(*store.config, store.db.get(), &terminal);

        QEventLoop loop;
        GapMeter meter;
        QObject::connect(store.db.get(), &Database::paramChanged, &loop, [&](const QString &key) {
            if (key == QLatin1String("blacklistVer"))
                loop.quit();
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Measured from the heartbeat answer on.
        bo.heartbeat().done([&]() { meter.start(); });
        limit.start(600000);
        state.ResumeTiming();

        loop.exec();

        state.PauseTiming();
        // The gap up to the moment the version was stored counts too.
        state.counters["longest_stall_ms"] = double(meter.longest());
        state.counters["total_s"] = meter.elapsed() / 1000.0;
        if (bo.blacklistVer() != QLatin1String("v1") || store.db->blacklistCount() != count - 1)
            state.SkipWithError("blacklist not applied");
        simThread.quit();
        simThread.wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BlacklistStall)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same timer with nothing else to do, for 5 s: the machine's own share
// of the figure above (a loaded machine delays a ready thread too).
void BM_IdleTimerGap(benchmark::State &state)
{
    for (auto _ : state) {
        QEventLoop loop;
        GapMeter meter;
        meter.start();
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        state.counters["longest_stall_ms"] = double(meter.longest());
    }
}
BENCHMARK(BM_IdleTimerGap)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The database part alone: the same million uids in one database transaction.
void BM_BlacklistApplyOnly(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Store store(0);
        QJsonArray added;
        for (int i = 0; i < count; ++i)
            added.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
        state.ResumeTiming();
        const bool ok = store.db->blacklistUpdate(added, QJsonArray());
        state.PauseTiming();
        if (!ok || store.db->blacklistCount() != count)
            state.SkipWithError("blacklist not applied");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BlacklistApplyOnly)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    // As on the terminal at its usual log level: debug lines are filtered out.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    return benchrun::runCases();
}
