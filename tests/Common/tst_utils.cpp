#include "LogCapture.h"
#include "Utils.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

#include <climits>

namespace {

// Stands in for the card classes whose signals are waited on: one signal with
// an argument, one without.
class CardSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void cardInserted(const QSharedPointer<QString> &card);
    void cardInMouthChanged();
};

} // namespace

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void levelToStr_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("word");
        const QList<QPair<int, QString>> rows = { { INT_MIN, "EMPTY" }, { -1, "EMPTY" }, { 0, "EMPTY" },
                                                  { 9, "EMPTY" },       { 10, "LOW" },    { 24, "LOW" },
                                                  { 25, "OK" },         { 74, "OK" },     { 75, "ALMOST_FULL" },
                                                  { 89, "ALMOST_FULL" }, { 90, "FULL" },  { 100, "FULL" },
                                                  { 150, "FULL" } };
        for (const auto &r : rows)
            QTest::newRow(qPrintable(QString::number(r.first))) << r.first << r.second;
    }

    void levelToStr()
    {
        QFETCH(int, percent);
        QFETCH(QString, word);
        QCOMPARE(Utils::levelToStr(percent), word);
    }

    void strToJson_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("markers");
        QTest::addColumn<QJsonValue>("expected");

        const QJsonValue null(QJsonValue::Null);
        QTest::newRow("empty, no markers") << QString() << QStringList{} << null;
        QTest::newRow("empty text, not null") << QString("") << QStringList{ "NONE" } << null;
        QTest::newRow("text") << "AB123" << QStringList{} << QJsonValue("AB123");
        QTest::newRow("marker") << "NONE" << QStringList{ "NONE" } << null;
        QTest::newRow("second marker") << "UNK" << QStringList{ "NONE", "UNK" } << null;
        QTest::newRow("marker in other case") << "None" << QStringList{ "NONE" } << QJsonValue("None");
        QTest::newRow("marker inside text") << "NONEX" << QStringList{ "NONE" } << QJsonValue("NONEX");
        QTest::newRow("blank") << " " << QStringList{} << QJsonValue(" ");
    }

    void strToJson()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, markers);
        QFETCH(QJsonValue, expected);
        QCOMPARE(Utils::strToJson(text, markers), expected);
    }

    void dateToJson_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QJsonValue>("expected");

        QTest::newRow("null") << QDateTime() << QJsonValue(QJsonValue::Null);
        QTest::newRow("utc") << QDateTime(QDate(2024, 3, 1), QTime(12, 34, 56, 789), Qt::UTC)
                             << QJsonValue("2024-03-01T12:34:56Z");
        QTest::newRow("offset") << QDateTime(QDate(2024, 3, 1), QTime(0, 0, 5), Qt::OffsetFromUTC, 7200)
                                << QJsonValue("2024-03-01T00:00:05+02:00");
    }

    void dateToJson()
    {
        QFETCH(QDateTime, date);
        QFETCH(QJsonValue, expected);
        QCOMPARE(Utils::dateToJson(date), expected);
    }

    // Milliseconds stay inside an int, whatever the seconds.
    void secondsToMsec_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("msec");
        const int most = std::numeric_limits<int>::max();
        const int least = std::numeric_limits<int>::min();
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("a minute") << 60 << 60000;
        QTest::newRow("negative") << -3 << -3000;
        QTest::newRow("largest that fits") << most / 1000 << most / 1000 * 1000;
        QTest::newRow("one more") << most / 1000 + 1 << most;
        QTest::newRow("largest int") << most << most;
        QTest::newRow("smallest int") << least << least;
    }

    void secondsToMsec()
    {
        QFETCH(int, seconds);
        QFETCH(int, msec);
        QCOMPARE(Utils::secondsToMsec(seconds), msec);
    }

    void randomBounds_data()
    {
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");

        QTest::newRow("1..10") << 1 << 10 << 1 << 10;
        QTest::newRow("negative") << -5 << 5 << -5 << 5;
        QTest::newRow("one value") << 7 << 7 << 7 << 7;
        QTest::newRow("min above max") << 9 << 3 << 9 << 9;
        QTest::newRow("near INT_MAX") << INT_MAX - 10 << INT_MAX << INT_MAX - 10 << INT_MAX;
        QTest::newRow("whole int range") << INT_MIN << INT_MAX << INT_MIN << INT_MAX;
    }

    void randomBounds()
    {
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(int, low);
        QFETCH(int, high);
        for (int i = 0; i < 5000; ++i) {
            const int v = Utils::random(min, max);
            QVERIFY2(v >= low && v <= high, qPrintable(QString::number(v)));
        }
    }

    // Values near the middle are by far the most frequent; every value of a
    // short range still comes up.
    void randomCentring()
    {
        QMap<int, int> counts;
        const int draws = 20000;
        double sum = 0;
        for (int i = 0; i < draws; ++i) {
            const int v = Utils::random(1, 10);
            ++counts[v];
            sum += v;
        }
        QCOMPARE(counts.firstKey(), 1);
        QCOMPARE(counts.lastKey(), 10);
        QCOMPARE(counts.size(), 10);
        const int edge = qMax(counts[1], counts[10]);
        QVERIFY2(counts[5] > 10 * edge && counts[6] > 10 * edge,
                 qPrintable(QString("5:%1 6:%2 edge:%3").arg(counts[5]).arg(counts[6]).arg(edge)));
        QVERIFY(qAbs(sum / draws - 5.5) < 0.1);
    }

    // The next emission resolves, a time-out rejects, whichever comes first wins
    // and the other changes nothing.
    void waitSignal_data()
    {
        QTest::addColumn<bool>("withArgument");
        QTest::addColumn<int>("msec");
        QTest::addColumn<int>("emitAfter"); // -1: never
        QTest::addColumn<int>("emissions");
        QTest::addColumn<QString>("outcome");

        for (bool arg : { true, false }) {
            const char *kind = arg ? "argument" : "no argument";
            QTest::addRow("%s: emitted in time", kind) << arg << 3000 << 50 << 1 << "resolved";
            QTest::addRow("%s: emitted twice", kind) << arg << 3000 << 50 << 2 << "resolved";
            QTest::addRow("%s: already emitted at the call", kind) << arg << 3000 << 0 << 1 << "resolved";
            QTest::addRow("%s: time-out, then emitted", kind) << arg << 50 << 400 << 1 << "rejected";
            QTest::addRow("%s: time-out, never emitted", kind) << arg << 50 << -1 << 0 << "rejected";
            QTest::addRow("%s: no time limit", kind) << arg << 0 << 300 << 1 << "resolved";
            QTest::addRow("%s: negative time limit", kind) << arg << -5 << 300 << 1 << "resolved";
        }
    }

    void waitSignal()
    {
        QFETCH(bool, withArgument);
        QFETCH(int, msec);
        QFETCH(int, emitAfter);
        QFETCH(int, emissions);
        QFETCH(QString, outcome);

        LogCapture log;
        CardSource source;
        auto emitNow = [&] {
            for (int i = 0; i < emissions; ++i) {
                if (withArgument)
                    emit source.cardInserted(QSharedPointer<QString>::create("card"));
                else
                    emit source.cardInMouthChanged();
            }
        };
        int emitted = 0;
        if (emitAfter == 0)
            emitNow(); // before the wait: must not count
        Deferred<> wait = withArgument ? Utils::waitSignal(&source, &CardSource::cardInserted, msec)
                                       : Utils::waitSignal(&source, &CardSource::cardInMouthChanged, msec);
        int done = 0;
        int failed = 0;
        wait.done([&] { ++done; }).fail([&] { ++failed; });
        if (emitAfter == 0) {
            QCOMPARE(done + failed, 0);
            emitAfter = 50;
        }
        if (emitAfter > 0)
            QTimer::singleShot(emitAfter, &source, [&] {
                emitNow();
                ++emitted;
            });

        QTRY_COMPARE_WITH_TIMEOUT(done + failed, 1, 10000);
        if (emitAfter > 0)
            QTRY_COMPARE_WITH_TIMEOUT(emitted, 1, 10000);
        // The wait's timer is gone once it is settled: nothing can follow.
        QTRY_VERIFY_WITH_TIMEOUT(source.findChildren<QTimer *>().isEmpty(), 10000);
        emitNow();
        QCOMPARE(done, outcome == "resolved" ? 1 : 0);
        QCOMPARE(failed, outcome == "rejected" ? 1 : 0);
        QCOMPARE(log.texts(QtWarningMsg) + log.texts(QtCriticalMsg), QStringList());
    }

    // Without a time limit no timer runs; a sender destroyed first leaves the wait pending.
    void waitSignalSenderGone()
    {
        auto *source = new CardSource;
        Deferred<> wait = Utils::waitSignal(source, &CardSource::cardInMouthChanged, 0);
        const QList<QTimer *> timers = source->findChildren<QTimer *>();
        QCOMPARE(timers.size(), 1);
        QVERIFY(!timers.first()->isActive());
        bool settled = false;
        wait.done([&] { settled = true; }).fail([&] { settled = true; });
        delete source;
        QCoreApplication::processEvents();
        QVERIFY(!settled);

        source = new CardSource;
        Deferred<> timed = Utils::waitSignal(source, &CardSource::cardInserted, 20);
        timed.done([&] { settled = true; }).fail([&] { settled = true; });
        QPointer<QTimer> timer = source->findChildren<QTimer *>().value(0);
        QVERIFY(timer && timer->isActive());
        delete source;
        QVERIFY(timer.isNull());
        QCoreApplication::processEvents();
        QVERIFY(!settled);
    }
};

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
