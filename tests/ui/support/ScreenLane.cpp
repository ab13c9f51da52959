#include "ScreenLane.h"

#include "LaneSettings.h"
#include "Logger.h"
#include "Ethernet.h"
#include "IPv4.h"
#include "Net.h"
#include "Network.h"
#include "StartUp.h"
#include "StorageBox.h"
#include "board_gpio.h"

#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QSet>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

#include <vector>

const QString ScreenLane::PictureDate = QStringLiteral("24-06-2026");
const QString ScreenLane::PictureTime = QStringLiteral("10:35");

ScreenLane::ScreenLane(LaneEnvironment &environment, const Options &options)
    : environment(environment)
    , options(options)
{
    static int serial = 0;
    ++serial;
    installLogHandlers();
    BoardSimReset();
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(folder.path()); // database and event log land here
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
    StorageBox::setSettingsFile(folder.filePath("box.ini"));

    bo.setTls(environment.tls.serverConfiguration(true));
    bo.listen();
    barrierSim.setTravelTime(50);
    barrierPort = Net::startOnFreePort([this](quint16 port) { return barrierSim.start(port); });

    bus.listen();

    root = QStringLiteral("slane%1").arg(serial);
    QMap<QString, QVariant> settings =
        laneSettings(root, folder, barrierPort, Net::freePort(), bo.url(), environment.tls);
    settings["mqtt/host"] = environment.broker.host();
    settings["mqtt/port"] = environment.broker.port();
    settings["mqtt/base"] = root + "/ui";
    settings["topics/inspector"] = root + "/inspector";
    settings["log/syslog"] = false;
    // A loaded machine (sanitizers, tests side by side) must not read as a lost barrier.
    settings["barrier/timeout"] = 3000;
    settings["esb/url"] = bus.url(QStringLiteral("/")).toString();
    settings["esb/ignoreSslErrors"] = true;
    settings["gui/locale"] = options.locale;
    for (auto it = options.settings.constBegin(); it != options.settings.constEnd(); ++it)
        settings[it.key()] = it.value();
    m_config = std::make_unique<Config>(folder.filePath("gui.conf"), settings);

    writeLaneIds(folder);

    simClient.setHostname(environment.broker.host());
    simClient.setPort(environment.broker.port());
    simClient.setClientId(QStringLiteral("smachine-%1").arg(serial));
    machine = std::make_unique<CardMachineSimulator>(simClient, root + "/rfid", root + "/dispenser");
    machine->setModel(options.model);
    if (options.registered)
        bo.setApiKey(QStringLiteral("key-1"));
    network = std::make_unique<sim::NetworkSimulator>(root + "/network");
}

void ScreenLane::installLogHandlers()
{
    manager::Logger::instance();
    QmlWarnings::installHandler();
}

QStringList ScreenLane::shutDown()
{
    m_manager.reset();
    return qmlWarnings();
}

ScreenLane::~ScreenLane()
{
    m_warnings.reset();
    m_manager.reset();
    m_config.reset();
    QDir::setCurrent(m_previousDir);
}

bool ScreenLane::start()
{
    static const bool fontAdded = [] {
        StartUp::useApplicationFont();
        return true;
    }();
    Q_UNUSED(fontAdded);

    simClient.connect();
    if (!network->start(environment.broker.host(), environment.broker.port()))
        qWarning("network service simulator did not start");

    m_manager = std::make_unique<GUIManager>(*m_config);
    if (options.registered)
        m_manager->terminal()->database()->setParam("apiKey", QStringLiteral("key-1"));
    m_manager->terminal()->barrier()->setStatusInterval(20);
    m_manager->terminal()->barrier()->setReconnectInterval(100);
    m_manager->terminal()->board()->setPollInterval(3600 * 1000);
    m_manager->mqtt()->setRetryMillis(100);

    // The logger's rules silence the toolkit's categories, where some of
    // QML's warnings are reported; those are let through again.
    QLoggingCategory::setFilterRules(QStringLiteral("*=true\n*.debug=false\nqt.*=false\n"
                                                    "qt.qml*.warning=true\nqt.quick*.warning=true\n"
                                                    "qt.qml*.critical=true\nqt.quick*.critical=true"));
    m_warnings = std::make_unique<QmlWarnings>();
    m_manager->load();
    const QList<QObject *> roots = m_manager->engine()->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!m_window) {
        qWarning("the window did not load");
        return false;
    }
    if (!QTest::qWaitForWindowExposed(m_window, Timeout)) {
        qWarning("the window was not exposed");
        return false;
    }
    const bool settled = QTest::qWaitFor(
        [this] {
            const Terminal::State state = terminal()->state();
            return state == Terminal::Ready || (state == Terminal::Error && !options.registered);
        },
        Timeout);
    if (!settled) {
        qWarning() << "terminal state" << terminal()->state() << terminal()->reason();
        return false;
    }
    // The network service tells its Ethernet addresses (the registration page shows them).
    network->publishStatus();
    network->publishEthernetState();
    const bool addressed = QTest::qWaitFor(
        [this] { return !terminal()->network()->ethernet()->ipv4()->address().isEmpty(); }, Timeout);
    if (!addressed)
        qWarning("the Ethernet address did not arrive");
    return addressed;
}

QString ScreenLane::shownScreen() const
{
    return m_window ? m_window->property("currentScreen").toString() : QString();
}

QQuickItem *ScreenLane::screenItem(const QString &name) const
{
    QObject *loader = find("screen_" + name);
    return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
}

namespace {

// Depth first over the object tree and, for items, the visual tree (items
// made by a repeater or a loader need not be QObject children of their parent).
QObject *findIn(QObject *object, const QString &objectName, QSet<QObject *> &seen)
{
    if (!object || seen.contains(object))
        return nullptr;
    seen.insert(object);
    if (object->objectName() == objectName)
        return object;
    QList<QObject *> next = object->children();
    if (auto *window = qobject_cast<QQuickWindow *>(object))
        next.prepend(window->contentItem());
    if (auto *item = qobject_cast<QQuickItem *>(object)) {
        for (QQuickItem *child : item->childItems())
            next.append(child);
    }
    for (QObject *child : qAsConst(next)) {
        if (QObject *found = findIn(child, objectName, seen))
            return found;
    }
    return nullptr;
}

} // namespace

QObject *ScreenLane::find(const QString &objectName, QObject *under) const
{
    QSet<QObject *> seen;
    return findIn(under ? under : static_cast<QObject *>(m_window.data()), objectName, seen);
}

QQuickItem *ScreenLane::findItem(const QString &objectName, QObject *under) const
{
    return qobject_cast<QQuickItem *>(find(objectName, under));
}

bool ScreenLane::showScreen(const QString &name)
{
    m_manager->setScreen(name);
    return waitShown(name);
}

bool ScreenLane::waitShown(const QString &name, int msec)
{
    const bool shown = QTest::qWaitFor(
        [&] {
            QQuickItem *item = screenItem(name);
            return shownScreen() == name && item && isShown(item);
        },
        msec);
    if (!shown)
        qWarning() << "the window shows" << shownScreen() << "wanted" << name;
    return shown;
}

void ScreenLane::tap(const QPoint &point)
{
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, point);
}

void ScreenLane::tap(QQuickItem *item)
{
    tap(sceneRect(item).center());
}

QRect ScreenLane::sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

bool ScreenLane::isShown(const QQuickItem *item)
{
    for (const QQuickItem *at = item; at; at = at->parentItem()) {
        if (!at->isVisible())
            return false;
    }
    return true;
}

namespace {

// Images still loading anywhere under the item.
bool loading(QQuickItem *item)
{
    if (item->metaObject()->indexOfProperty("progress") >= 0 && item->inherits("QQuickImageBase")
        && item->property("status").toInt() == 2)
        return true;
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(), loading);
}

} // namespace

QImage ScreenLane::grab()
{
    if (QObject *clock = find(QStringLiteral("clock"))) {
        clock->setProperty("running", false);
        clock->setProperty("dateText", PictureDate);
        clock->setProperty("timeText", PictureTime);
    }
    if (!QTest::qWaitFor([this] { return !loading(m_window->contentItem()); }, Timeout))
        qWarning("images still loading");
    return m_window->grabWindow();
}

Pictures::Result ScreenLane::comparePicture(const QString &name, const QStringList &ignoredItems)
{
    const QImage picture = grab();
    QList<QRect> ignored;
    QQuickItem *screen = screenItem(shownScreen());
    for (const QString &itemName : ignoredItems) {
        QQuickItem *item = findItem(itemName, screen);
        if (!item)
            continue;
        // A status table's value that moves on (a time, the uptime) changes
        // its width too: its whole row is left out.
        if (itemName.startsWith(QLatin1String("bubbleValue_")) && item->parentItem())
            item = item->parentItem();
        ignored << sceneRect(item);
    }
    return Pictures::compare(picture, name, ignored);
}

void ScreenLane::setLoop(bool occupied)
{
    BoardSimSetLevel(lane::LoopLine, occupied ? 1 : 0);
    terminal()->board()->onGpiosMonitor();
}

void ScreenLane::pressButton()
{
    BoardSimSetLevel(lane::ButtonLine, 1);
    terminal()->board()->onGpiosMonitor();
    BoardSimSetLevel(lane::ButtonLine, 0);
    terminal()->board()->onGpiosMonitor();
}

bool ScreenLane::takeCard(int msec)
{
    return QTest::qWaitFor([this] { return machine->cardPlace() == CardMachineSimulator::Place::Mouth; }, msec)
        && machine->driverTakesCard();
}

bool ScreenLane::insertCard(const QJsonObject &document)
{
    return machine->driverInsertsCard(document);
}

bool ScreenLane::driveThroughBarrier(int msec)
{
    if (!QTest::qWaitFor([this] { return barrierSim.boom() == BarrierSimulator::Open; }, msec))
        return false;
    barrierSim.setLoopB(true);
    barrierSim.setLoopB(false);
    return QTest::qWaitFor([this] { return barrierSim.boom() == BarrierSimulator::Closed; }, msec);
}

namespace {

bool displayUsable()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    return display.startsWith(QLatin1Char(':'))
        && QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1).section(QLatin1Char('.'), 0, 0));
}

} // namespace

int runScreenTest(QObject *test, int argc, char *argv[])
{
    if (!displayUsable() && qEnvironmentVariableIsEmpty("VT_SCREEN_TEST_RESTARTED")) {
        // No display: the same test once more under a virtual one.
        qputenv("VT_SCREEN_TEST_RESTARTED", "1");
        std::vector<char *> args;
        static char xvfb[] = "xvfb-run", auto_[] = "-a", server[] = "-s", screen[] = "-screen 0 1280x1024x24";
        args.insert(args.end(), { xvfb, auto_, server, screen });
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp(xvfb, args.data());
        qWarning("no display, and xvfb-run could not be started");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QML_DISABLE_DISTANCEFIELD", "1");
    if (qEnvironmentVariableIsEmpty("QT_IM_MODULE"))
        qputenv("QT_IM_MODULE", "qtvirtualkeyboard");
    // A widgets application: the test library's mouse events take the
    // application object as one wherever the widgets module is linked (it
    // comes with the SVG module).
    QApplication app(argc, argv);
    StartUp::setApplicationIdentity();
    return QTest::qExec(test, argc, argv);
}

bool ScreenLane::waitSession(Session::State state) const
{
    const bool reached = QTest::qWaitFor([&] { return terminal()->session()->state() == state; }, Timeout);
    if (!reached)
        qWarning() << "session" << terminal()->session()->state() << "wanted" << state;
    return reached;
}
