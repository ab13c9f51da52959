#include "Logger.h"
#include "MainThreadWatch.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <time.h>

using manager::MainThreadWatch;

namespace {

QStringList messages;

void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages << text;
}

qint64 threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Keeps the main thread from its event loop for at least `ms`, busy or asleep.
// Returns how long it was away (wall time) and its CPU time meanwhile.
QPair<qint64, qint64> block(int ms, bool busy)
{
    QElapsedTimer wall;
    wall.start();
    const qint64 cpu = threadCpuMs();
    if (busy) {
        while (wall.elapsed() < ms) {
        }
    } else {
        QThread::msleep(ms);
    }
    return {wall.elapsed(), threadCpuMs() - cpu};
}

// The gap lines logged so far: (ms, ran ms, running).
struct Logged
{
    qint64 ms;
    qint64 ranMs;
    QString verdict;
};

QList<Logged> gapLines()
{
    static const QRegularExpression line(
        QStringLiteral("^\\[MainThread\\] Gap (\\d+) ms at -?[\\d.]+ s \\(monotonic [\\d.]+ s\\), main thread ran "
                       "(\\d+) ms: (running|waiting)$"));
    QList<Logged> found;
    for (const QString &text : messages) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            found << Logged{m.captured(1).toLongLong(), m.captured(2).toLongLong(), m.captured(3)};
    }
    return found;
}

} // namespace

class TestMainThreadWatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The program's logger exists before the watch (the watch reads its
        // start time); the messages come here instead of to its sinks.
        manager::Logger::instance();
        qInstallMessageHandler(capture);
    }

    void init()
    {
        messages.clear();
        qunsetenv(MainThreadWatch::EnvironmentVariable);
    }

    void cleanupTestCase() { qunsetenv(MainThreadWatch::EnvironmentVariable); }

    // A block of the main thread is reported once, at about its length, and
    // as running when the thread worked through it, waiting when it slept.
    void blockReported_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("busy") << true;
        QTest::newRow("asleep") << false;
    }

    void blockReported()
    {
        QFETCH(bool, busy);
        qputenv(MainThreadWatch::EnvironmentVariable, "1");
        const std::unique_ptr<MainThreadWatch> watch = MainThreadWatch::fromEnvironment();
        QVERIFY(watch);
        // The watch ticks before and after the block.
        QTest::qWait(3 * MainThreadWatch::TickMs);
        QElapsedTimer sinceBlock;
        sinceBlock.start();
        const QPair<qint64, qint64> away = block(300, busy);
        QTRY_VERIFY(!gapLines().isEmpty());
        const qint64 seen = sinceBlock.elapsed();
        QTest::qWait(3 * MainThreadWatch::TickMs);

        QList<Logged> gaps = gapLines();
        std::sort(gaps.begin(), gaps.end(), [](const Logged &a, const Logged &b) { return a.ms > b.ms; });
        const Logged gap = gaps.first();
        // The lateness of the tick that the block held back: the block's
        // length, less up to one tick (it may have begun just after one), and
        // no more than the time until the line was there to see, and up to a
        // tick (one may have been due when it began).
        QVERIFY2(gap.ms >= away.first - MainThreadWatch::TickMs - 5 && gap.ms <= seen + MainThreadWatch::TickMs,
                 qPrintable(QStringLiteral("gap %1 ms for a block of %2 ms, seen after %3 ms")
                                .arg(gap.ms)
                                .arg(away.first)
                                .arg(seen)));
        QVERIFY2(gap.ms >= 275, qPrintable(QString::number(gap.ms)));
        // Its CPU time counts from the tick before the block to the late
        // one: the block's, and no more than the rest of that span's wall
        // time (a crowded machine may leave the thread working around the
        // block for a while). Each figure is cut to whole milliseconds.
        const qint64 around = std::max<qint64>(0, gap.ms + MainThreadWatch::TickMs - away.first);
        QVERIFY2(gap.ranMs >= away.second - 3 && gap.ranMs <= away.second + around + 3,
                 qPrintable(QStringLiteral("ran %1 ms, the block %2 ms of %3 ms, the gap %4 ms")
                                .arg(gap.ranMs)
                                .arg(away.second)
                                .arg(away.first)
                                .arg(gap.ms)));
        // Running when the thread had the processor for half of it or more,
        // as a busy block has on any machine but a crowded one (there the
        // spin gets its share only, and the gap is the machine's as much).
        // (Near the half, the few milliseconds of the ticks' own work decide.)
        const bool ran = away.second * 2 >= gap.ms;
        QVERIFY(!busy ? !ran : true);
        if (qAbs(away.second * 2 - gap.ms) > 50)
            QCOMPARE(gap.verdict, ran ? QStringLiteral("running") : QStringLiteral("waiting"));

        QCOMPARE(watch->longestSinceStart().ms, gap.ms);
        QCOMPARE(watch->longestSinceStart().running(), gap.verdict == QLatin1String("running"));

        // At the quit: the last part of a minute and the whole run, with the block.
        watch->finish();
        const QString last = messages.last();
        QVERIFY2(last.startsWith(QStringLiteral("[MainThread] Longest gap since the start (")), qPrintable(last));
        QVERIFY2(last.contains(QStringLiteral("): %1 ms at ").arg(gap.ms)), qPrintable(last));
        QVERIFY2(messages.at(messages.size() - 2).startsWith(QStringLiteral("[MainThread] Longest gap of the last ")),
                 qPrintable(messages.at(messages.size() - 2)));
    }

    // Off, as it is by default: no watch, no timer, not a line, whatever blocks.
    void offByDefault_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("set");
        QTest::newRow("unset") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray("") << true;
        QTest::newRow("zero") << QByteArray("0") << true;
    }

    void offByDefault()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, set);
        if (set)
            qputenv(MainThreadWatch::EnvironmentVariable, value);
        const std::unique_ptr<MainThreadWatch> watch = MainThreadWatch::fromEnvironment();
        QVERIFY(!watch);
        QTest::qWait(3 * MainThreadWatch::TickMs);
        block(300, true);
        QTest::qWait(3 * MainThreadWatch::TickMs);
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestMainThreadWatch)
#include "tst_mainthreadwatch.moc"
