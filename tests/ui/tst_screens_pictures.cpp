// Pictures of the driver screens at the board's resolution, in Greek and in
// English, on an entry lane, an exit lane (the container block) and a lane
// whose terminal is not registered, compared with the references in
// tests/ui/pictures (see Pictures.h for the tolerance; VT_UPDATE_PICTURES=1
// rewrites them). The clock stands at a fixed time; the busy screen's
// turning wheel is checked shown and turning, and left out of the comparison;
// each picture waits for what it must show, of the screen the row names.

#include "ScreenLane.h"
#include "ScreenSelector.h"

#include <QtTest>

#include <cstdlib>
#include <memory>

// The busy wheel's colour, as the busy screen gives it.
const QColor WheelColour("#009FDF");

class TestScreenPictures : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    QString kindShown;
    std::unique_ptr<ScreenLane> current;
    QStringList endedWarnings;

    // A lane of the kind, kept for the rows that follow (the rows come kind
    // by kind); the lane before is ended first: one window at a time, as on
    // the terminal, so that the window drawn is the one the picture is of.
    ScreenLane *laneOf(const QString &kind)
    {
        if (current && kindShown == kind)
            return current.get();
        if (current)
            endedWarnings << current->shutDown();
        current.reset();
        ScreenLane::Options options;
        if (kind == "exit")
            options.model = CardMachineSimulator::ModelCollect;
        if (kind == "unregistered")
            options.registered = false;
        auto started = std::make_unique<ScreenLane>(env, options);
        if (!started->start())
            return nullptr;
        current = std::move(started);
        kindShown = kind;
        return current.get();
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    void cleanupTestCase()
    {
        QStringList warnings = endedWarnings;
        if (current)
            warnings << current->shutDown();
        current.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void driverScreen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("plate");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("message"); // English source, translated as the application does
        QTest::addColumn<bool>("translated");

        const struct
        {
            const char *name, *kind, *screen, *plate, *container, *message;
            bool translated;
        } cases[] = {
            { "busy", "entry", "Busy", "", "", "Please wait", true },
            { "busy-plate", "entry", "Busy", "ABC-1234", "", "Please wait", true },
            { "dispense", "entry", "DispenseScreen", "", "", "", true },
            { "success", "entry", "Success", "ABC-1234", "", "Please collect your card", true },
            { "error", "entry", "ErrorScreen", "ABC-1234", "", "Card could not be written", false },
            { "collect", "exit", "CollectScreen", "", "", "", true },
            { "busy-plate-exit", "exit", "Busy", "ABC-1234", "MSCU1234565", "Please wait", true },
            { "success-exit", "exit", "Success", "ABC-1234", "MSCU1234565", "Thank you", true },
            { "initpage", "unregistered", "InitPage", "", "", "", true },
            { "outoforder", "unregistered", "OutOfOrder", "", "", "", true },
        };
        for (const auto &c : cases) {
            for (const char *language : { "el", "en" }) {
                QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(c.name, language)))
                    << c.kind << c.screen << c.plate << c.container << c.message << c.translated;
            }
        }
    }

    void driverScreen()
    {
        QFETCH(QString, kind);
        QFETCH(QString, screen);
        QFETCH(QString, plate);
        QFETCH(QString, container);
        QFETCH(QString, message);
        QFETCH(bool, translated);
        const QString name = QString::fromLatin1(QTest::currentDataTag());

        ScreenLane *lane = laneOf(kind);
        QVERIFY(lane);
        lane->setLanguage(name.endsWith("-el") ? "el_GR" : "en_US");
        ScreenSelector *model = lane->manager()->screens();
        const QByteArray source = message.toUtf8();
        const QString shownMessage = translated ? ScreenSelector::translate(source.constData()) : message;
        // The row's texts; a lane that is still settling may set its own
        // over them, so they are set again until they hold.
        auto rowTextsHold = [&] {
            if (model->plate() == plate && model->container() == container && model->message() == shownMessage
                && model->messageTr() == message)
                return true;
            model->setPlate(plate);
            model->setContainer(container);
            model->setMessage(shownMessage);
            model->setMessageTr(message);
            return false;
        };
        rowTextsHold();
        // What the picture must show: the busy wheel turning and fully
        // faded in (the turning wheel itself is left out of the comparison);
        // the reason the terminal is out of order, which can follow the
        // screen by a moment.
        QQuickItem *wheel = nullptr;
        auto ready = [&] {
            if (screen == "Busy") {
                // The wheel is found again at each look: a fresh lane's Busy
                // screen can still be settling when it is first shown.
                return QTest::qWaitFor([&] {
                    QQuickItem *shown = lane->screenItem(screen);
                    wheel = shown ? lane->findItem("busyIndicator", shown) : nullptr;
                    QQuickItem *content = wheel ? wheel->property("contentItem").value<QQuickItem *>() : nullptr;
                    if (!rowTextsHold() || !wheel || !content || !ScreenLane::isShown(wheel)
                        || !wheel->property("running").toBool())
                        return false;
                    // Drawn fully faded in: the wheel's own colour in the
                    // picture (the fade runs on the render thread, which
                    // tells the item its opacity only later).
                    const QImage drawn = lane->grab().copy(ScreenLane::sceneRect(wheel));
                    for (int y = 0; y < drawn.height(); ++y) {
                        for (int x = 0; x < drawn.width(); ++x) {
                            const QColor pixel = drawn.pixelColor(x, y);
                            if (std::abs(pixel.red() - WheelColour.red()) <= 8
                                && std::abs(pixel.green() - WheelColour.green()) <= 8
                                && std::abs(pixel.blue() - WheelColour.blue()) <= 8)
                                return true;
                        }
                    }
                    return false;
                }, ScreenLane::Timeout);
            }
            if (!QTest::qWaitFor(rowTextsHold, ScreenLane::Timeout))
                return false;
            QQuickItem *shown = lane->screenItem(screen);
            if (screen == "OutOfOrder") {
                QObject *reason = lane->find("OutOfOrderMessage", shown);
                return reason && QTest::qWaitFor([&] {
                           return !lane->terminal()->reason().isEmpty()
                               && reason->property("text").toString() == lane->terminal()->reason();
                       }, ScreenLane::Timeout);
            }
            return true;
        };
        const Pictures::Result result = lane->comparePictureOf(screen, name, { "busyIndicator" }, ready);
        QVERIFY2(result.matches, qPrintable(result.message));
        if (screen == "Busy")
            QVERIFY2(wheel && ScreenLane::isShown(wheel), "no busy wheel");
    }
};

VT_SCREEN_TEST_MAIN(TestScreenPictures)

#include "tst_screens_pictures.moc"
