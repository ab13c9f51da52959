/*
 * Exercises a card counter that keeps its total in a settings file and derives a fill percentage,
 * a level name and a full flag from a configured capacity. Most cases build a Fixture first, which
 * points the static settings path at a temporary folder, and then create boxes from its Config.
 * They drive the box through incrCount, resetCount or a capacity change and compare its getters,
 * its stored value and the order of its change signals. The last case leaves the path unset to
 * check the default location instead.
 */
#include "Config.h"
#include "StorageBox.h"
#include "TempFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// The keys are repeated here as literals, so a renamed key in the box breaks these tests instead
// of silently losing counts that are already stored.
const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
const QString CountKey = QStringLiteral("storageBox/count");
} // namespace

// Qt Test runs the private slots as cases in declaration order; a slot ending in _data supplies
// the rows for the slot of the same name.
class tst_StorageBox : public QObject
{
    Q_OBJECT

private:
    // A configuration of its own and a private count store for each case.
    struct Fixture
    {
        // An invalid QVariant leaves the capacity key out of the defaults altogether, which is how
        // the "capacity missing" row is produced. The folder member is already constructed when
        // this body asks it for paths.
        explicit Fixture(const QVariant &capacity = 250)
        {
            QMap<QString, QVariant> defaults;
            if (capacity.isValid())
                defaults.insert(CapacityKey, capacity);
            config = std::make_unique<Config>(folder.filePath(QStringLiteral("gui.conf")), defaults);
            // Must happen before makeBox(), because the box reads its stored count when it is
            // created.
            StorageBox::setSettingsFile(storePath());
        }
        // The path is static and would outlive the fixture, so it is cleared here;
        // defaultStoreFollowsApplicationNames depends on no path being set.
        ~Fixture() { StorageBox::setSettingsFile(QString()); }

        QString storePath() const { return folder.filePath(QStringLiteral("box.ini")); }
        // Opens the file afresh through QSettings, which shares pending changes between objects on
        // the same file within a process, so the box need not be destroyed first. A key that was
        // never written gives an invalid QVariant.
        QVariant stored() const { return QSettings(storePath(), QSettings::IniFormat).value(CountKey); }
        void store(const QVariant &value) const
        {
            QSettings settings(storePath(), QSettings::IniFormat);
            settings.setValue(CountKey, value);
        }
        // The box works on the fixture's Config, so it has to be destroyed before the fixture.
        // Declaring it after fx in a test gives that order.
        std::unique_ptr<StorageBox> makeBox() const { return std::make_unique<StorageBox>(*config); }

        // Declared before config so that it is destroyed after it, and the configuration file's
        // folder still exists while Config is torn down.
        TempFolder folder;
        std::unique_ptr<Config> config;
    };

    // Records the box's change signals in the order they come.
    static QStringList *recordSignals(StorageBox *box, QObject *context)
    {
        auto *seen = new QStringList;
        QObject::connect(context, &QObject::destroyed, [seen] { delete seen; });
        QObject::connect(box, &StorageBox::countChanged, context, [seen] { seen->append("count"); });
        QObject::connect(box, &StorageBox::levelPercentChanged, context, [seen] { seen->append("percent"); });
        QObject::connect(box, &StorageBox::levelChanged, context, [seen] { seen->append("level"); });
        QObject::connect(box, &StorageBox::isFullChanged, context, [seen] { seen->append("full"); });
        QObject::connect(box, &StorageBox::capacityChanged, context, [seen] { seen->append("capacity"); });
        return seen;
    }

private slots:
    void levels_data()
    {
        QTest::addColumn<QVariant>("capacity");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("full");

        // Percentages are cut, not rounded: 24 of 250 is 9.6 and counts as 9, still EMPTY, while
        // 25 gives exactly 10 and LOW. The rows sit on both sides of the limits 10, 25, 75 and 90.
        QTest::newRow("empty box") << QVariant(250) << 0 << 0 << "EMPTY" << false;
        QTest::newRow("9 %") << QVariant(250) << 24 << 9 << "EMPTY" << false;
        QTest::newRow("10 %") << QVariant(250) << 25 << 10 << "LOW" << false;
        QTest::newRow("24 %") << QVariant(250) << 62 << 24 << "LOW" << false;
        QTest::newRow("25 %") << QVariant(250) << 63 << 25 << "OK" << false;
        QTest::newRow("100 of 250") << QVariant(250) << 100 << 40 << "OK" << false;
        QTest::newRow("74 %") << QVariant(250) << 187 << 74 << "OK" << false;
        QTest::newRow("75 %") << QVariant(250) << 188 << 75 << "ALMOST_FULL" << false;
        // 224 of 250 is 89.6 %; rounding up would report the box full one card too early.
        QTest::newRow("89 % is not full") << QVariant(250) << 224 << 89 << "ALMOST_FULL" << false;
        QTest::newRow("90 % is full") << QVariant(250) << 225 << 90 << "FULL" << true;
        QTest::newRow("at capacity") << QVariant(250) << 250 << 100 << "FULL" << true;
        // 300 of 250 would be 120 %. Only the percentage is capped at 100; count() still returns
        // 300.
        QTest::newRow("over capacity capped") << QVariant(250) << 300 << 100 << "FULL" << true;
        // A capacity of 0 is accepted as it is and not replaced by 250. It must give 0 % whatever
        // the count, since there is nothing to divide by.
        QTest::newRow("capacity 0") << QVariant(0) << 10 << 0 << "EMPTY" << false;
        QTest::newRow("capacity from text") << QVariant(QStringLiteral("10")) << 9 << 90 << "FULL" << true;
        // Here and in the next two rows the capacity is unusable and 250 takes its place, which
        // 225 cards giving 90 % shows.
        QTest::newRow("capacity missing: 250") << QVariant() << 225 << 90 << "FULL" << true;
        QTest::newRow("capacity not a number: 250") << QVariant(QStringLiteral("abc")) << 225 << 90 << "FULL" << true;
        QTest::newRow("capacity negative: 250") << QVariant(-10) << 225 << 90 << "FULL" << true;
        // There is no lower limit: -5 * 100 / 250 gives -2 %, which still falls under EMPTY.
        QTest::newRow("negative count") << QVariant(250) << -5 << -2 << "EMPTY" << false;
    }

    void levels()
    {
        QFETCH(QVariant, capacity);
        QFETCH(int, count);
        QFETCH(int, percent);
        QFETCH(QString, level);
        QFETCH(bool, full);

        Fixture fx(capacity);
        auto box = fx.makeBox();
        // The store is new and the count starts at 0, so one increment sets the total to the row's
        // value.
        box->incrCount(count);

        QCOMPARE(box->count(), count);
        QCOMPARE(box->levelPercent(), percent);
        QCOMPARE(box->level(), level);
        QCOMPARE(box->isFull(), full);
        // Reads the values again by property name, the way bindings reach them through the
        // meta-object.
        QCOMPARE(box->property("levelPercent").toInt(), percent);
        QCOMPARE(box->property("isFull").toBool(), full);
    }

    void signalsComeInOrderAndOnlyOnChange()
    {
        Fixture fx;
        auto box = fx.makeBox();
        QObject context;
        // Recording starts after the box is built, so anything emitted while loading is not in the
        // list.
        QStringList *seen = recordSignals(box.get(), &context);

        box->incrCount(225); // 0 -> 90 %: everything changes
        QCOMPARE(*seen, QStringList({"count", "percent", "level", "full"}));

        seen->clear();
        // 226 of 250 is 90.4 %, cut to 90 again, so percentage, level and full flag keep their
        // values and stay silent.
        box->incrCount(); // 226: 90 % still
        QCOMPARE(box->count(), 226);
        QCOMPARE(*seen, QStringList({"count"}));

        seen->clear();
        box->incrCount(-76); // 150: 60 %, OK, not full
        QCOMPARE(*seen, QStringList({"count", "percent", "level", "full"}));

        seen->clear();
        box->incrCount(0);
        QVERIFY(seen->isEmpty());

        seen->clear();
        box->resetCount();
        // The full flag is missing here because the previous step had already turned it off at 60
        // %.
        QCOMPARE(*seen, QStringList({"count", "percent", "level"}));
        QCOMPARE(box->level(), QStringLiteral("EMPTY"));
        QVERIFY(!box->isFull());
    }

    void countSurvivesRestart()
    {
        Fixture fx;
        {
            auto box = fx.makeBox();
            box->incrCount(224);
            box->incrCount();
            // Checked while the box is still alive: the count is stored on change, not on
            // destruction.
            QCOMPARE(fx.stored().toInt(), 225);
        }
        {
            auto box = fx.makeBox();
            // The second box stands for a restarted program and must derive percentage, level and
            // full flag from the loaded count without any increment.
            QCOMPARE(box->count(), 225);
            QCOMPARE(box->levelPercent(), 90);
            QCOMPARE(box->level(), QStringLiteral("FULL"));
            QVERIFY(box->isFull());
            box->resetCount();
            // Compares the variant itself, because toInt() would also give 0 if the reset had
            // removed the key.
            QCOMPARE(fx.stored(), QVariant(0));
        }
        auto box = fx.makeBox();
        QCOMPARE(box->count(), 0);
        QCOMPARE(box->level(), QStringLiteral("EMPTY"));
    }

    void unreadableStoredCountIsZero_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("missing") << QVariant();
        QTest::newRow("not a number") << QVariant(QStringLiteral("many"));
    }

    void unreadableStoredCountIsZero()
    {
        QFETCH(QVariant, stored);
        Fixture fx;
        if (stored.isValid())
            fx.store(stored);
        auto box = fx.makeBox();
        QCOMPARE(box->count(), 0);
        QCOMPARE(box->level(), QStringLiteral("EMPTY"));
        // Counting goes on from 0, and the first increment replaces the unreadable text with 1.
        box->incrCount();
        QCOMPARE(fx.stored().toInt(), 1);
    }

    void sameCountWritesNothing()
    {
        Fixture fx;
        auto box = fx.makeBox();
        box->incrCount(5);
        // Somebody else changes the stored value; applying the unchanged
        // count must not overwrite it.
        fx.store(99);
        QSignalSpy counted(box.get(), &StorageBox::countChanged);
        box->incrCount(0);
        QCOMPARE(counted.count(), 0);
        QCOMPARE(fx.stored().toInt(), 99);
    }

    void summaryText()
    {
        Fixture fx;
        auto box = fx.makeBox();
        box->incrCount(100);
        QCOMPARE(box->toString(), QStringLiteral("OK (40%, 100 of 250)"));
        box->resetCount();
        QCOMPARE(box->toString(), QStringLiteral("EMPTY (0%, 0 of 250)"));
    }

    void capacityChangeUpdatesLevels()
    {
        Fixture fx;
        auto box = fx.makeBox();
        box->incrCount(100); // 40 %
        QObject context;
        QStringList *seen = recordSignals(box.get(), &context);

        // 100 of 110 is 90.9 %, cut to 90, so a smaller capacity alone makes the box full. The
        // signals arrive within set(), without an event loop, and "count" is absent because no
        // card was added.
        fx.config->set(CapacityKey, 110);
        QCOMPARE(box->capacity(), 110);
        QCOMPARE(*seen, QStringList({"capacity", "percent", "level", "full"}));
        QCOMPARE(box->levelPercent(), 90);
        QCOMPARE(box->level(), QStringLiteral("FULL"));
        QVERIFY(box->isFull());

        // Other keys leave the box alone.
        seen->clear();
        fx.config->set(QStringLiteral("terminal/collectTimeoutSec"), 30);
        QVERIFY(seen->isEmpty());
    }

    void defaultStoreFollowsApplicationNames()
    {
        TempFolder folder;
        QMap<QString, QVariant> defaults{{CapacityKey, 250}};
        Config config(folder.filePath(QStringLiteral("gui.conf")), defaults);
        // Sends the native user settings into the temporary folder, so the test leaves the real
        // user's files alone. It affects only QSettings objects created afterwards and therefore
        // precedes the box.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath(QStringLiteral("home")));
        // These names are process-wide and are not restored, one more reason to keep this case
        // last.
        QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
        QCoreApplication::setApplicationName(QStringLiteral("vexa-terminal-ui"));

        {
            StorageBox box(config);
            box.incrCount(3);
        }
        // With no explicit path the file is built from the organization and application names.
        // Native settings on Unix are INI text, so the file can be opened directly in that format.
        QSettings direct(folder.filePath(QStringLiteral("home/orvo/vexa-terminal-ui.conf")), QSettings::IniFormat);
        QCOMPARE(direct.value(CountKey).toInt(), 3);
        StorageBox box(config);
        QCOMPARE(box.count(), 3);
    }
};

// Runs the cases under a QCoreApplication, without a display. The moc include below is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_StorageBox)
#include "tst_storagebox.moc"
