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
#include <QApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QSet>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // A loaded machine (sanitizers, tests side by side) must not read as a lost barrier or service bus.
    settings["barrier/timeout"] = 10000;
    settings["esb/responseTimeoutMsec"] = 10000;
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

void ScreenLane::tell(const QString &text)
{
    QTest::qWarn(qPrintable(text));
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
        tell(QStringLiteral("network service simulator did not start"));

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
        tell(QStringLiteral("the window did not load"));
        return false;
    }
    if (!QTest::qWaitForWindowExposed(m_window, Timeout)) {
        tell(QStringLiteral("the window was not exposed"));
        return false;
    }
    // The window has the focus, as the kiosk's only window does: the
    // application's focus object is then the item being edited, and the input
    // method learns its hints (a test server has no window manager to give it).
    m_window->requestActivate();
    if (!QTest::qWaitForWindowActive(m_window, Timeout)) {
        tell(QStringLiteral("the window did not become active"));
        return false;
    }
    // The application's own rule picks the screen again whenever the
    // terminal's type or state changes: both have come to where they stay.
    const bool settled = QTest::qWaitFor(
        [this] {
            const Terminal::State state = terminal()->state();
            return !terminal()->type().isEmpty()
                && (state == Terminal::Ready || (state == Terminal::Error && !options.registered));
        },
        Timeout);
    if (!settled) {
        QString text;
        QDebug(&text) << "terminal state" << terminal()->state() << terminal()->reason();
        tell(text);
        return false;
    }
    // The network service tells its Ethernet addresses (the registration page shows them).
    network->publishStatus();
    network->publishEthernetState();
    const bool addressed = QTest::qWaitFor(
        [this] { return !terminal()->network()->ethernet()->ipv4()->address().isEmpty(); }, Timeout);
    if (!addressed)
        tell(QStringLiteral("the Ethernet address did not arrive"));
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
        tell(QStringLiteral("the window shows %1, wanted %2").arg(shownScreen(), name));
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
        tell(QStringLiteral("images still loading"));
    return m_window->grabWindow();
}

namespace {

// The rectangles where the window draws glyphs and icons: its texts, images
// and effects (an icon drawn in a colour), also those hidden on their own
// under a shown parent (a line or an icon that should show).
void collectDetails(const QQuickItem *item, QList<QRect> &details)
{
    const QList<QQuickItem *> children = item->childItems();
    const bool text = item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
    const bool image = item->inherits("QQuickImageBase") || item->inherits("QQuickShaderEffect");
    const bool effect = std::any_of(children.begin(), children.end(),
                                    [](const QQuickItem *child) { return child->inherits("QQuickShaderEffect"); });
    if ((text || image || effect) && item->width() > 0 && item->height() > 0)
        details << ScreenLane::sceneRect(item);
    if (!item->isVisible())
        return;
    for (const QQuickItem *child : children)
        collectDetails(child, details);
}

} // namespace

Pictures::Result ScreenLane::comparePicture(const QString &name, const QStringList &ignoredItems)
{
    const QImage picture = grab();
    return Pictures::compare(picture, name, ignoredRects(ignoredItems), detailRects());
}

QList<QRect> ScreenLane::detailRects() const
{
    QList<QRect> details;
    collectDetails(m_window->contentItem(), details);
    return details;
}

QList<QRect> ScreenLane::ignoredRects(const QStringList &ignoredItems) const
{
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
    return ignored;
}

Pictures::Result ScreenLane::comparePictureOf(const QString &screen, const QString &name, const QStringList &ignoredItems,
                                              const std::function<bool()> &ready)
{
    Pictures::Result result;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!showScreen(screen)) {
            result.message = QStringLiteral("%1: the window does not show %2").arg(name, screen);
            return result;
        }
        if (ready && !ready()) {
            if (attempt == 1 && shownScreen() != screen) {
                qWarning().noquote() << name << ": the window left" << screen << "for" << shownScreen()
                                     << "before the picture; once more";
                continue;
            }
            result.message = QStringLiteral("%1: %2 did not come to what its picture shows").arg(name, screen);
            return result;
        }
        const QString before = shownScreen();
        result = comparePicture(name, ignoredItems);
        const QString after = shownScreen();
        if (before == screen && after == screen)
            return result;
        // The application's own rule replaced the screen: once more.
        result.matches = false;
        result.message = QStringLiteral("%1: the window showed %2 before the picture and %3 after it, not %4")
                             .arg(name, before, after, screen);
        qWarning() << qPrintable(result.message);
    }
    return result;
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
    // The truck leaves the lane's loop as it drives onto loop B, and takes a
    // while to cross it: the barrier sees it there.
    setLoop(false);
    manager::Barrier *seenBy = m_manager->terminal()->barrier();
    barrierSim.crossLoopB(2 * seenBy->statusInterval(), [seenBy] { return seenBy->loopB(); });
    return QTest::qWaitFor([this] { return barrierSim.boom() == BarrierSimulator::Closed; }, msec);
}

namespace {

// A display of the test's own: an X server started with -displayfd, which
// picks a free display number itself and writes it to the pipe once it
// accepts clients. Screen tests run side by side (ctest -j); on a shared
// display their windows would take the focus from each other, and a window
// without focus never shows the keyboard a field asks for.
class OwnDisplay
{
public:
    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        if (m_pid < 0) {
            ::close(fds[0]);
            return false;
        }
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            return false;
        qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(number));
        return true;
    }

    ~OwnDisplay()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

} // namespace

int runScreenTest(QObject *test, int argc, char *argv[])
{
    OwnDisplay display;
    if (!display.start()) {
        qWarning("the test's own X server did not start");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QML_DISABLE_DISTANCEFIELD", "1");
    if (qEnvironmentVariableIsEmpty("QT_IM_MODULE"))
        qputenv("QT_IM_MODULE", "qtvirtualkeyboard");
    int status = 0;
    {
        // A widgets application: the test library's mouse events take the
        // application object as one wherever the widgets module is linked
        // (it comes with the SVG module).
        QApplication app(argc, argv);
        StartUp::setApplicationIdentity();
        status = QTest::qExec(test, argc, argv);
    }
    return status;
}

bool ScreenLane::waitSession(Session::State state) const
{
    const bool reached = QTest::qWaitFor([&] { return terminal()->session()->state() == state; }, Timeout);
    if (!reached) {
        QString text;
        QDebug(&text) << "session" << terminal()->session()->state() << "wanted" << state;
        tell(text);
    }
    return reached;
}
