// Pictures of the driver screens at the board's resolution, in Greek and in
// English, on an entry lane, an exit lane (the container block) and a lane
// whose terminal is not registered, compared with the references in
// tests/ui/pictures (see Pictures.h for the tolerance; VT_UPDATE_PICTURES=1
// rewrites them). The clock stands at a fixed time; the busy screen's
// turning wheel is left out; each picture waits for what it must show.

#include "ScreenLane.h"
#include "ScreenSelector.h"

#include <QtTest>

#include <map>
#include <memory>

class TestScreenPictures : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    std::map<QString, std::unique_ptr<ScreenLane>> lanes;

    // One lane of each kind, built when first needed and kept.
    ScreenLane *laneOf(const QString &kind)
    {
        auto found = lanes.find(kind);
        if (found != lanes.end())
            return found->second.get();
        ScreenLane::Options options;
        if (kind == "exit")
            options.model = CardMachineSimulator::ModelCollect;
        if (kind == "unregistered")
            options.registered = false;
        auto lane = std::make_unique<ScreenLane>(env, options);
        if (!lane->start())
            return nullptr;
        return (lanes[kind] = std::move(lane)).get();
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    void cleanupTestCase()
    {
        QStringList warnings;
        for (auto &entry : lanes)
            warnings << entry.second->shutDown();
        lanes.clear();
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
        model->setPlate(plate);
        model->setContainer(container);
        const QByteArray source = message.toUtf8();
        model->setMessage(translated ? ScreenSelector::translate(source.constData()) : message);
        model->setMessageTr(message);
        QVERIFY(lane->showScreen(screen));
        if (screen == "OutOfOrder") {
            // The screen can show a moment before the terminal names why:
            // the picture holds the reason.
            QTRY_VERIFY_WITH_TIMEOUT(!lane->terminal()->reason().isEmpty(), ScreenLane::Timeout);
            QObject *reason = lane->find("OutOfOrderMessage", lane->screenItem(screen));
            QVERIFY(reason);
            QTRY_COMPARE_WITH_TIMEOUT(reason->property("text").toString(), lane->terminal()->reason(), ScreenLane::Timeout);
        }

        const Pictures::Result result = lane->comparePicture(name, { "busyIndicator" });
        QVERIFY2(result.matches, qPrintable(result.message));
    }
};

VT_SCREEN_TEST_MAIN(TestScreenPictures)

#include "tst_screens_pictures.moc"
