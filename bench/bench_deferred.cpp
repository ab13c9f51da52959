// Costs of the deferred-result library: one settlement on one thread, a
// chain, a join, and delivery to another thread.
#include "Deferred.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace {

void createDoneResolve(benchmark::State &state)
{
    int sum = 0;
    int i = 0;
    for (auto _ : state) {
        Deferred<int> d;
        d.done([&sum](int v) { sum += v; });
        d.resolve(++i);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(createDoneResolve);

void threeStepChain(benchmark::State &state)
{
    int sum = 0;
    auto step = [](int v) {
        Deferred<int> inner;
        inner.resolve(v + 1);
        return inner;
    };
    for (auto _ : state) {
        Deferred<int> source;
        source.thenAlias(step).thenAlias(step).thenAlias(step).done([&sum](int v) { sum += v; });
        source.resolve(1);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(threeStepChain);

void whenOverTen(benchmark::State &state)
{
    int joined = 0;
    for (auto _ : state) {
        QList<Deferred<QString>> inputs;
        for (int k = 0; k < 10; ++k)
            inputs.append(Deferred<QString>());
        Deferred<>::when(inputs).done([&joined]() { ++joined; });
        for (const Deferred<QString> &d : inputs)
            d.resolve(QString());
    }
    benchmark::DoNotOptimize(joined);
}
BENCHMARK(whenOverTen);

// Callbacks registered on the main thread, resolved by a worker thread: each
// resolve posts to the main thread's event loop, which runs the callback.
void crossThreadDelivery(benchmark::State &state)
{
    constexpr int batch = 1000;
    QThread worker;
    QObject context;
    context.moveToThread(&worker);
    worker.start();

    std::atomic<int> delivered{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QList<Deferred<int>> items;
        for (int k = 0; k < batch; ++k) {
            Deferred<int> d;
            d.done([&delivered](int) { delivered.fetch_add(1, std::memory_order_relaxed); });
            items.append(d);
        }
        delivered = 0;
        QMetaObject::invokeMethod(&context, [items]() {
            for (const Deferred<int> &d : items)
                d.resolve(1);
        });
        items.clear();
        while (delivered.load() < batch)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Reported per delivery (creation and registration included).
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count() / batch);
    }

    worker.quit();
    worker.wait();
}
BENCHMARK(crossThreadDelivery)->UseManualTime()->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
