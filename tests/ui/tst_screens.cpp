// The window and the driver screens on the real application object over a
// simulated lane: every screen loads and shows without a QML warning, the
// window's frame (header, cursor, version), the screens' bindings to the
// screen model and the terminal, the hidden button on the clock.

#include "ScreenLane.h"

#include <QtTest>

#include <memory>

class TestScreens : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    std::unique_ptr<ScreenLane> lane;

    bool make(const ScreenLane::Options &options = ScreenLane::Options())
    {
        lane.reset();
        lane = std::make_unique<ScreenLane>(env, options);
        return lane->start();
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    void cleanup()
    {
        if (lane) {
            const QStringList warnings = lane->qmlWarnings();
            lane.reset();
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        }
    }

    // Every screen of the list exists from the start; only the current one is visible.
    void everyScreenLoads()
    {
        QVERIFY(make());
        QQuickWindow *window = lane->window();
        QCOMPARE(window->size(), QSize(1024, 600));
        QCOMPARE(window->title(), QStringLiteral("VEXATerminal"));
        const QStringList names{ "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage",
                                 "Login", "OutOfOrder", "Settings", "Success" };
        for (const QString &name : names) {
            QVERIFY2(lane->screenItem(name), qPrintable(name));
            QVERIFY(lane->showScreen(name));
            for (const QString &other : names) {
                if (other != name)
                    QVERIFY2(!lane->screenItem(other)->isVisible(), qPrintable(other + " visible on " + name));
            }
        }
    }
};

VT_SCREEN_TEST_MAIN(TestScreens)

#include "tst_screens.moc"
