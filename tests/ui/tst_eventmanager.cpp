/*
 * Tests the event log: the list that EventManager holds, the INI file it keeps the events in and
 * the filtered view it shows. Fixture gives each test a folder of its own; a test either pushes
 * events through a manager or writes the file itself, and then compares list, view and file. The
 * list and the file keep the order of pushing, while the view is sorted by time stamp, newest
 * first, and narrowed by the filters. Opening another manager on the same folder stands for a
 * restart of the program.
 */
#include "Config.h"
#include "Event.h"
#include "EventLogin.h"
#include "EventLogout.h"
#include "EventManager.h"
#include "LogCapture.h"
#include "TempFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The plain values of one event. Event is a QObject and cannot be copied, so the tests keep their
// data in this form and can still compare it after a manager has deleted its events.
struct Entry
{
    QString category;
    QString name;
    QString description;
    QDateTime timestamp;
};

// A local time on the given day. The milliseconds let a test place an event within the last second
// of a day.
QDateTime at(const QDate &date, int h, int m, int s = 0, int ms = 0)
{
    return QDateTime(date, QTime(h, m, s, ms));
}

// Reduces events to their names, so that one comparison covers both which events are there and
// their order.
QStringList names(const QList<Event *> &events)
{
    QStringList result;
    for (const Event *event : events)
        result << event->name();
    return result;
}

} // namespace

class tst_EventManager : public QObject
{
    Q_OBJECT

private:
    // A private folder for the event file and a configuration store.
    struct Fixture
    {
        // The folder has to be declared before the configuration store, as the store's path is
        // taken from it here.
        Fixture()
            : config(folder.filePath(QStringLiteral("gui.conf")), { { QStringLiteral("log/level"), 2 } })
        {
        }

        // Has to be the name the manager itself uses; missingFile() checks that the two agree.
        QString file() const { return folder.filePath(QStringLiteral("events.ini")); }
        // Each call builds a new manager, which loads the file and ages it at once. Whatever a
        // test wants in the file has to be written before this call.
        std::unique_ptr<EventManager> open() { return std::make_unique<EventManager>(config, folder.path()); }

        // A manager with the events pushed in the order given.
        std::unique_ptr<EventManager> openWith(const QList<Entry> &entries)
        {
            auto events = open();
            // The entries are pushed as they stand, not by time, so a test can mix the time stamps
            // to show that the view sorts them. Each push hands the new event over to the manager.
            for (const Entry &e : entries)
                events->push(new Event(e.category, e.name, e.description, e.timestamp));
            return events;
        }

        // Writes the event file as the settings class writes it.
        void write(const QList<Entry> &entries) const
        {
            // The settings object writes the file when it goes out of scope, so the file is
            // complete once this function returns and a manager can be opened on it.
            QSettings settings(file(), QSettings::IniFormat);
            settings.clear();
            settings.beginWriteArray(QStringLiteral("events"), entries.size());
            for (int i = 0; i < entries.size(); ++i) {
                // The index counts from 0 but the keys in the file count from 1: the event "n1"
                // has index 1 and is stored under "2\name". The replacements in damagedFile_data()
                // rely on this.
                settings.setArrayIndex(i);
                settings.setValue(QStringLiteral("category"), entries.at(i).category);
                settings.setValue(QStringLiteral("name"), entries.at(i).name);
                settings.setValue(QStringLiteral("desc"), entries.at(i).description);
                settings.setValue(QStringLiteral("timestamp"), entries.at(i).timestamp);
            }
            settings.endArray();
        }

        // The names stored in the file, in file order.
        QStringList stored() const
        {
            QSettings settings(file(), QSettings::IniFormat);
            QStringList result;
            // Reads as many entries as the stored size says, so the tests also show that the
            // manager wrote a right size. A missing file gives an empty list.
            const int size = settings.beginReadArray(QStringLiteral("events"));
            for (int i = 0; i < size; ++i) {
                settings.setArrayIndex(i);
                result << settings.value(QStringLiteral("name")).toString();
            }
            settings.endArray();
            return result;
        }

        TempFolder folder;
        Config config;
    };

    // Events named n0, n1 and so on, one second apart, so that number, file order and time order
    // agree.
    static QList<Entry> numbered(int count, const QDateTime &first)
    {
        QList<Entry> entries;
        for (int i = 0; i < count; ++i)
            entries.append({ "General", QStringLiteral("n%1").arg(i), QString(), first.addSecs(i) });
        return entries;
    }

private slots:
    // Pushed events reach the file and come back after a restart as they were,
    // in their order; the view shows them newest first.
    void pushAndReload()
    {
        Fixture f;
        // Taken once, so that all the offsets below relate to the same moment.
        const QDateTime now = QDateTime::currentDateTime();
        const QList<Entry> entries{
            { "General", "Application started", "", now.addSecs(-120) },
            { "General", "Maintenance login",
              "User ID : 0\nFirst name : ORVO\nLast name : Admin\nDate : " + now.toString(Qt::TextDate),
              now.addSecs(-60) },
            { "Other", "[not a section]", "a = b ; c\n[events]\nsize=0\n@odd \\ text", now.addMSecs(-5) },
            { "General", "Maintenance logout", "Date : x", now.addSecs(-90) },
        };

        {
            auto events = f.open();
            QSignalSpy changed(events.get(), &EventManager::dataChanged);
            for (const Entry &e : entries) {
                // Login and logout events are pushed as their own classes, through the same
                // pointer type as a plain event.
                Event *event = nullptr;
                if (e.name == QLatin1String("Maintenance login"))
                    event = new EventLogin(e.category, e.name, e.description, e.timestamp);
                else if (e.name == QLatin1String("Maintenance logout"))
                    event = new EventLogout(e.category, e.name, e.description, e.timestamp);
                else
                    event = new Event(e.category, e.name, e.description, e.timestamp);
                events->push(event);
                // After the push the manager is the parent and will delete the event, so the test
                // must not.
                QCOMPARE(event->parent(), events.get());
            }
            QCOMPARE(changed.count(), entries.size());
            // Read while the manager is still open: each push saves at once and does not wait for
            // the manager to close.
            QCOMPARE(f.stored(), (QStringList{ "Application started", "Maintenance login", "[not a section]",
                                               "Maintenance logout" }));
            // By age the events are 5 milliseconds, 60, 90 and 120 seconds old, which gives this
            // order whatever the order of pushing.
            QCOMPARE(names(events->view()), (QStringList{ "[not a section]", "Maintenance login",
                                                          "Maintenance logout", "Application started" }));
        }

        auto events = f.open();
        QCOMPARE(events->events().size(), entries.size());
        for (int i = 0; i < entries.size(); ++i) {
            const Event *event = events->events().at(i);
            // Read by property name, as QML does, so renaming a property fails here as well.
            QCOMPARE(event->property("category").toString(), entries.at(i).category);
            QCOMPARE(event->property("name").toString(), entries.at(i).name);
            QCOMPARE(event->property("description").toString(), entries.at(i).description);
            QCOMPARE(event->property("timestamp").toDateTime(), entries.at(i).timestamp);
        }

        // QML reads the view through the "data" property.
        const QList<QObject *> data = events->property("data").value<QList<QObject *>>();
        QCOMPARE(data.size(), entries.size());
        for (int i = 0; i < data.size(); ++i)
            QCOMPARE(data.at(i), static_cast<QObject *>(events->view().at(i)));
    }

    // A null event or one pushed a second time changes nothing (and is not deleted twice).
    void pushNullOrTwice()
    {
        Fixture f;
        auto events = f.open();
        auto *event = new Event("General", "once", "", QDateTime::currentDateTime());
        events->push(event);
        // The spy starts after the first push, so that it counts only the two pushes that must
        // have no effect.
        QSignalSpy changed(events.get(), &EventManager::dataChanged);
        events->push(event);
        events->push(nullptr);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(names(events->events()), QStringList{ "once" });
        QCOMPARE(f.stored(), QStringList{ "once" });
    }

    // The file keeps at most about 1000 events: a load reads the last 1000,
    // a push beyond 1000 drops the earliest, which is then deleted.
    void cap()
    {
        Fixture f;
        // The events are a day old at most, far from the limit of 30 days, so only the cap can
        // remove some.
        f.write(numbered(1500, QDateTime::currentDateTime().addDays(-1)));

        LogCapture log;
        auto events = f.open();
        QCOMPARE(events->events().size(), 1000);
        // Of 1500 events the last 1000 stay, so the first one kept is number 1500 - 1000 = 500. In
        // the message below, "to" is the end of the range and not the last index, which is 1499.
        QCOMPARE(events->events().first()->name(), QStringLiteral("n500"));
        QCOMPARE(events->events().last()->name(), QStringLiteral("n1499"));
        QCOMPARE(log.count("[EventManager] Loading saved events : from=500 to=1500"), 1);

        events->push(new Event("General", "first push", "", QDateTime::currentDateTime()));
        // The list held exactly 1000 events, which is not beyond the cap, so this push drops
        // nothing and the list grows to 1001.
        QCOMPARE(events->events().size(), 1001);
        QCOMPARE(f.stored().size(), 1001);
        QCOMPARE(f.stored().first(), QStringLiteral("n500"));

        // A QPointer turns null when its object is deleted, so the test can watch the event's end
        // without touching freed memory.
        QPointer<Event> earliest = events->events().first();
        events->push(new Event("General", "second push", "", QDateTime::currentDateTime()));
        // With 1001 events before the push the cap applies: n500 goes, the new event comes, and
        // the size stays at 1001.
        QCOMPARE(events->events().size(), 1001);
        QCOMPARE(events->events().first()->name(), QStringLiteral("n501"));
        QCOMPARE(f.stored().first(), QStringLiteral("n501"));
        QCOMPARE(f.stored().last(), QStringLiteral("second push"));
        QVERIFY(!events->view().contains(earliest.data()));
        // Waits with the event loop running, because the deletion may come later than the push
        // that caused it.
        QTRY_VERIFY(earliest.isNull());
    }

    // At start the events older than 30 days leave the list and the file.
    void ageingAtStart()
    {
        Fixture f;
        const QDateTime now = QDateTime::currentDateTime();
        // The two older events lie on the far side of the limit, one by only a minute, and 29 days
        // is still within it. An event without a valid time stamp counts as old, which makes three
        // to delete.
        f.write({ { "General", "40 days", "", now.addDays(-40) },
                  { "General", "30 days and a minute", "", now.addDays(-30).addSecs(-60) },
                  { "General", "29 days", "", now.addDays(-29) },
                  { "General", "no time stamp", "", QDateTime() },
                  { "General", "today", "", now.addSecs(-5) } });

        // The capture has to come before the manager, whose construction does the ageing and logs
        // it.
        LogCapture log;
        auto events = f.open();
        QCOMPARE(names(events->events()), (QStringList{ "29 days", "today" }));
        QCOMPARE(f.stored(), (QStringList{ "29 days", "today" }));
        QCOMPARE(log.count("[EventManager] Deleted 3 event(s) older than "), 1);
    }

    // Nothing to age out: the file is left as it is.
    void noAgeingLeavesFile()
    {
        Fixture f;
        f.write(numbered(3, QDateTime::currentDateTime().addDays(-2)));
        // The file's time is set back an hour, so a rewrite during opening would show as a newer
        // time even if the content stayed the same.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
        {
            QFile file(f.file());
            // Qt sets the time only on an open file.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        auto events = f.open();
        QCOMPARE(events->events().size(), 3);
        QCOMPARE(QFileInfo(f.file()).lastModified(), old);
    }

    // clear(before) removes what is not later than the limit, the limit included.
    void clearBefore()
    {
        Fixture f;
        // The events stand one second before the limit, on it and one second after it, and one has
        // no time stamp. Only the one after the limit stays, so three are reported as deleted.
        const QDateTime limit = QDateTime::currentDateTime().addDays(-30);
        auto events = f.openWith({ { "General", "a second older", "", limit.addSecs(-1) },
                                   { "General", "exactly at the limit", "", limit },
                                   { "General", "a second younger", "", limit.addSecs(1) },
                                   { "General", "no time stamp", "", QDateTime() } });

        LogCapture log;
        QSignalSpy changed(events.get(), &EventManager::dataChanged);
        events->clear(limit);
        QCOMPARE(names(events->events()), QStringList{ "a second younger" });
        QCOMPARE(f.stored(), QStringList{ "a second younger" });
        // One signal for the whole call, not one for each event removed.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.count(QStringLiteral("[EventManager] Deleted 3 event(s) older than ")
                           + limit.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))),
                 1);

        // Without a limit the list, the view and the file are all emptied, and this is announced
        // once.
        events->clear();
        QVERIFY(events->events().isEmpty());
        QVERIFY(events->view().isEmpty());
        QVERIFY(f.stored().isEmpty());
        QCOMPARE(changed.count(), 2);

        // Clearing an empty list changes nothing and stays silent, so the count remains 2.
        events->clear();
        QCOMPARE(changed.count(), 2);
    }

    // The filter is looked for anywhere in the name and without regard to letter case. An empty
    // filter shows all the events.
    void nameFilter_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("shown");

        QTest::newRow("none") << "" << QStringList{ "Maintenance logout", "Maintenance login", "Application started" };
        QTest::newRow("upper case") << "LOGIN" << QStringList{ "Maintenance login" };
        QTest::newRow("part of a word") << "tenance" << QStringList{ "Maintenance logout", "Maintenance login" };
        QTest::newRow("no match") << "barrier" << QStringList{};
    }

    void nameFilter()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, shown);

        Fixture f;
        const QDateTime now = QDateTime::currentDateTime();
        auto events = f.openWith({ { "General", "Application started", "", now.addSecs(-30) },
                                   { "General", "Maintenance login", "login here", now.addSecs(-20) },
                                   { "General", "Maintenance logout", "", now.addSecs(-10) } });

        QSignalSpy changed(events.get(), &EventManager::dataChanged);
        events->applyFilter(filter);
        // Setting a filter announces the view exactly once.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(names(events->view()), shown);
        // The filter narrows the view only; the list behind it keeps all three events.
        QCOMPARE(events->events().size(), 3);
    }

    // Periods that end now, against events placed around now.
    void rollingPeriod_data()
    {
        QTest::addColumn<QString>("period");
        QTest::addColumn<QStringList>("shown");

        // Newest first, so the event in the future leads. Only the rows without a time window show
        // it.
        const QStringList all{ "in ten minutes", "half an hour ago", "90 minutes ago", "4 hours ago",
                               "6 hours ago" };
        QTest::newRow("Last hour") << "Last hour" << QStringList{ "half an hour ago" };
        QTest::newRow("Last 2 hours") << "Last 2 hours" << QStringList{ "half an hour ago", "90 minutes ago" };
        QTest::newRow("Last 5 hours") << "Last 5 hours"
                                      << QStringList{ "half an hour ago", "90 minutes ago", "4 hours ago" };
        QTest::newRow("All history") << "All history" << all;
        // Period names are compared with letter case, so this one is not recognised and the view
        // is not limited at all.
        QTest::newRow("letter case counts") << "last hour" << all;
    }

    void rollingPeriod()
    {
        QFETCH(QString, period);
        QFETCH(QStringList, shown);

        Fixture f;
        const QDateTime now = QDateTime::currentDateTime();
        // Pushed out of time order. The events keep a distance of at least ten minutes from the
        // edges of the windows, so a slow run does not change the result: the one of 90 minutes
        // ago, for example, lies half an hour from both the first and the second hour's edge.
        auto events = f.openWith({ { "General", "6 hours ago", "", now.addSecs(-6 * 3600) },
                                   { "General", "4 hours ago", "", now.addSecs(-4 * 3600) },
                                   { "General", "in ten minutes", "", now.addSecs(600) },
                                   { "General", "half an hour ago", "", now.addSecs(-1800) },
                                   { "General", "90 minutes ago", "", now.addSecs(-5400) } });

        events->applyFilterPeriod(period);
        QCOMPARE(names(events->view()), shown);
    }

    // Calendar periods, with events on the edges of the days.
    void calendarPeriod_data()
    {
        QTest::addColumn<QString>("period");
        QTest::addColumn<QStringList>("shown");

        // "Today" runs to the very end of the day, the last half second included, even though that
        // event normally still lies in the future.
        QTest::newRow("Today") << "Today" << QStringList{ "today 23:59:59.5", "today 00:00" };
        QTest::newRow("Yesterday") << "Yesterday" << QStringList{ "yesterday 23:59:59.5", "yesterday 00:00" };
        // Starts at 00:00 seven days ago and ends now. The last moment of the eighth day back is
        // therefore out, and so is the event at the end of today.
        QTest::newRow("Last week") << "Last week"
                                   << QStringList{ "today 00:00", "yesterday 23:59:59.5", "yesterday 00:00",
                                                   "7 days ago 00:00" };
        // Starts at 00:00 on the same day of the month before and ends now, so an event one
        // millisecond before that midnight is out.
        QTest::newRow("Last month") << "Last month"
                                    << QStringList{ "today 00:00", "yesterday 23:59:59.5", "yesterday 00:00",
                                                    "7 days ago 00:00", "8 days ago 23:59:59.5",
                                                    "a month ago 00:00" };
    }

    void calendarPeriod()
    {
        QFETCH(QString, period);
        QFETCH(QStringList, shown);

        Fixture f;
        const QDate today = QDate::currentDate();
        // Qt moves to the last day of a shorter month: one month before 31 March is 28 or 29
        // February. Taking the date in this way keeps the events on the edge of the period on such
        // days too.
        const QDate monthAgo = today.addMonths(-1);
        auto events = f.openWith({
            { "General", "a month ago 00:00", "", at(monthAgo, 0, 0) },
            { "General", "just before a month ago", "", at(monthAgo.addDays(-1), 23, 59, 59, 999) },
            { "General", "8 days ago 23:59:59.5", "", at(today.addDays(-8), 23, 59, 59, 500) },
            { "General", "7 days ago 00:00", "", at(today.addDays(-7), 0, 0) },
            { "General", "yesterday 00:00", "", at(today.addDays(-1), 0, 0) },
            { "General", "yesterday 23:59:59.5", "", at(today.addDays(-1), 23, 59, 59, 500) },
            { "General", "today 00:00", "", at(today, 0, 0) },
            { "General", "today 23:59:59.5", "", at(today, 23, 59, 59, 500) },
        });

        events->applyFilterPeriod(period);
        QCOMPARE(names(events->view()), shown);
    }

    // The window of a period is fixed when it is chosen: a later event shows
    // only once a period is chosen again.
    void periodDoesNotSlide()
    {
        Fixture f;
        auto events = f.open();
        events->applyFilterPeriod(QStringLiteral("Last hour"));
        // The upper bound is read back from the manager instead of being taken from the clock, so
        // the event below can be placed exactly one second after it.
        const QDateTime chosen = events->toFilter();
        QVERIFY(chosen.isValid());
        // The lower bound belongs to the same moment, exactly 3600 seconds earlier.
        QCOMPARE(events->fromFilter(), chosen.addSecs(-3600));

        events->push(new Event("General", "later", "", chosen.addSecs(1)));
        // The event is in the list but later than the window's end, so the view stays empty.
        QVERIFY(events->view().isEmpty());

        // Choosing another period works out a new window, and this one reaches to the end of the
        // day and takes in the event.
        events->applyFilterPeriod(QStringLiteral("Today"));
        QCOMPARE(names(events->view()), QStringList{ "later" });
    }

    // With one argument (as QML calls it) the upper bound is the current time.
    void lowerBoundOnly()
    {
        Fixture f;
        auto events = f.open();
        const QDateTime from = QDateTime::currentDateTime().addDays(-1);
        const QDateTime before = QDateTime::currentDateTime();
        // Called by name through the meta-object, so the method has to stay callable in this way
        // with a single date.
        QVERIFY(QMetaObject::invokeMethod(events.get(), "applyFilter", Q_ARG(QDateTime, from)));
        const QDateTime after = QDateTime::currentDateTime();

        QCOMPARE(events->fromFilter(), from);
        // The manager takes the time itself, so the bound can only be placed between the moments
        // before and after the call.
        QVERIFY(events->toFilter() >= before);
        QVERIFY(events->toFilter() <= after);
    }

    // The severity is stored; events carry none, so the view stays whole.
    void severityFilter()
    {
        Fixture f;
        auto events = f.open();
        events->push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
        QSignalSpy changed(events.get(), &EventManager::dataChanged);
        // The integer argument selects the severity overload, not the one for a name or a date.
        events->applyFilter(2);
        QCOMPARE(events->severityFilter(), 2);
        // The signal comes even though the view holds the same event as before.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(events->view().size(), 1);
    }

    // A damaged file loses only what is damaged; the next save writes a sound file.
    void damagedFile_data()
    {
        // Each row replaces one text in a sound file of three events. The names in the last column
        // have to survive.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QStringList>("loaded");

        const QStringList all{ "n0", "n1", "n2" };
        QTest::newRow("sound") << QByteArray() << QByteArray() << all;
        QTest::newRow("garbage line") << QByteArray("2\\name=n1\n") << QByteArray("2\\name=n1\n#~ \x01\xff garbage\n")
                                      << all;
        // To an ordinary INI reader the keys after such a line belong to another section or to
        // none. The manager still has to find them as events, as the next two rows ask as well.
        QTest::newRow("damaged section line")
            << QByteArray("2\\name=n1\n") << QByteArray("2\\name=n1\n[ev\n") << all;
        QTest::newRow("foreign section line")
            << QByteArray("2\\name=n1\n") << QByteArray("2\\name=n1\n[General]\n") << all;
        QTest::newRow("damaged array header") << QByteArray("[events]") << QByteArray("[evnts") << all;
        // In these rows the stored size is unreadable, missing, too large, too small or negative,
        // and all three events still load. The entries themselves decide how many there are.
        QTest::newRow("damaged size") << QByteArray("size=3") << QByteArray("size=3x") << all;
        QTest::newRow("size missing") << QByteArray("size=3") << QByteArray() << all;
        QTest::newRow("size too large") << QByteArray("size=3") << QByteArray("size=2147483647") << all;
        QTest::newRow("size too small") << QByteArray("size=3") << QByteArray("size=1") << all;
        QTest::newRow("negative size") << QByteArray("size=3") << QByteArray("size=-7") << all;
        // The settings class quotes a stored date whose bytes hold a separator,
        // so the damage replaces the whole value and parks the old one under a
        // key of its own.
        QTest::newRow("damaged time stamp")
            << QByteArray("2\\timestamp=") << QByteArray("2\\timestamp=@DateTime(\\xff\\xff\n2\\x=")
            << QStringList{ "n0", "n2" };
        // A text that is no date costs only its own event: n1 is dropped although its name is
        // intact, and its neighbours stay.
        QTest::newRow("time stamp as text")
            << QByteArray("2\\timestamp=") << QByteArray("2\\timestamp=yesterday\n2\\x=")
            << QStringList{ "n0", "n2" };
    }

    void damagedFile()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QStringList, loaded);

        Fixture f;
        // The events are at most a minute old, so none is lost to ageing and a missing one is due
        // to the damage.
        f.write(numbered(3, QDateTime::currentDateTime().addSecs(-60)));
        QByteArray content = f.folder.readFile(QStringLiteral("events.ini"));
        // The row "sound" has nothing to replace and keeps the file as it was written.
        if (!from.isEmpty()) {
            // Without this check a change in how the file is written would leave it undamaged, and
            // the row would pass without testing anything.
            QVERIFY(content.contains(from));
            content.replace(from, to);
        }
        f.folder.writeFile(QStringLiteral("events.ini"), content);

        {
            auto events = f.open();
            QCOMPARE(names(events->events()), loaded);
            for (const Event *event : events->events())
                QCOMPARE(event->category(), QStringLiteral("General"));
            // The push saves the complete list, which replaces the damaged file.
            events->push(new Event("General", "new", "", QDateTime::currentDateTime()));
        }
        // Read with the settings class itself, which shows that the file has a right header and
        // size again.
        QCOMPARE(f.stored(), loaded + QStringList{ "new" });
        auto events = f.open();
        QCOMPARE(names(events->events()), loaded + QStringList{ "new" });
    }

    // Files that hold no events at all, or cannot be read.
    void unreadableFile_data()
    {
        QTest::addColumn<QByteArray>("content");

        QTest::newRow("empty") << QByteArray();
        // The length is given because the text begins with a zero byte and would otherwise count
        // as empty.
        QTest::newRow("binary noise") << QByteArray("\x00\xff[\x01=\\\n=\n[[[\n\\", 13);
        // The size promises five entries, but none of them has a name or a time stamp, so no event
        // comes out.
        QTest::newRow("entries without keys") << QByteArray("[events]\nsize=5\n1\\=\n");
    }

    void unreadableFile()
    {
        QFETCH(QByteArray, content);

        Fixture f;
        f.folder.writeFile(QStringLiteral("events.ini"), content);
        auto events = f.open();
        QVERIFY(events->events().isEmpty());
        // A file that could not be read does not keep the manager from saving; the new event
        // becomes its only entry.
        events->push(new Event("General", "new", "", QDateTime::currentDateTime()));
        QCOMPARE(f.stored(), QStringList{ "new" });
    }

    // Without a file there is nothing to load and nothing is written until a push.
    void missingFile()
    {
        Fixture f;
        auto events = f.open();
        QVERIFY(events->events().isEmpty());
        // Opening a manager does not create the file.
        QVERIFY(!QFile::exists(f.file()));
        QCOMPARE(events->fileName(), f.file());
    }

    // The program keeps its file beside the executable.
    void defaultFolder()
    {
        Fixture f;
        // Built without a folder, as the program does it. Nothing is pushed, so the test adds no
        // event to a file beside its executable.
        EventManager events(f.config);
        QCOMPARE(events.fileName(), QCoreApplication::applicationDirPath() + QStringLiteral("/events.ini"));
    }
};

// No display is needed, but the core application is: it provides the executable's folder and the
// event loop for deferred deletions.
QTEST_GUILESS_MAIN(tst_EventManager)
#include "tst_eventmanager.moc"
