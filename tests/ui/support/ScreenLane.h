#pragma once

// The real application object on a simulated lane, with its real window:
// a broker with the card machine and the network service on it, the barrier
// controller, the back-office over HTTPS, the service bus (which grants every
// passage unless told otherwise) and the GPIO stand-in under the loop
// and the button (the environment and settings of the terminal tests), and
// GUIManager built over them as the program builds it, loading the window from
// the program's resources.
//
// Every QML warning or error while the lane exists is recorded (of any lane
// of the process: the messages do not tell which engine they came from): a
// test's cleanup() checks qmlWarnings() is empty, or shutDown() when the lane
// goes, so that the window's end is checked too. Pictures are taken with the
// clock stopped at a fixed time and compared with Pictures::compare().
//
// Use (a test's main is VT_SCREEN_TEST_MAIN, which gives it a display):
//     LaneEnvironment env;                  // in initTestCase: env.start()
//     ScreenLane lane(env, options);
//     QVERIFY(lane.start());                // window shown, terminal Ready
//     QVERIFY(lane.showScreen("Busy"));
//     const Pictures::Result picture = lane.comparePicture("busy-en", {"busyIndicator"});
//     QVERIFY2(picture.matches, qPrintable(picture.message));
//     QVERIFY(lane.shutDown().isEmpty());   // no QML warning, to the end

#include "CardMachineSimulator.h"
#include "Config.h"
#include "GUIManager.h"
#include "NetworkSimulator.h"
#include "Pictures.h"
#include "ServiceBusSimulator.h"
#include "QmlWarnings.h"
#include "TerminalFixture.h"

#include <QImage>
#include <QMap>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

struct ScreenLaneOptions
{
    // The dispenser model decides the lane: ModelIssue (entry) or ModelCollect (exit).
    QString model = CardMachineSimulator::ModelIssue;
    // The API key known on both sides; without it the terminal is not registered.
    bool registered = true;
    // "gui/locale" when the window is loaded.
    QString locale = QStringLiteral("el_GR");
    // Settings laid over the lane's.
    QMap<QString, QVariant> settings;
};

class ScreenLane
{
public:
    using Options = ScreenLaneOptions;
    static constexpr int Timeout = lane::Timeout;
    // Where the clock stands in every picture.
    static const QString PictureDate;
    static const QString PictureTime;

    explicit ScreenLane(LaneEnvironment &environment, const Options &options = Options());
    ~ScreenLane();

    ScreenLane(const ScreenLane &) = delete;
    ScreenLane &operator=(const ScreenLane &) = delete;

    // The application's logger, then the QML warning recorder over it, as
    // message handlers (once per process; the first lane does it). A test
    // that captures log lines before its first lane calls it first.
    static void installLogHandlers();
    // The program's log handler takes qWarning: what a test or a wait wants
    // to show of a failure goes into the test's own output this way.
    static void tell(const QString &text);

    // Builds the application object, loads the window and waits until it is
    // exposed and the terminal has left Init (Ready, or Error when it cannot
    // be). False, with a warning, otherwise.
    bool start();

    GUIManager *manager() const { return m_manager.get(); }
    Terminal *terminal() const { return m_manager->terminal(); }
    QQuickWindow *window() const { return m_window; }
    Config &config() { return *m_config; }
    // True once the session is in the state; false, with a warning, after the time-out.
    bool waitSession(Session::State state) const;

    // ---- the window ----
    // The screen the window shows now (its currentScreen).
    QString shownScreen() const;
    // The root item of a screen of the window's list.
    QQuickItem *screenItem(const QString &name) const;
    // The first object of that objectName, under an object (the window when null).
    QObject *find(const QString &objectName, QObject *under = nullptr) const;
    QQuickItem *findItem(const QString &objectName, QObject *under = nullptr) const;
    // Sets the model's screen and waits until the window shows it.
    bool showScreen(const QString &name);
    bool waitShown(const QString &name, int msec = Timeout);
    void setLanguage(const QString &locale) { m_manager->setLanguage(locale); }
    // A tap (press and release) at a point of the window, or on an item's centre.
    void tap(const QPoint &point);
    void tap(QQuickItem *item);
    // The item's rectangle in window coordinates.
    static QRect sceneRect(const QQuickItem *item);
    // Whether an item and all its ancestors are visible.
    static bool isShown(const QQuickItem *item);

    // ---- pictures ----
    // Stops the clock at PictureDate/PictureTime, waits for every image of the
    // window to load and grabs the window.
    QImage grab();
    // grab() compared with the reference of that name, leaving out the
    // rectangles of the named items of the shown screen (a turning wheel).
    // The rectangles of the window's texts and images are compared pixel by
    // pixel too (Pictures.h).
    Pictures::Result comparePicture(const QString &name, const QStringList &ignoredItems = {});
    // The rectangles of the named items of the shown screen (comparePicture
    // leaves them out), and of the window's texts and images (compared pixel
    // by pixel).
    QList<QRect> ignoredRects(const QStringList &ignoredItems) const;
    QList<QRect> detailRects() const;
    // The picture of a screen the test sets: the model's screen set, ready()
    // waited for (what the picture must show), and the shown screen checked
    // before and after the picture; when the application's own rule replaced
    // it meanwhile, all of it once more.
    Pictures::Result comparePictureOf(const QString &screen, const QString &name, const QStringList &ignoredItems = {},
                                      const std::function<bool()> &ready = {});

    QStringList qmlWarnings() const { return m_warnings ? m_warnings->lines() : QStringList(); }
    // Ends the application object as the program ends and returns every QML
    // warning recorded, those of the ending included.
    QStringList shutDown();
    void clearQmlWarnings()
    {
        if (m_warnings)
            m_warnings->clear();
    }

    // ---- the driver ----
    void setLoop(bool occupied);
    void pressButton();
    // Waits for a card in the mouth and takes it.
    bool takeCard(int msec = Timeout);
    // The driver pushes a card into the exit lane's machine.
    bool insertCard(const QJsonObject &document);
    // Waits for the boom open, then drives over loop B, which closes it.
    bool driveThroughBarrier(int msec = Timeout);

    LaneEnvironment &environment;
    Options options;
    TempFolder folder;
    QString root;
    BackOfficeSimulator bo;
    BarrierSimulator barrierSim;
    quint16 barrierPort = 0;
    sim::ServiceBusSimulator bus;
    manager::MqttClient simClient;
    std::unique_ptr<CardMachineSimulator> machine;
    std::unique_ptr<sim::NetworkSimulator> network;

private:
    QString m_previousDir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<GUIManager> m_manager;
    std::unique_ptr<QmlWarnings> m_warnings;
    QPointer<QQuickWindow> m_window;
};

// Screen tests run on an X server of their own (started and ended by
// runScreenTest), so that their window has the focus whatever else runs
// beside them. The application carries the program's name and version (the
// window shows the version).
int runScreenTest(QObject *test, int argc, char *argv[]);

#define VT_SCREEN_TEST_MAIN(TestClass)                                                                                \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return runScreenTest(&test, argc, argv);                                                                       \
    }
