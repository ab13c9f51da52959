// The entry lane's own time per passage, with every peer of the lane on
// loopback in this process and answering at once (broker, card machine,
// barrier controller, cameras, service bus, weighing server):
// - loop rise to card presented: the truck arrives with the button already
//   pressed; capture, join with the prepared card, reports, zone check, card
//   written and issued, until the eject command reaches the card machine;
// - barrier closed to transaction stored: the boom reaches its closed
//   position, until the issuance transaction is handed to the back-office
//   client. Split into the barrier's status poll (boom closed until the
//   terminal's barrier reports it) and the engine (report until handed over).
// Each is a median over the passages run (one passage per iteration). The
// barrier poll runs every 20 ms here (1000 ms in service, where it alone puts
// about 500 ms into the second figure); the boom's travel (20 ms) lies outside
// both spans. The simulators run in this process: their own work (the card
// machine's MQTT client logs every message too) counts in the first figure.

#include "BenchRun.h"
#include "IssueEngine.h"
#include "LaneFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

// Log lines are formatted (as in service) and dropped; with VT_BENCH_LOG set
// they go to stderr with the milliseconds since the start, to see where a
// passage spends its time.
QElapsedTimer logClock;
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
void stamped(QtMsgType, const QMessageLogContext &, const QString &text)
{
    fprintf(stderr, "%9.3f %s\n", logClock.nsecsElapsed() / 1e6, qPrintable(text));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_EntryPassage(benchmark::State &state)
{
    logClock.start();
    qInstallMessageHandler(qEnvironmentVariableIsSet("VT_BENCH_LOG") ? stamped : quiet);
    LaneFixture lane(LaneFixture::Entry, LaneFixture::Options{{QStringLiteral("alpr1")}, false, {}});
    lane.broker.setTcpNoDelay(true);
    IssueEngine engine(&lane.host);
    lane.attach(engine, 0, 0);
    if (!lane.start()) {
        state.SkipWithError("lane did not start");
        return;
    }
    lane.machine->setCartridge(1000, 1000);
    engine.start();

    QElapsedTimer clock;
    clock.start();
    qint64 presentedAt = -1;
    qint64 closedAt = -1;
    qint64 reportedAt = -1;
    qint64 storedAt = -1;
    QObject::connect(lane.machine.get(), &CardMachineSimulator::requestReceived, lane.machine.get(),
                     [&](const CardMachineSimulator::Request &r) {
                         if (r.method == QLatin1String("/eject"))
                             presentedAt = clock.nsecsElapsed();
                     });
    QObject::connect(&lane.barrierSim, &BarrierSimulator::boomChanged, &lane.barrierSim,
                     [&](BarrierSimulator::Boom boom) {
                         if (boom == BarrierSimulator::Closed)
                             closedAt = clock.nsecsElapsed();
                     });
    QObject::connect(lane.barrier.get(), &manager::Barrier::barrierClosed, lane.barrier.get(),
                     [&] { reportedAt = clock.nsecsElapsed(); });
    QObject::connect(&lane.host, &LaneHost::transactionSent, &lane.host,
                     [&](const Backend::Transaction::Ptr &) { storedAt = clock.nsecsElapsed(); });

    std::vector<double> present, close, poll, engineClose;
    const auto idleWithCard = [&] {
        return LaneFixture::waitFor(
                [&] {
                    return lane.session->state() == Session::Idle && !engine.preparationInProgress()
                           && lane.machine->cardPlace() == CardMachineSimulator::Place::RfPosition
                           && lane.session->uuid().size() == 36 && !lane.session->cardId().isEmpty();
                },
                LaneFixture::Timeout);
    };
    if (!idleWithCard()) {
        state.SkipWithError("no card prepared");
        return;
    }
    QElapsedTimer whole;
    whole.start();
    for (auto _ : state) {
        const qint64 begin = whole.elapsed();
        const QString uuid = lane.session->uuid();
        presentedAt = closedAt = reportedAt = storedAt = -1;
        lane.pressButton();
        const qint64 rise = clock.nsecsElapsed();
        lane.loopOn();
        if (!LaneFixture::waitFor([&] { return presentedAt >= 0; }, LaneFixture::Timeout)) {
            state.SkipWithError("card not presented");
            return;
        }
        present.push_back((presentedAt - rise) / 1e6);
        if (!lane.takeCard()) {
            state.SkipWithError("card not taken");
            return;
        }
        lane.loopOff();
        const int sent = lane.transactions().size();
        if (!lane.driveThroughBarrier() || !lane.waitTransactions(sent + 1)) {
            state.SkipWithError("passage not closed");
            return;
        }
        close.push_back((storedAt - closedAt) / 1e6);
        poll.push_back((reportedAt - closedAt) / 1e6);
        engineClose.push_back((storedAt - reportedAt) / 1e6);
        state.SetIterationTime((presentedAt - rise) / 1e9);
        if (!LaneFixture::waitFor([&] { return lane.session->uuid() != uuid; }, LaneFixture::Timeout) || !idleWithCard()) {
            state.SkipWithError("lane not idle again");
            return;
        }
        if (qEnvironmentVariableIsSet("VT_BENCH_TRACE"))
            fprintf(stderr, "passage %lld ms\n", whole.elapsed() - begin);
    }
    state.counters["loop_to_presented_median_ms"] = median(present);
    state.counters["closed_to_stored_median_ms"] = median(close);
    state.counters["  barrier_poll_median_ms"] = median(poll);
    state.counters["  engine_close_median_ms"] = median(engineClose);
    engine.stop();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // VT_BENCH_PASSAGES sets the number of passages (100 by default).
    const int passages = qEnvironmentVariableIsSet("VT_BENCH_PASSAGES") ? qEnvironmentVariableIntValue("VT_BENCH_PASSAGES") : 100;
    benchmark::RegisterBenchmark("BM_EntryPassage", BM_EntryPassage)
            ->Iterations(qMax(1, passages))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    return benchrun::runCases();
}
