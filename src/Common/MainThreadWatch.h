#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

namespace manager {

// Measures how long the thread it lives in (the main thread) stays away from
// its event loop: a short timer is due every TickMs, and each tick that comes
// late is a gap of that lateness. The main thread's CPU time over the gap
// tells whether it was running (busy with work of its own) or waiting (off the
// processor: a blocking call, or a machine too loaded to schedule it).
//
// It logs, under the tag "[MainThread]":
//   - each gap of ReportMs or more as it ends: "Gap <ms> ms at <s> s ...";
//   - every minute, and for the last part of a minute at finish(), the
//     longest gap of that time: "Longest gap of the last <s> s: <ms> ms at ...";
//   - at finish(), the longest gap since the start: "Longest gap since the start ...".
// "at <s> s" is the moment the gap began on the log's own time stamps, and
// "monotonic <s> s" the same moment on the system's monotonic clock.
//
// Off unless the environment variable EnvironmentVariable is set (to anything
// but "0"); then nothing is created and nothing runs.
class MainThreadWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *EnvironmentVariable = "VT_MAIN_THREAD_WATCH";
    static constexpr int TickMs = 20;
    static constexpr int ReportMs = 100;
    static constexpr int PeriodMs = 60000;

    struct Gap
    {
        qint64 ms = 0;          // the lateness of the tick
        qint64 ranMs = 0;       // the main thread's CPU time from the tick before
        qint64 monotonicMs = 0; // when the gap began, on the monotonic clock
        bool running() const { return ranMs * 2 >= ms; }
    };

    // The watch when the environment asks for it, else none.
    static std::unique_ptr<MainThreadWatch> fromEnvironment();

    explicit MainThreadWatch(QObject *parent = nullptr);

    Gap longestSinceStart() const { return m_longest; }
    // Logs the last part of a minute and the longest gap since the start, and stops.
    void finish();

    // One line of the log's form, for a gap.
    static QString describe(const Gap &gap);

private:
    void tick();
    void endPeriod();

    QTimer m_ticker;
    QTimer m_period;
    qint64 m_lastTickNs = 0;
    qint64 m_lastCpuNs = 0;
    qint64 m_periodStartNs = 0;
    qint64 m_startNs = 0;
    Gap m_periodLongest;
    Gap m_longest;
};

} // namespace manager
