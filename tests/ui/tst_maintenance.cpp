// The maintenance screens on the real application object over a simulated
// lane: every page loads without a QML warning and looks as its reference
// picture; the PIN pad; a new visit starts at the menu; the update page's
// Install button; the event log's name filter; the status tables' colours.

#include "Diagnostics.h"
#include "Event.h"
#include "EventManager.h"
#include "tst_maintenance/Maintenance.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <algorithm>
#include <cmath>

#include <memory>

namespace {

// The Material colours the tables use.
const QColor Red("#F44336");
// The tests compare these by exact equality with the colours read from the QML items, so a shade
// changed in the tables has to be changed here as well.
const QColor Green("#4CAF50");
const QColor Amber("#FFC107");
const QColor Blue("#2196F3");

// A text with no zone suffix is read as local time, so "2026-06-24T09:00:00" is nine o'clock
// wherever the test runs. A malformed text gives an invalid QDateTime, with no failure reported at
// this point.
QDateTime at(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

} // namespace

// One application and one simulated lane serve the whole run, so what a test leaves behind is what
// the next one starts with. Qt Test runs the slots in the order of their declaration, and
// loginPad() comes first because it ends logged in at the menu; the menu row of pages() opens
// nothing itself and needs that state.
class TestMaintenance : public QObject
{
    Q_OBJECT

private:
    MaintenanceLane fixture;
    // These three are borrowed from the fixture, which owns the objects. They are null until
    // initTestCase() has started it and must not be used after fixture.stop().
    ScreenLane *lane = nullptr;
    Maintenance *tech = nullptr;
    sim::UpdateSimulator *update = nullptr;

    // Reads the text on show rather than a stored PIN, so an empty entry comes back as the
    // placeholder "Pin" and not as an empty string. The search starts at the Login screen's own
    // item, which lets loginPad() read the pad while Settings is on show.
    QString pinText() const
    {
        return lane->find("pinText", lane->screenItem("Login"))->property("text").toString();
    }
    // The index is the key's position on the pad, not its digit: the digits 1 to 9 sit at digit
    // minus one, and 0 sits at 10. Typing 7294 therefore takes the indexes 6, 1, 8, 3.
    QQuickItem *key(int index) const
    {
        return lane->findItem(QStringLiteral("key_%1").arg(index), lane->screenItem("Login"));
    }
    QQuickItem *loginButton() const { return lane->findItem("loginButton", lane->screenItem("Login")); }

    // A fixed event log, so that the page's picture does not depend on the day.
    void fixedEvents()
    {
        // Logins and faults in the running application can add events of their own, so the log is
        // emptied before the three known ones go in. eventLogFilter() counts on exactly three.
        EventManager *events = lane->manager()->eventManager();
        events->clear();
        // Pushed oldest first, while the page lists the newest first. The events are handed over
        // to the manager; nothing here deletes them.
        events->push(new Event("General", "Application started", "", at("2026-06-24T09:00:00")));
        events->push(new Event("General", "Maintenance login",
                               "User ID : 0\nFirst name : ORVO\nLast name : Admin\nDate : Wed Jun 24 10:30:00 2026",
                               at("2026-06-24T10:30:00")));
        events->push(new Event("General", "Maintenance logout", "Date : Wed Jun 24 10:34:00 2026",
                               at("2026-06-24T10:34:00")));
    }

    // A page of the pictures from the menu, as the picture's name gives it.
    bool openPage(const QString &name, const QString &menuTitle)
    {
        // An empty title means the page already on show is the one wanted. Otherwise the title is
        // checked after opening, so a tap that lands on another entry counts as a failure. The
        // result is a bool because QVERIFY cannot be used in a function that returns a value; the
        // calling test wraps the call in QVERIFY instead.
        if (!menuTitle.isEmpty() && !(tech->open(menuTitle) && tech->title() == menuTitle))
            return false;
        if (name == "maintenance-terminal-configuration" && !tech->tapTo("configureButton", 3))
            return false;
        // The second diagnostics page has no menu entry of its own. It is reached by the arrow on
        // the first, and its card part is looked for until it exists, because it need not be there
        // as soon as the tap returns.
        if (name == "maintenance-diagnostics-2") {
            lane->tap(lane->findItem("nextPage", tech->page()));
            if (!QTest::qWaitFor([this] { return lane->find("cardDiagnostics", tech->page()) != nullptr; }, ScreenLane::Timeout))
                return false;
        }
        // Both Ethernet pictures need the tab with index 1; "maintenance-network-general" is taken
        // with the tab the page opens on. The configuration page lies behind a button on that tab,
        // so this step has to come before the next.
        if ((name == "maintenance-network-ethernet" || name == "maintenance-ethernet-configuration")
            && !tech->showNetworkTab(1))
            return false;
        if (name == "maintenance-ethernet-configuration" && !tech->tapTo("ethernetConfigureButton", 3))
            return false;
        return tech->settled();
    }

    // The contrast of two colours, 1 to 21, by their relative luminance.
    static double contrast(QRgb a, QRgb b)
    {
        auto luminance = [](QRgb colour) {
            // Turns a channel of 0 to 255 into linear light. Values up to 10 (10 / 255 = 0.0392)
            // take the straight part, and from 11 on the power curve applies.
            auto channel = [](int value) {
                const double c = value / 255.0;
                return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) + 0.0722 * channel(qBlue(colour));
        };
        // The lighter colour goes on top whichever argument it came in, so the order does not
        // matter. White on black gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1.
        // The 0.05 also keeps the divisor above zero for black.
        const double la = luminance(a);
        const double lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    // The titles of the event rows on show, top first.
    QStringList shownRows() const
    {
        // A list view keeps its row items under contentItem, next to other children, so the rows
        // are picked by object name and visibility. Only rows the view has created are found; for
        // the number of events in the filtered list the tests read the view's "count".
        QQuickItem *list = lane->findItem("eventList", tech->page());
        QQuickItem *content = list->property("contentItem").value<QQuickItem *>();
        QList<QQuickItem *> rows;
        for (QQuickItem *child : content->childItems()) {
            if (child->objectName() == "eventRow" && child->isVisible())
                rows << child;
        }
        // The order of the child items follows their creation and reuse, not their place on the
        // screen, hence the sort by y.
        std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        QStringList titles;
        for (QQuickItem *row : rows)
            titles << row->property("title").toString();
        return titles;
    }

private slots:
    void initTestCase()
    {
        // When this fails, Qt Test runs none of the test functions, so none of them meets the null
        // pointers.
        QVERIFY(fixture.start());
        lane = fixture.lane.get();
        tech = fixture.tech.get();
        update = fixture.update.get();
    }

    void cleanupTestCase() { fixture.stop(); }

    // No test leaves a QML warning behind (the denied login's own warning aside).
    void cleanup()
    {
        // Runs after each test function and, for a test with data, after each row, so a warning is
        // reported against the page that was just tested.
        QStringList warnings = tech->newWarnings();
        // removeAll() compares whole strings, so only this exact message is let through, and it is
        // let through after any test, not just the login one.
        warnings.removeAll(QStringLiteral("[QML] Settings access denied"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Digits show as typed; the back arrow takes one away and CLR all; a
    // wrong PIN clears the entry and stays; the right one opens the menu.
    void loginPad()
    {
        // The header's hidden button, as a technician opens the pad.
        lane->manager()->setMaintenanceScreen();
        QVERIFY(lane->waitShown("Login"));
        QCOMPARE(pinText(), QStringLiteral("Pin"));
        QVERIFY(!loginButton()->isEnabled());
        // Taken before the first key tap, as the picture shows the pad with its placeholder.
        const Pictures::Result picture = lane->comparePicture("maintenance-login");
        QVERIFY2(picture.matches, qPrintable(picture.message));

        // Keys of the phone layout: index 0 is "1", 9 the back arrow, 10 "0", 11 "CLR".
        for (int index : { 6, 1, 8, 3 })
            lane->tap(key(index));
        QCOMPARE(pinText(), QStringLiteral("7294"));
        QVERIFY(loginButton()->isEnabled());
        lane->tap(key(9));
        QCOMPARE(pinText(), QStringLiteral("729"));
        lane->tap(key(11));
        QCOMPARE(pinText(), QStringLiteral("Pin"));
        QVERIFY(!loginButton()->isEnabled());
        lane->tap(key(9)); // nothing to remove
        QCOMPARE(pinText(), QStringLiteral("Pin"));
        // The entry becomes empty by deleting its last digit, another way than CLR, and the
        // placeholder has to come back here too.
        lane->tap(key(10));
        lane->tap(key(9));
        QCOMPARE(pinText(), QStringLiteral("Pin"));

        // A leading zero more is another PIN.
        QSignalSpy denied(lane->manager(), &GUIManager::settingsAccessDenied);
        // Read as numbers, 07294 and 7294 are equal, so this entry would be accepted if the PIN
        // were compared as a number instead of as text.
        for (int index : { 10, 6, 1, 8, 3 })
            lane->tap(key(index));
        QCOMPARE(pinText(), QStringLiteral("07294"));
        lane->tap(loginButton());
        // The signal may already have come while the tap was handled. wait() only notices later
        // emissions, so the count has to be looked at first.
        QVERIFY(denied.count() == 1 || denied.wait(ScreenLane::Timeout));
        QCOMPARE(pinText(), QStringLiteral("Pin"));
        QCOMPARE(lane->shownScreen(), QStringLiteral("Login"));
        QVERIFY(!lane->manager()->sessionManager()->sessionActive());

        for (int index : { 6, 1, 8, 3 })
            lane->tap(key(index));
        lane->tap(loginButton());
        QVERIFY(lane->waitShown("Settings"));
        QVERIFY(lane->manager()->sessionManager()->sessionActive());
        QVERIFY(tech->settled());
        // Depth 1 is the menu alone. The other tests use the same number to tell that they are
        // back from a page.
        QCOMPARE(tech->depth(), 1);
        QCOMPARE(tech->title(), QStringLiteral("Settings"));
        // Hidden again, the pad starts empty.
        QCOMPARE(pinText(), QStringLiteral("Pin"));
    }

    // The row's tag is the name of the reference picture, and pages() reads it back from there;
    // renaming a row changes the picture it is compared with. The 13 pages in two themes make 26
    // rows.
    void pages_data()
    {
        QTest::addColumn<QString>("menuTitle");
        QTest::addColumn<QStringList>("ignored");

        // These values show times that differ from run to run, so their items are named to be left
        // out of the comparison.
        const QStringList diagnosticsTimes{ "bubbleValue_Last Changed", "bubbleValue_Last Press", "bubbleValue_Last Change" };
        const struct
        {
            const char *picture, *menuTitle;
            QStringList ignored;
        } rows[] = {
            { "maintenance-menu", "", {} },
            { "maintenance-terminal", "Terminal", { "bubbleValue_Uptime" } },
            { "maintenance-terminal-configuration", "Terminal", {} },
            { "maintenance-diagnostics-1", "Diagnostics", diagnosticsTimes },
            { "maintenance-diagnostics-2", "Diagnostics", {} },
            { "maintenance-region", "Region", { "timeFormat" } },
            { "maintenance-audio", "Audio", {} },
            { "maintenance-display", "Display", {} },
            { "maintenance-network-general", "Network", {} },
            { "maintenance-network-ethernet", "Network", {} },
            { "maintenance-ethernet-configuration", "Network", {} },
            { "maintenance-update", "Update", {} },
            { "maintenance-event-log", "Event Log", {} },
        };
        // Every page in either theme: in the dark one the status boxes stay
        // white with dark text, and the icons take the accent colour.
        for (const char *theme : { "", "-dark" }) {
            for (const auto &row : rows)
                QTest::newRow(qPrintable(QString::fromLatin1(row.picture) + theme)) << row.menuTitle << row.ignored;
        }
    }

    // Each page opens from the menu, loads without a warning and looks as
    // its reference picture; the header names it and leads back.
    void pages()
    {
        QFETCH(QString, menuTitle);
        QFETCH(QStringList, ignored);
        const QString picture = QTest::currentDataTag();
        const bool dark = picture.endsWith("-dark");
        // The theme is the last five characters of the tag: "maintenance-audio-dark" opens
        // "maintenance-audio", while the comparison below still uses the full name.
        const QString name = dark ? picture.chopped(5) : picture;
        // The theme and the event log are set before the page opens, so the page loads with both
        // in place.
        QVERIFY(tech->setDarkTheme(dark));
        fixedEvents();

        QVERIFY(openPage(name, menuTitle));
        const Pictures::Result result = lane->comparePicture(picture, ignored);
        QVERIFY2(result.matches, qPrintable(result.message));

        // Goes back one page at a time, as the configuration pages lie deeper than those opened
        // straight from the menu. The next row starts from the menu, and the menu row relies on
        // it.
        while (tech->depth() > 1)
            QVERIFY(tech->back());
        QCOMPARE(tech->title(), QStringLiteral("Settings"));
        // Each row sets its own theme at the start. The return to light is for later tests that
        // never set one, such as eventLogFilter().
        if (dark)
            QVERIFY(tech->setDarkTheme(false));
    }

    void statusBoxesInEitherTheme_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("menuTitle");
        // 0 stands for a page outside the diagnostics. Only 2 makes the test tap on to the next
        // page, since Diagnostics opens on page 1.
        QTest::addColumn<int>("diagnosticsPage");
        QTest::addColumn<QStringList>("boxes");
        const QStringList terminal{ "terminalBox", "dispenserBox", "barrierBox", "rfidBox" };
        const QStringList peripherals{ "barrierBox", "buttonBox", "cameraBox", "loopBox" };
        const QStringList cards{ "dispenserBox", "rfidBox", "testBox" };
        for (bool dark : { false, true }) {
            const QString theme = dark ? "dark" : "light";
            QTest::newRow(qPrintable("terminal, " + theme)) << dark << "Terminal" << 0 << terminal;
            QTest::newRow(qPrintable("peripherals, " + theme)) << dark << "Diagnostics" << 1 << peripherals;
            QTest::newRow(qPrintable("card machine, " + theme)) << dark << "Diagnostics" << 2 << cards;
        }
    }

    // The status boxes stay white, and every text in them dark enough to
    // read on white, whatever the theme.
    void statusBoxesInEitherTheme()
    {
        QFETCH(bool, dark);
        QFETCH(QString, menuTitle);
        QFETCH(int, diagnosticsPage);
        QFETCH(QStringList, boxes);
        QVERIFY(tech->setDarkTheme(dark));
        QVERIFY(tech->open(menuTitle));
        if (diagnosticsPage == 2) {
            lane->tap(lane->findItem("nextPage", tech->page()));
            QTRY_VERIFY_WITH_TIMEOUT(lane->find("cardDiagnostics", tech->page()), ScreenLane::Timeout);
        }
        QVERIFY(tech->settled());
        // Names such as "dispenserBox" and "barrierBox" occur on more than one page, so the search
        // is confined to the page now open.
        for (const QString &name : boxes) {
            QQuickItem *box = lane->findItem(name, tech->page());
            QVERIFY2(box, qPrintable(name));
            QCOMPARE(box->property("color").value<QColor>(), QColor("white"));
            // Walks the box's item tree level by level, with this list as the queue, so a text is
            // found however deeply it is nested.
            QList<QQuickItem *> pending{ box };
            int texts = 0;
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                // A button draws its own background under its text.
                if (item->inherits("QQuickAbstractButton"))
                    continue;
                // The children are queued before the item itself is judged, because most texts sit
                // inside plain containers that are no text themselves. Children of a hidden item
                // are dropped in their own turn, as isVisible() takes the parents into account.
                pending << item->childItems();
                if (!item->isVisible() || !(item->inherits("QQuickText") || item->inherits("QQuickTextInput")))
                    continue;
                const QString text = item->property("text").toString();
                if (text.isEmpty())
                    continue;
                ++texts;
                const QColor colour = item->property("color").value<QColor>();
                // Lightness runs from 0 for black to 1 for white. A text that followed the dark
                // theme to white would fail at 1.0, while the tables' own colours pass: green
                // #4CAF50 comes to about 0.49 and amber #FFC107 to about 0.51.
                QVERIFY2(colour.lightnessF() < 0.8,
                         qPrintable(QStringLiteral("%1: \"%2\" in %3").arg(name, text, colour.name())));
            }
            // Without the count, a box in which no text was found at all would pass, as the check
            // above would never have run.
            QVERIFY2(texts > 0, qPrintable(name));
        }
        QVERIFY(tech->setDarkTheme(false));
    }

    void iconsStandOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("picture"); // the page, as its picture is named
        QTest::addColumn<QString>("menuTitle");
        QTest::addColumn<QString>("icon");
        // The picture name only tells openPage() which page to open, so it carries no "-dark"
        // here; the theme has its own column.
        for (bool dark : { false, true }) {
            const QString theme = dark ? ", dark" : ", light";
            QTest::newRow(qPrintable("next page arrow" + theme))
                << dark << "maintenance-diagnostics-1" << "Diagnostics" << "nextPage";
            QTest::newRow(qPrintable("previous page arrow" + theme))
                << dark << "maintenance-diagnostics-2" << "Diagnostics" << "previousPage";
            QTest::newRow(qPrintable("event log calendar" + theme))
                << dark << "maintenance-event-log" << "Event Log" << "calendarIcon";
            QTest::newRow(qPrintable("event log search" + theme))
                << dark << "maintenance-event-log" << "Event Log" << "searchIcon";
        }
    }

    // The page arrows and the event log's icons stand out from the page in
    // either theme (at least 3:1), as measured on the screen: the strongest
    // colour of the icon against the page around it.
    void iconsStandOut()
    {
        QFETCH(bool, dark);
        QFETCH(QString, picture);
        QFETCH(QString, menuTitle);
        QFETCH(QString, icon);
        QVERIFY(tech->setDarkTheme(dark));
        fixedEvents();
        QVERIFY(openPage(picture, menuTitle));
        QQuickItem *item = lane->findItem(icon, tech->page());
        QVERIFY2(item && ScreenLane::isShown(item), qPrintable(icon));
        // One fixed format without transparency makes equal colours equal numbers, which the
        // counting by colour below depends on.
        const QImage shown = lane->grab().convertToFormat(QImage::Format_RGB32);
        // The scene rectangle serves directly as pixel coordinates in the grabbed image, so a
        // scene unit has to be one pixel. The icon also needs 3 px of room on each side for the
        // frame to stay within the image.
        const QRect rect = ScreenLane::sceneRect(item);
        // The page: the commonest colour of a frame 3 px around the icon.
        QMap<QRgb, int> around;
        const QRect frame = rect.adjusted(-3, -3, 3, 3);
        // Two edges here and two below: a 24 x 24 icon has a 30 x 30 frame and gives 120 samples.
        // The corners are counted twice, which hardly weighs in a search for the commonest colour.
        for (int x = frame.left(); x <= frame.right(); ++x) {
            ++around[shown.pixel(x, frame.top())];
            ++around[shown.pixel(x, frame.bottom())];
        }
        for (int y = frame.top(); y <= frame.bottom(); ++y) {
            ++around[shown.pixel(frame.left(), y)];
            ++around[shown.pixel(frame.right(), y)];
        }
        // Dereferencing a QMap iterator gives the value, so max_element() compares the counts, and
        // key() then returns the colour that has the highest one.
        const QRgb page = std::max_element(around.begin(), around.end()).key();
        // Starts at the ratio of the page with itself. An icon that is not drawn, or is drawn in
        // the page's own colour, stays at 1.0 and fails the limit of 3.
        double strongest = 1.0;
        QRgb drawn = page;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                // The strongest pixel counts, not the average: smoothed edges blend into the page,
                // and a thin icon leaves much of its rectangle empty.
                const double ratio = contrast(shown.pixel(x, y), page);
                if (ratio > strongest) {
                    strongest = ratio;
                    drawn = shown.pixel(x, y);
                }
            }
        }
        // Printed for passing rows too, so the log shows how close to 3:1 an icon comes.
        QTextStream(stdout) << QStringLiteral("%1: %2 on %3, %4:1\n")
                                   .arg(icon, QColor(drawn).name(), QColor(page).name())
                                   .arg(strongest, 0, 'f', 1);
        QVERIFY2(strongest >= 3.0, qPrintable(QStringLiteral("%1: %2 on %3, %4:1")
                                                  .arg(icon, QColor(drawn).name(), QColor(page).name())
                                                  .arg(strongest, 0, 'f', 1)));
        QVERIFY(tech->atMenu());
        QVERIFY(tech->setDarkTheme(false));
    }

    void smallChangesShow_data()
    {
        // The picture's name steers the test: without the prefix "maintenance-" it stands for a
        // driver screen, and the ending "-dark" chooses the theme. "item" is an object name, and
        // "change" is either "hide" or "accent".
        QTest::addColumn<QString>("picture"); // the page or screen, as its picture is named
        QTest::addColumn<QString>("menuTitle");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("change");

        QTest::newRow("a range hint hidden") << "maintenance-diagnostics-2" << "Diagnostics" << "spinRange" << "hide";
        QTest::newRow("the version label hidden, dark") << "maintenance-menu-dark" << "" << "version" << "hide";
        QTest::newRow("a 16 px icon hidden") << "maintenance-event-log" << "Event Log" << "clockIcon" << "hide";
        QTest::newRow("a Greek accent dropped") << "dispense-el" << "" << "messageLang1" << "accent";
    }

    // A small change to a page or a screen makes its picture differ from the
    // picture taken just before, on light and dark pages alike.
    void smallChangesShow()
    {
        QFETCH(QString, picture);
        QFETCH(QString, menuTitle);
        QFETCH(QString, item);
        QFETCH(QString, change);
        const bool driverScreen = !picture.startsWith("maintenance-");
        const bool dark = picture.endsWith("-dark");
        QObject *changed = nullptr;
        if (driverScreen) {
            lane->setLanguage("el_GR");
            QVERIFY(lane->showScreen("DispenseScreen"));
            changed = lane->find(item, lane->screenItem("DispenseScreen"));
        } else {
            QVERIFY(tech->setDarkTheme(dark));
            fixedEvents();
            QVERIFY(openPage(dark ? picture.chopped(5) : picture, menuTitle));
            // The whole window is searched first, for items such as the version label that may lie
            // outside the page. A match within the page then takes precedence, in case another
            // item elsewhere bears the same name.
            changed = lane->find(item, lane->window());
            if (tech->page() && lane->find(item, tech->page()))
                changed = lane->find(item, tech->page());
        }
        QVERIFY2(changed, qPrintable(item));
        // The row's tag with its spaces turned into dashes, so "a 16 px icon hidden" becomes
        // "small-change-a-16-px-icon-hidden".
        const QString taken = QStringLiteral("small-change-%1").arg(QTest::currentDataTag()).replace(' ', '-');

        // The page as it is, then with the change: the comparison of the
        // pages' pictures tells the two apart.
        const QImage unchanged = lane->grab();

        // Kept so that the item can be given back its text after the comparison.
        const QString text = changed->property("text").toString();
        if (change == "hide") {
            changed->setProperty("visible", false);
        } else {
            QString plain = text;
            // The two strings run in parallel: the letter at one index of the first has its
            // unaccented form at the same index of the second, so "έ" at 1 becomes "ε". A letter
            // added to one needs its partner in the other.
            const QString accented = QStringLiteral("άέήίόύώ");
            const QString bare = QStringLiteral("αεηιουω");
            // Only the first accented letter is replaced, to keep the change as small as possible.
            // A text with none gives an index equal to its length, which the next check catches
            // before the text is written to.
            const int at = std::find_if(plain.begin(), plain.end(), [&](QChar c) { return accented.contains(c); }) - plain.begin();
            QVERIFY2(at < plain.size(), qPrintable(text));
            plain[at] = bare[accented.indexOf(plain[at])];
            changed->setProperty("text", plain);
        }
        const Pictures::Result result = Pictures::compareImages(lane->grab(), unchanged, taken, {}, lane->detailRects());
        // The change is undone before the result is judged, because a failing check returns at
        // once and would leave the item altered for the tests that follow.
        if (change == "hide")
            changed->setProperty("visible", true);
        else
            changed->setProperty("text", text);
        QTextStream(stdout) << result.message << '\n';
        QVERIFY2(!result.matches, qPrintable(result.message));

        // The driver screen was shown in Greek and outside the maintenance area. English and a new
        // login bring back the state that the remaining rows and tests start from.
        if (driverScreen) {
            lane->setLanguage("en_US");
            QVERIFY(tech->login());
        }
        QVERIFY(tech->atMenu());
        QVERIFY(tech->setDarkTheme(false));
    }

    // Leaving the maintenance area and logging in again shows the menu, not
    // the page last open.
    void newVisitStartsAtMenu()
    {
        // Goes as deep as the network pages allow, with the second tab chosen and a page on top of
        // it, so that anything kept from this visit would show after the next login.
        QVERIFY(tech->reopen("Network"));
        QVERIFY(tech->showNetworkTab(1));
        QVERIFY(tech->tapTo("ethernetConfigureButton", 3));

        lane->tap(lane->findItem("menuButton", tech->settings()));
        QQuickItem *logout = nullptr;
        // The assignment is part of the condition, so the item is looked up afresh at each try and
        // may appear only once the menu opens. Waiting for full opacity keeps the tap from coming
        // while the menu is still fading in.
        QTRY_VERIFY_WITH_TIMEOUT((logout = lane->findItem("menuLogout", tech->settings())) && ScreenLane::isShown(logout)
                                     && logout->opacity() == 1.0,
                                 ScreenLane::Timeout);
        lane->tap(logout);
        QTRY_VERIFY_WITH_TIMEOUT(lane->shownScreen() != "Settings", ScreenLane::Timeout);
        QVERIFY(!lane->manager()->sessionManager()->sessionActive());

        QVERIFY(tech->login());
        QCOMPARE(tech->depth(), 1);
        QCOMPARE(tech->title(), QStringLiteral("Settings"));
        // At the menu there is nothing to go back to. A visible back button would mean that a page
        // of the last visit is still there.
        QVERIFY(!lane->findItem("headerBackButton", tech->settings())->isVisible());
    }

    void installOnlyWhenReady_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("enabled");
        // The second and third rows differ from the first only in letter case and in a trailing
        // space, so they fail if the comparison ignores case or trims the text.
        QTest::newRow("ready") << "Ready to install" << true;
        QTest::newRow("other case") << "ready to install" << false;
        QTest::newRow("trailing space") << "Ready to install " << false;
        QTest::newRow("downloading") << "Downloading" << false;
        QTest::newRow("no pending") << "No pending updates" << false;
    }

    // The Install button follows the update service's state, and only the
    // exact "Ready to install" enables it; it asks the service to install.
    void installOnlyWhenReady()
    {
        QFETCH(QString, state);
        QFETCH(bool, enabled);
        // The page is opened only if it is not on show yet. The later rows thus change the state
        // under an open page and prove that the button follows it, not just that it starts out
        // right.
        if (lane->shownScreen() != "Settings" || tech->title() != "Update")
            QVERIFY(tech->reopen("Update"));
        manager::Update *proxy = lane->manager()->update();
        // Only "state" varies between the rows. A pending version is named even for "No pending
        // updates", so the button cannot be taking its cue from that field.
        QVERIFY(update->publishStatus(QJsonObject{ { "updateman", true }, { "service", true }, { "version", "1.4.0" },
                                                   { "pending", "1.5.0" }, { "state", state } }));
        // The status reaches the proxy some time after it is published. Once it is there, the
        // button and the text are expected to agree with it without a further wait.
        QTRY_COMPARE_WITH_TIMEOUT(proxy->status(), state, ScreenLane::Timeout);
        QQuickItem *install = lane->findItem("installButton", tech->page());
        QCOMPARE(install->isEnabled(), enabled);
        QCOMPARE(lane->find("statusText", tech->page())->property("text").toString(), state);

        if (enabled) {
            // An earlier request to install would satisfy the wait below without this tap, so the
            // list is emptied first.
            update->clearRequests();
            lane->tap(install);
            QTRY_VERIFY_WITH_TIMEOUT(!update->requests("/install").isEmpty(), ScreenLane::Timeout);
        }
    }

    // The search field filters the list by name, ignoring letter case; CLEAR
    // shows every event again; the period selector bounds the list in time.
    void eventLogFilter()
    {
        QVERIFY(tech->atMenu());
        fixedEvents();
        QVERIFY(tech->open("Event Log"));
        QObject *list = tech->item("eventList");
        // "count" tells how many events pass the filter, while shownRows() reads the rows actually
        // drawn. The rows may be created or moved later than the count changes, so each is waited
        // for on its own.
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 3, ScreenLane::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(shownRows(), (QStringList{ "Maintenance logout", "Maintenance login", "Application started" }),
                                  ScreenLane::Timeout);

        // Only "Maintenance login" contains these letters; "Maintenance logout" does not. The
        // capitals show that case is ignored.
        tech->item("searchField")->setProperty("text", "LOGIN");
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 1, ScreenLane::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(shownRows(), QStringList{ "Maintenance login" }, ScreenLane::Timeout);

        tech->item("searchField")->setProperty("text", "maintenance");
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 2, ScreenLane::Timeout);

        lane->tap(lane->findItem("clearButton", tech->page()));
        QCOMPARE(tech->item("searchField")->property("text").toString(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 3, ScreenLane::Timeout);

        // A period: the fixed events lie on another day than today.
        QObject *period = tech->item("periodBox");
        const QStringList periods = period->property("model").toStringList();
        // The period is chosen by its label, so reordering the list does no harm, but a renamed
        // label must be changed here too: indexOf() would return -1.
        Maintenance::choose(period, periods.indexOf("Today"));
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 0, ScreenLane::Timeout);
        // An event pushed while the page is open has to appear by itself, and being the only one
        // of today it stands alone in the list.
        lane->manager()->eventManager()->push(new Event("General", "Maintenance login", "", QDateTime::currentDateTime()));
        QTRY_COMPARE_WITH_TIMEOUT(shownRows(), QStringList{ "Maintenance login" }, ScreenLane::Timeout);
        Maintenance::choose(period, periods.indexOf("All history"));
        // The three fixed events and the one just pushed.
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 4, ScreenLane::Timeout);
    }

    // The terminal page's boxes follow what the proxies report: the RFID
    // reader service going down, a jammed dispenser and a barrier in error
    // turn their borders red and say so in their status rows.
    void terminalBoxesTellTheTruth()
    {
        QVERIFY(tech->reopen("Terminal"));
        // "border" is a grouped property: reading it yields an object, and the colour is read from
        // that in a second step.
        auto border = [&](const char *box) {
            return tech->item(box)->property("border").value<QObject *>()->property("color").value<QColor>();
        };
        // Several boxes have a row titled "Status", so the value is looked up inside the box named
        // and not on the page as a whole.
        auto value = [&](const char *box, const QString &title) {
            return lane->find("bubbleValue_" + title, tech->item(box))->property("text").toString();
        };
        // All four start green, so a red border further down can only come from the fault set
        // there.
        for (const char *box : { "terminalBox", "dispenserBox", "barrierBox", "rfidBox" })
            QCOMPARE(border(box), Green);
        QCOMPARE(value("rfidBox", "Status"), QStringLiteral("online"));
        QCOMPARE(value("dispenserBox", "Status"), QStringLiteral("online"));

        // The faults come one at a time and each is cleared again, since the simulators are shared
        // with the tests that follow. The text is waited for; the border is then compared at once,
        // as it has to change together with it.
        lane->machine->setServiceUp(CardMachineSimulator::Service::Rfid, false);
        QTRY_COMPARE_WITH_TIMEOUT(value("rfidBox", "Status"), QStringLiteral("offline"), ScreenLane::Timeout);
        QCOMPARE(border("rfidBox"), Red);
        lane->machine->setServiceUp(CardMachineSimulator::Service::Rfid, true);
        QTRY_COMPARE_WITH_TIMEOUT(value("rfidBox", "Status"), QStringLiteral("online"), ScreenLane::Timeout);
        QCOMPARE(border("rfidBox"), Green);

        lane->machine->setJammed(true);
        QTRY_COMPARE_WITH_TIMEOUT(value("dispenserBox", "Status"), QStringLiteral("Error"), ScreenLane::Timeout);
        QCOMPARE(border("dispenserBox"), Red);
        // A fault in the dispenser also turns the box of the terminal as a whole red.
        QCOMPARE(border("terminalBox"), Red);
        lane->machine->setJammed(false);
        QTRY_COMPARE_WITH_TIMEOUT(value("dispenserBox", "Status"), QStringLiteral("online"), ScreenLane::Timeout);

        lane->barrierSim.setStatusBit(BarrierSimulator::ErrorBit, true);
        QTRY_COMPARE_WITH_TIMEOUT(border("barrierBox"), Red, ScreenLane::Timeout);
        QCOMPARE(value("barrierBox", "State"), QStringLiteral("3"));
        QCOMPARE(value("barrierBox", "Reason"), QStringLiteral("Error present"));
        lane->barrierSim.setStatusBit(BarrierSimulator::ErrorBit, false);
        QTRY_COMPARE_WITH_TIMEOUT(border("barrierBox"), Green, ScreenLane::Timeout);
    }

    // The operator's answers are stored; the colour test hides the header
    // until its last tap; FINISH saves the report and shows it with its QR
    // code, and closing that leaves the diagnostics.
    void operatorChecks()
    {
        QObject *page = tech->cardDiagnostics();
        QVERIFY(page);
        Diagnostics *diagnostics = lane->manager()->diagnostics();
        QObject *dialog = lane->find("checkDialog", page);

        // Waits for "opened", which turns true only when the dialog has finished appearing, and
        // afterwards for it to be gone. A tap made in between could land on the dialog instead of
        // the next row.
        auto answer = [&](const char *check, const char *button) {
            lane->tap(lane->findItem(check, page));
            QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), ScreenLane::Timeout);
            lane->tap(lane->findItem(button, dialog));
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), ScreenLane::Timeout);
        };
        // One check is answered with yes and the next with no. The differing results also show, in
        // the QR code further down, that the two fields are not swapped.
        answer("checkBuzzer", "popupYes");
        QCOMPARE(diagnostics->buzzer(), QStringLiteral("OK"));
        answer("checkLeds", "popupNo");
        QCOMPARE(diagnostics->leds(), QStringLiteral("ERROR"));

        QQuickItem *header = tech->settings()->property("header").value<QQuickItem *>();
        lane->tap(lane->findItem("checkRgb", page));
        // The card diagnostics lie at depth 2 and the colour test opens on top of them, at 3.
        // After its last tap the depth is 2 again.
        QTRY_COMPARE_WITH_TIMEOUT(tech->depth(), 3, ScreenLane::Timeout);
        QVERIFY(tech->settled());
        QVERIFY(!header->isVisible());
        // The point only has to lie on the colour test's page. The third tap ends the test and
        // brings up the question.
        for (int tap = 0; tap < 3; ++tap)
            lane->tap(QPoint(512, 300));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), ScreenLane::Timeout);
        QCOMPARE(dialog->property("text").toString(), QStringLiteral("Was the RGB test successful?"));
        QVERIFY(header->isVisible());
        QCOMPARE(tech->depth(), 2);
        // The dialog has opened by itself this time, so answer(), which begins by tapping a row,
        // does not fit.
        lane->tap(lane->findItem("popupYes", dialog));
        QCOMPARE(diagnostics->rgbTest(), QStringLiteral("OK"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), ScreenLane::Timeout);

        QObject *report = lane->find("reportPopup", page);
        lane->tap(lane->findItem("finishButton", page));
        QTRY_VERIFY_WITH_TIMEOUT(report->property("opened").toBool(), ScreenLane::Timeout);
        // Only the beginning is compared, as the rest of the file's name is not fixed.
        QVERIFY(report->property("text").toString().startsWith("Test report saved successfully:\n./TestReport_"));
        QVERIFY(report->property("image").toUrl().toString().startsWith("data:image/svg"));

        // As drawn: the pop-up 400 x 300, the code 200 x 200 rendered at that
        // size, the message whole below it; a reader decodes the code from a
        // picture of the pop-up.
        QQuickItem *frame = report->property("background").value<QQuickItem *>();
        // A pop-up is not an item itself; its frame and its contents are separate items, so the
        // searches start from its background and contentItem.
        QQuickItem *code = lane->findItem("popupImage", report->property("contentItem").value<QObject *>());
        QQuickItem *text = lane->findItem("popupText", report->property("contentItem").value<QObject *>());
        QVERIFY(frame && code && text);
        QTRY_COMPARE_WITH_TIMEOUT(code->property("status").toInt(), 1 /* Image.Ready */, ScreenLane::Timeout);
        const QRect popupRect = ScreenLane::sceneRect(frame);
        QCOMPARE(popupRect.size(), QSize(400, 300));
        QCOMPARE(ScreenLane::sceneRect(code).size(), QSize(200, 200));
        // The code is rendered at exactly the size it is drawn, so its squares are not blurred by
        // scaling, which would make it harder to read.
        QCOMPARE(code->property("sourceSize").toSize(), QSize(200, 200));
        const QRect textRect = ScreenLane::sceneRect(text);
        QVERIFY(popupRect.contains(textRect));
        QVERIFY(textRect.top() >= ScreenLane::sceneRect(code).bottom());
        // contentHeight is what the wrapped message needs and height is what it has been given. A
        // larger need would mean lines cut off or drawn outside the item.
        QVERIFY2(text->property("contentHeight").toReal() <= text->height(),
                 qPrintable(QStringLiteral("message %1 px high in %2 px").arg(text->property("contentHeight").toReal()).arg(text->height())));
        QString error;
        const QImage shown = lane->grab().copy(popupRect);
        const QStringList fields = Pictures::decodeQrCode(shown, &error).split(';');
        // The picture is written only when decoding fails, so that there is something to look at.
        if (!error.isEmpty())
            shown.save(Pictures::takenFolder() + "/report-popup.png");
        QVERIFY2(error.isEmpty(), qPrintable(error + " (the pop-up: report-popup.png among the pictures taken)"));
        // Has to come before the fields are read: the highest index used is 22, the last of 23,
        // and QStringList::at() requires an index within the list.
        QCOMPARE(fields.size(), 23);
        QCOMPARE(fields.at(0), lane->terminal()->serialNum());
        QCOMPARE(fields.at(3), QCoreApplication::applicationVersion());
        QCOMPARE(fields.at(15), QStringLiteral("OK"));    // buzzer
        QCOMPARE(fields.at(16), QStringLiteral("ERROR")); // LEDs
        QCOMPARE(fields.at(22), QStringLiteral("OK"));    // RGB test

        // Closing the report leaves the diagnostics as well, so the depth falls from 2 to 1, the
        // menu.
        QMetaObject::invokeMethod(report, "close");
        QTRY_COMPARE_WITH_TIMEOUT(tech->depth(), 1, ScreenLane::Timeout);
    }

    // A card test runs from its row: the button offers to stop it while it
    // runs and to run it again once the test has ended.
    void cardTestRow()
    {
        QObject *page = tech->cardDiagnostics();
        QVERIFY(page);
        QQuickItem *run = lane->findItem("testButton_dispense", page);
        // The button may be disabled when the page has just opened, and a tap on it would then do
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(run->isEnabled(), ScreenLane::Timeout);
        QCOMPARE(run->property("text").toString(), QStringLiteral("Run Dispenser Test"));

        // Set up before the tap, as a spy records only the signals that come after it was made.
        QSignalSpy finished(lane->manager()->diagnostics(), &Diagnostics::testFinished);
        lane->tap(run);
        // Compared without waiting: the label has to change with the tap itself, so that a second
        // tap is understood as a stop.
        QCOMPARE(run->property("text").toString(), QStringLiteral("Stop Dispenser Test"));
        QVERIFY(finished.count() == 1 || finished.wait(60000));
        // The spy keeps the signal's arguments as variants. The first argument of the first
        // emission is the finished test, whose own error text serves as the failure message.
        const Test test = finished.first().first().value<Test>();
        QVERIFY2(test.result, qPrintable(test.error));
        QCOMPARE(test.name, QStringLiteral("dispense"));
        QCOMPARE(run->property("text").toString(), QStringLiteral("Run Dispenser Test"));
    }

    void bubbleColours_data()
    {
        QTest::addColumn<QString>("table");
        // "row" is what the table is given: a title, a value and, in the last two cases, its own
        // "red" value. "shown" is the text expected on screen, which for the cameras differs from
        // the value: "ON" reads "OK" and an empty value "Pending...".
        QTest::addColumn<QVariantMap>("row");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QColor>("colour");

        auto row = [](const QString &title, const QVariant &value) {
            return QVariantMap{ { "title", title }, { "value", value } };
        };
        // A jammed dispenser, an open door, a dead service must not read as healthy.
        QTest::newRow("jammed") << "Dispenser" << row("Jammed", true) << "true" << Red;
        // The title decides what a value means: false is healthy for "Jammed" but a fault for
        // "Service". The titles are therefore kept in the tables' own spelling, "Catridge"
        // included.
        QTest::newRow("not jammed") << "Dispenser" << row("Jammed", false) << "false" << Green;
        QTest::newRow("door opened") << "Dispenser" << row("Catridge Door Opened", true) << "true" << Red;
        QTest::newRow("service down") << "RFID" << row("Service", false) << "false" << Red;
        QTest::newRow("service up") << "RFID" << row("Service", true) << "true" << Green;
        QTest::newRow("device inactive") << "RFID" << row("Device Active", false) << "false" << Red;
        QTest::newRow("reader error state") << "RFID" << row("Device State", 5) << "5" << Red;
        QTest::newRow("reader idle state") << "RFID" << row("Device State", 1) << "1" << Green;
        QTest::newRow("barrier error state") << "Barrier" << row("State", 3) << "3" << Red;
        QTest::newRow("barrier ready state") << "Barrier" << row("State", 2) << "2" << Green;
        QTest::newRow("cartridge empty") << "Dispenser" << row("Catridge Status", "empty") << "empty" << Red;
        QTest::newRow("cartridge at 0 %") << "Dispenser" << row("Catridge Percent", 0) << "0" << Red;
        QTest::newRow("cartridge at 40 %") << "Dispenser" << row("Catridge Percent", 40) << "40" << Green;
        QTest::newRow("disconnected") << "Barrier" << row("Reason", "Disconnected") << "Disconnected" << Red;
        QTest::newRow("other row, Error") << "Barrier" << row("Status", "Error") << "Error" << Red;
        QTest::newRow("other row, Failed") << "Barrier" << row("Status", "Failed") << "Failed" << Red;
        QTest::newRow("other row, text") << "Barrier" << row("Status", "Ready") << "Ready" << Blue;
        QTest::newRow("camera on") << "Camera" << row("ALPR Front", "ON") << "OK" << Green;
        QTest::newRow("camera off") << "Camera" << row("ALPR Front", "OFF") << "Error" << Red;
        QTest::newRow("camera unknown") << "Camera" << row("ALPR Front", "") << "Pending..." << Amber;
        // A row naming its own red value: the reader's Error is 5, not 3.
        QVariantMap own = row("State", 3);
        // Replaces the value that counts as a fault for this row. With 5 named, a State of 3, red
        // in the Barrier table above, becomes green, and only 5 is red.
        own["red"] = 5;
        QTest::newRow("own red value, other") << "RFID" << own << "3" << Green;
        own["value"] = 5;
        QTest::newRow("own red value, equal") << "RFID" << own << "5" << Red;
    }

    // The status tables colour a value by what it is, whatever its type.
    void bubbleColours()
    {
        QFETCH(QString, table);
        QFETCH(QVariantMap, row);
        QFETCH(QString, shown);
        QFETCH(QColor, colour);

        QQmlComponent component(lane->manager()->engine());
        // The URL is only a pretended place for this text. It makes the relative import resolve:
        // "../../controls" seen from qml/screens/settings is qml/controls.
        component.setData("import QtQuick 2.15\nimport \"../../controls\"\nCustomBubbleTable { width: 300 }",
                          QUrl("qrc:/qml/screens/settings/BubbleProbe.qml"));
        // The table is created on its own, without a parent or a window, so it is deleted here at
        // the end of the test and is judged by its properties alone. create() returns null on a
        // QML error, which errorString() then explains.
        std::unique_ptr<QObject> probe(component.create());
        QVERIFY2(probe, qPrintable(component.errorString()));
        probe->setProperty("title", table);
        probe->setProperty("rows", QVariantList{ row });
        QObject *value = lane->find("bubbleValue_" + row["title"].toString(), probe.get());
        QVERIFY(value);
        QCOMPARE(value->property("text").toString(), shown);
        QCOMPARE(value->property("color").value<QColor>(), colour);
    }
};

VT_SCREEN_TEST_MAIN(TestMaintenance)

#include "tst_maintenance.moc"
