// Costs of the deferred-result library: one settlement on one thread, a
// chain, a join, and delivery to another thread.
#include "BenchRun.h"
#include "Deferred.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

// Counting allocator: every heap allocation of the process (operator new,
// Qt's containers and the C library all end in malloc) is counted for the
// thread that makes it, and handed on to the C library's own allocator. Not
// in a build with AddressSanitizer, whose allocator serves the process: the C
// library's free would be handed its blocks. There no count is reported.
#if defined(__SANITIZE_ADDRESS__)
#define VT_COUNT_ALLOCATIONS 0
#else
#define VT_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local std::size_t t_allocations = 0;
} // namespace

#if VT_COUNT_ALLOCATIONS
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}

extern "C" {
void *malloc(std::size_t size)
{
    ++t_allocations;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    ++t_allocations;
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    ++t_allocations;
    return __libc_realloc(pointer, size);
}

void free(void *pointer)
{
    __libc_free(pointer);
}
}
#endif

namespace {

// Reports the heap allocations per iteration of the benchmark thread.
class AllocationCount
{
public:
    explicit AllocationCount(benchmark::State &state) : m_state(state), m_start(t_allocations) {}
    ~AllocationCount()
    {
        if (!VT_COUNT_ALLOCATIONS)
            return;
        m_state.counters["allocs"] =
            benchmark::Counter(double(t_allocations - m_start), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &m_state;
    std::size_t m_start;
};

void createDoneResolve(benchmark::State &state)
{
    int sum = 0;
    int i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        Deferred<int> d;
        d.done([&sum](int v) { sum += v; });
        d.resolve(++i);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(createDoneResolve);

// The floor the first case is measured against: calling a stored callback
// under a lock, without any deferred.
void functionUnderMutex(benchmark::State &state)
{
    std::mutex mutex;
    int sum = 0;
    int i = 0;
    for (auto _ : state) {
        std::function<void(int)> callback = [&sum](int v) { sum += v; };
        std::lock_guard<std::mutex> lock(mutex);
        callback(++i);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(functionUnderMutex);

void threeStepChain(benchmark::State &state)
{
    int sum = 0;
    auto step = [](int v) {
        Deferred<int> inner;
        inner.resolve(v + 1);
        return inner;
    };
    AllocationCount count(state);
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
    AllocationCount count(state);
    for (auto _ : state) {
        std::vector<Deferred<QString>> inputs;
        inputs.reserve(10);
        for (int k = 0; k < 10; ++k)
            inputs.emplace_back();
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
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    return benchrun::runCases();
}
