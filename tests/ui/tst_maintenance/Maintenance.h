#pragma once

// What the maintenance screen tests share: stand-ins for the system tools the
// clock and the I/O board call (so that no test changes the machine's time
// zone, time synchronisation or display), and a technician's hands on the
// settings pages of a ScreenLane.

#include "Clock.h"
#include "InspectorSimulator.h"
#include "UpdateSimulator.h"
#include "ScreenLane.h"
#include "TempFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QInputMethod>
#include <QMouseEvent>
#include <QQuickItem>
#include <QtTest>

#include <memory>

// Shell scripts in front of PATH: "timedatectl", "systemctl", "sync" and
// "xrandr" record their command lines in the file "calls" and answer from
// the files "status", "zones" and "brightness" of the same folder; "set-ntp"
// changes what "status" reports, as the system's own tool does.
class FakeSystemTools
{
public:
    bool install()
    {
        if (!m_tmp.isValid())
            return false;
        script("timedatectl", "echo \"timedatectl $*\" >> \"$dir/calls\"\n"
                              "case \"$1\" in\n"
                              "  status) cat \"$dir/status\" ;;\n"
                              "  --no-pager) cat \"$dir/zones\" ;;\n"
                              "  set-ntp) [ \"$2\" = true ] && on=yes || on=no\n"
                              "           sed -i \"s/^\\(System clock synchronized\\|.*service active\\): .*/\\1: $on/\" \"$dir/status\" ;;\n"
                              "esac\n"
                              "exit 0\n");
        script("systemctl", "echo \"systemctl $*\" >> \"$dir/calls\"\nexit 0\n");
        script("sync", "exit 0\n");
        script("xrandr", "case \"$1\" in\n"
                         "  --verbose) printf 'HDMI-1 connected\\n\\tBrightness: %s\\n' \"$(cat \"$dir/brightness\")\" ;;\n"
                         "  *) echo \"xrandr $*\" >> \"$dir/calls\"; echo \"$4\" > \"$dir/brightness\" ;;\n"
                         "esac\n"
                         "exit 0\n");
        setStatus("Europe/Athens", false, false);
        m_tmp.writeFile("zones", "Europe/Athens\nEurope/Berlin\nUTC\n");
        m_tmp.writeFile("timesyncd.conf", "[Time]\nNTP=pool.lane.test\n");
        m_tmp.writeFile("brightness", "0.50\n");
        qputenv("PATH", m_tmp.filePath("bin").toUtf8() + ":" + qgetenv("PATH"));
        manager::Clock::ConfigFile = m_tmp.filePath("timesyncd.conf");
        manager::Clock::TempDir = m_tmp.filePath("work");
        manager::Clock::SyncProgram = m_tmp.filePath("bin/sync");
        m_tmp.makeDir("work");
        return true;
    }

    void setStatus(const QByteArray &zone, bool synced, bool active)
    {
        m_tmp.writeFile("status", "                Time zone: " + zone + " (EET, +0200)\n"
                                  "System clock synchronized: " + QByteArray(synced ? "yes" : "no") + "\n"
                                  "systemd-timesyncd.service active: " + QByteArray(active ? "yes" : "no") + "\n");
    }

    QStringList calls() const
    {
        return QString::fromUtf8(m_tmp.readFile("calls")).split('\n', Qt::SkipEmptyParts);
    }
    void clearCalls() { QFile::remove(m_tmp.filePath("calls")); }
    QByteArray ntpConfig() const { return m_tmp.readFile("timesyncd.conf"); }

private:
    void script(const QString &name, const QByteArray &body)
    {
        const QString path = m_tmp.writeFile("bin/" + name, "#!/bin/sh\ndir='" + m_tmp.path().toUtf8() + "'\n" + body);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    TempFolder m_tmp;
};

// The settings pages as a technician reaches them.
class Maintenance
{
public:
    // A barrier controller that answers late while the machine is busy
    // drawing must not take the lane out of service in the middle of a test:
    // the lane that becomes ready again takes the technician's PIN pad away.
    // Two such tests side by side per core held a status read for over 5 s.
    static ScreenLane::Options laneOptions()
    {
        return ScreenLane::Options{ CardMachineSimulator::ModelIssue, true, "en_US", { { "barrier/timeout", 20000 } } };
    }

    explicit Maintenance(ScreenLane &lane) : lane(lane) {}

    // A finger put down at one point, moved to another and lifted there.
    void drag(const QPoint &from, const QPoint &to)
    {
        QQuickWindow *window = lane.window();
        const struct
        {
            QEvent::Type type;
            QPoint at;
            Qt::MouseButtons buttons;
        } steps[] = { { QEvent::MouseButtonPress, from, Qt::LeftButton },
                      { QEvent::MouseMove, (from + to) / 2, Qt::LeftButton },
                      { QEvent::MouseMove, to, Qt::LeftButton },
                      { QEvent::MouseButtonRelease, to, Qt::NoButton } };
        for (const auto &step : steps) {
            QMouseEvent event(step.type, step.at, window->mapToGlobal(step.at),
                              step.type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, step.buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &event);
            QCoreApplication::processEvents();
        }
    }

    // Logs in with the configured PIN; the login screen moves to "Settings".
    bool login()
    {
        lane.manager()->settingsLoginRequest(lane.config().get("gui/settingsPin").toString());
        return lane.waitShown(QStringLiteral("Settings")) && settled();
    }

    QQuickItem *settings() const { return lane.screenItem(QStringLiteral("Settings")); }
    QObject *stack() const { return lane.find(QStringLiteral("settingsStack"), settings()); }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem *page() const { return stack()->property("currentItem").value<QQuickItem *>(); }
    QString title() const { return lane.find(QStringLiteral("settingsTitle"), settings())->property("text").toString(); }

    // The stack has stopped moving, and a frame has been drawn since: items
    // are laid out (polished) only then, and a tap before would miss them.
    bool settled() const
    {
        if (!QTest::qWaitFor([this] { return !stack()->property("busy").toBool(); }, ScreenLane::Timeout))
            return false;
        // The frame is told from the render thread: queued to an object of
        // this thread, which takes nothing from it once it is gone.
        QObject receiver;
        bool drawn = false;
        QObject::connect(lane.window(), &QQuickWindow::frameSwapped, &receiver, [&drawn] { drawn = true; },
                         Qt::QueuedConnection);
        lane.window()->update();
        return QTest::qWaitFor([&drawn] { return drawn; }, ScreenLane::Timeout);
    }

    // Taps a menu row and waits for its page. The stack takes no taps while it moves.
    bool open(const QString &title)
    {
        QQuickItem *row = lane.findItem("menuRow_" + title, settings());
        if (!row || !settled())
            return false;
        lane.tap(row);
        return QTest::qWaitFor([this] { return depth() == 2; }, ScreenLane::Timeout) && settled();
    }

    // Taps an item of the current page and waits until the stack has the depth.
    bool tapTo(const QString &objectName, int expectedDepth)
    {
        QQuickItem *item = lane.findItem(objectName, page());
        if (!item || !settled())
            return false;
        lane.tap(item);
        return QTest::qWaitFor([&] { return depth() == expectedDepth; }, ScreenLane::Timeout) && settled();
    }

    bool back()
    {
        const int before = depth();
        QQuickItem *button = lane.findItem(QStringLiteral("headerBackButton"), settings());
        if (!button || !settled())
            return false;
        lane.tap(button);
        return QTest::qWaitFor([&] { return depth() == before - 1; }, ScreenLane::Timeout) && settled();
    }

    QObject *item(const QString &objectName) const { return lane.find(objectName, page()); }

    // Logged in (again, when the session has ended) and at the menu.
    bool atMenu()
    {
        if (lane.shownScreen() != QLatin1String("Settings") && !login())
            return false;
        while (depth() > 1) {
            if (!back())
                return false;
        }
        return true;
    }
    // The menu, then the page of that row.
    bool reopen(const QString &title) { return atMenu() && open(title); }

    // The network page's tab, once it has slid into view.
    bool showNetworkTab(int index)
    {
        item(QStringLiteral("networkSwipe"))->setProperty("currentIndex", index);
        QQuickItem *tab = lane.findItem(index == 0 ? QStringLiteral("networkGeneral") : QStringLiteral("networkEthernet"), page());
        // At rest: exactly at the page's left edge, not a fraction of a pixel before.
        return QTest::qWaitFor([&] { return qFuzzyIsNull(tab->mapToScene(QPointF(0, 0)).x()); }, ScreenLane::Timeout);
    }

    // The window's theme, switched as a technician does on the display page;
    // back at the menu afterwards.
    bool setDarkTheme(bool dark)
    {
        if (!reopen(QStringLiteral("Display")))
            return false;
        QQuickItem *toggle = lane.findItem(QStringLiteral("darkThemeSwitch"), page());
        if (!toggle)
            return false;
        if (toggle->property("checked").toBool() != dark)
            lane.tap(toggle);
        return toggle->property("checked").toBool() == dark && atMenu();
    }

    // The diagnostics' second page (card tests and operator checks), from the menu.
    QObject *cardDiagnostics()
    {
        if (!reopen(QStringLiteral("Diagnostics")))
            return nullptr;
        lane.tap(lane.findItem(QStringLiteral("nextPage"), page()));
        QObject *found = nullptr;
        const bool loaded = QTest::qWaitFor(
            [&] { return (found = lane.find(QStringLiteral("cardDiagnostics"), page())) != nullptr; }, ScreenLane::Timeout);
        return loaded ? found : nullptr;
    }

    // ---- the on-screen keyboard ----
    // The panel of the area's keyboard (the input method may have moved it
    // to the window's root item).
    QQuickItem *keyboardPanel() const { return lane.findItem(QStringLiteral("inputPanel")); }
    // The layout on show: "main" (letters), "numbers", "digits", ...
    QString keyboardLayout() const
    {
        QObject *keyboard = keyboardPanel()->property("keyboard").value<QObject *>();
        return keyboard ? keyboard->property("layoutType").toString() : QString();
    }
    // Up (at rest at the bottom of its area) or down (out of sight below it).
    bool keyboardUp(bool up) const
    {
        QQuickItem *panel = keyboardPanel();
        return panel && QTest::qWaitFor(
                   [&] {
                       QQuickItem *area = lane.findItem(QStringLiteral("keyboardLoader"), settings());
                       const qreal bottom = area->mapToItem(panel->parentItem(), QPointF(0, area->height())).y();
                       return qFuzzyCompare(panel->y() + 1, (up ? bottom - panel->height() : bottom) + 1)
                           && qGuiApp->inputMethod()->isVisible() == up;
                   },
                   ScreenLane::Timeout);
    }
    // The keys of the layout on show.
    QList<QQuickItem *> keys() const
    {
        QList<QQuickItem *> found;
        QList<QQuickItem *> pending{ keyboardPanel() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (!item->isVisible())
                continue;
            if (item->metaObject()->indexOfProperty("key") >= 0 && item->metaObject()->indexOfProperty("text") >= 0
                && item->isEnabled() && item->width() > 0)
                found << item;
            pending << item->childItems();
        }
        return found;
    }
    // The key that shows this text (a letter in either case), or with this key code.
    QQuickItem *key(const QString &text, int code = 0) const
    {
        const QList<QQuickItem *> all = keys();
        for (QQuickItem *item : all) {
            if (code ? item->property("key").toInt() == code
                     : item->property("text").toString().compare(text, Qt::CaseInsensitive) == 0)
                return item;
        }
        return nullptr;
    }
    // Taps the keys of a text, one by one, as a technician does; a letter in
    // the case the keyboard offers (it may start in capitals). What the keys
    // said, or an empty text when a key is missing.
    QString typeOnKeyboard(const QString &text)
    {
        QString typed;
        for (const QChar c : text) {
            QQuickItem *item = key(c);
            if (!item) {
                qWarning() << "no key" << c << "in the layout" << keyboardLayout();
                return QString();
            }
            // A letter key keeps its text and shows it in capitals while shifted.
            const QString said = item->property("text").toString();
            typed += item->property("uppercased").toBool() ? said.toUpper() : said;
            lane.tap(item);
        }
        return typed;
    }
    // The Enter key of the layout on show.
    QQuickItem *enterKey() const { return key(QString(), Qt::Key_Return); }

    // The QML warnings recorded since the last call.
    QStringList newWarnings()
    {
        const QStringList warnings = lane.qmlWarnings().mid(m_warningsSeen);
        m_warningsSeen += warnings.size();
        return warnings;
    }

    // The user's choice in a ComboBox: the index, then the signal only a user raises.
    static void choose(QObject *combo, int index)
    {
        combo->setProperty("currentIndex", index);
        QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
    }
    // Text typed into a field and the edit finished.
    static void type(QObject *field, const QString &text)
    {
        field->setProperty("text", text);
        QMetaObject::invokeMethod(field, "editingFinished");
    }

    ScreenLane &lane;

private:
    int m_warningsSeen = 0;
};

// A lane for the maintenance tests: the system tools stood in for, the
// inspector and update services simulated beside the lane's own, the
// network's status published, and a technician at the window.
struct MaintenanceLane
{
    bool start()
    {
        if (!tools.install() || !env.start())
            return false;
        lane = std::make_unique<ScreenLane>(env, Maintenance::laneOptions());
        inspector = std::make_unique<sim::InspectorSimulator>(lane->root + "/inspector");
        update = std::make_unique<sim::UpdateSimulator>(lane->root + "/update");
        if (!inspector->start(env.broker.host(), env.broker.port()) || !update->start(env.broker.host(), env.broker.port())
            || !lane->start() || !lane->network->publishStatus())
            return false;
        tech = std::make_unique<Maintenance>(*lane);
        // The speaker's volume as the service tells it, before any page shows it.
        inspector->setVolume(inspector->volume());
        return QTest::qWaitFor(
            [this] {
                return lane->terminal()->network()->connectivity() == QLatin1String("Full")
                    && lane->manager()->update()->status() == QLatin1String("Idle")
                    && lane->manager()->inspector()->audioVolume() == inspector->volume();
            },
            ScreenLane::Timeout);
    }

    void stop()
    {
        tech.reset();
        lane.reset();
        inspector.reset();
        update.reset();
    }

    FakeSystemTools tools;
    LaneEnvironment env;
    std::unique_ptr<ScreenLane> lane;
    std::unique_ptr<sim::InspectorSimulator> inspector;
    std::unique_ptr<sim::UpdateSimulator> update;
    std::unique_ptr<Maintenance> tech;
};
