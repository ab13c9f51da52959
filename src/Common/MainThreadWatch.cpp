/*
 * Measures how late a short timer fires and logs the delays. The constructor sets the clock
 * baselines and starts both timers; tick() turns each late interval into a Gap and keeps the
 * longest of the period and of the run, endPeriod() logs and resets the first, and finish() logs
 * both. The object must be created and run on the watched thread, because the CPU clock it reads
 * is that of the calling thread.
 */
#include "MainThreadWatch.h"

#include "Logger.h"

#include <QDebug>

#include <time.h>

namespace manager {

namespace {

const char *const Tag = "[MainThread] ";

qint64 nanoseconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

std::unique_ptr<MainThreadWatch> MainThreadWatch::fromEnvironment()
{
    const QByteArray value = qgetenv(EnvironmentVariable);
    if (value.isEmpty() || value == "0")
        return nullptr;
    return std::make_unique<MainThreadWatch>();
}

MainThreadWatch::MainThreadWatch(QObject *parent)
    : QObject(parent)
{
    // Qt's default coarse timer may be off by some 5 %, which would show up as lateness.
    m_ticker.setTimerType(Qt::PreciseTimer);
    m_ticker.setInterval(TickMs);
    connect(&m_ticker, &QTimer::timeout, this, &MainThreadWatch::tick);
    m_period.setInterval(PeriodMs);
    connect(&m_period, &QTimer::timeout, this, &MainThreadWatch::endPeriod);
    m_startNs = m_periodStartNs = m_lastTickNs = nanoseconds(CLOCK_MONOTONIC);
    m_lastCpuNs = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    m_ticker.start();
    m_period.start();
    qInfo().noquote().nospace() << Tag << "Watching the event loop: a tick every " << TickMs << " ms, gaps of "
                                << ReportMs << " ms or more logged, the longest every " << PeriodMs / 1000 << " s";
}

QString MainThreadWatch::describe(const Gap &gap)
{
    if (gap.ms <= 0)
        return QStringLiteral("0 ms");
    const double logStart = Logger::instance()->getStartTime();
    return QStringLiteral("%1 ms at %2 s (monotonic %3 s), main thread ran %4 ms: %5")
        .arg(gap.ms)
        .arg((double(gap.monotonicMs) - logStart) / 1000.0, 0, 'f', 3)
        .arg(double(gap.monotonicMs) / 1000.0, 0, 'f', 3)
        .arg(gap.ranMs)
        .arg(gap.running() ? QStringLiteral("running") : QStringLiteral("waiting"));
}

void MainThreadWatch::tick()
{
    const qint64 now = nanoseconds(CLOCK_MONOTONIC);
    const qint64 cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    // A tick 150 ms after the one before is 130 ms late, enough to be logged, and its gap began 20
    // ms after that earlier tick. With 70 ms of CPU time it counts as running, since 70 * 2 >=
    // 130.
    const qint64 lateNs = now - m_lastTickNs - qint64(TickMs) * 1000000;
    if (lateNs > 0) {
        Gap gap;
        gap.ms = lateNs / 1000000;
        gap.ranMs = (cpu - m_lastCpuNs) / 1000000;
        gap.monotonicMs = (m_lastTickNs / 1000000) + TickMs;
        if (gap.ms > m_periodLongest.ms)
            m_periodLongest = gap;
        if (gap.ms > m_longest.ms)
            m_longest = gap;
        if (gap.ms >= ReportMs)
            qInfo().noquote().nospace() << Tag << "Gap " << describe(gap);
    }
    // The next interval counts from this actual tick, so a delay is not charged twice.
    m_lastTickNs = now;
    m_lastCpuNs = cpu;
}

void MainThreadWatch::endPeriod()
{
    const qint64 now = nanoseconds(CLOCK_MONOTONIC);
    qInfo().noquote().nospace() << Tag << "Longest gap of the last " << (now - m_periodStartNs) / 1000000000
                                << " s: " << describe(m_periodLongest);
    m_periodLongest = Gap();
    m_periodStartNs = now;
}

void MainThreadWatch::finish()
{
    // The ticker doubles as the "not finished yet" flag: a second call logs nothing.
    if (!m_ticker.isActive())
        return;
    m_ticker.stop();
    m_period.stop();
    endPeriod();
    qInfo().noquote().nospace() << Tag << "Longest gap since the start ("
                                << (nanoseconds(CLOCK_MONOTONIC) - m_startNs) / 1000000000
                                << " s): " << describe(m_longest);
}

} // namespace manager
