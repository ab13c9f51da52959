// The window and the driver screens on the real application object over a
// simulated lane: every screen loads and shows without a QML warning; the
// window's frame (header, cursor, version, pop-up); the hidden button on the
// clock; the screens' bindings to the screen model and to the terminal; the
// artwork and the Greek translation in the resources. The harness itself is
// checked too: a faulty binding and a changed picture are caught.

#include "CameraManager.h"
#include "LogCapture.h"
#include "Net.h"
#include "ScreenLane.h"
#include "ScreenSelector.h"

#include <QCursor>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

#include <memory>

class TestScreens : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    // An entry lane kept for the tests that only look (its cursor hidden, as
    // on the board); tests that break their lane build their own.
    std::unique_ptr<ScreenLane> shared;
    std::unique_ptr<ScreenLane> own;

    ScreenLane *sharedLane()
    {
        if (!shared) {
            ScreenLane::Options options;
            options.settings["gui/showCursor"] = false;
            shared = std::make_unique<ScreenLane>(env, options);
            if (!shared->start())
                shared.reset();
        }
        return shared.get();
    }

    ScreenLane *ownLane(const ScreenLane::Options &options = ScreenLane::Options())
    {
        own.reset();
        own = std::make_unique<ScreenLane>(env, options);
        return own->start() ? own.get() : nullptr;
    }

    static QString textOf(ScreenLane *lane, const QString &screen, const QString &item)
    {
        QObject *object = lane->find(item, lane->screenItem(screen));
        return object ? object->property("text").toString() : QStringLiteral("<no %1>").arg(item);
    }

    // The idle screen of the lane, shown again.
    static bool idle(ScreenLane *lane)
    {
        lane->manager()->setIdleScreen();
        return lane->waitShown(QStringLiteral("DispenseScreen"));
    }

private slots:
    void initTestCase()
    {
        ScreenLane::installLogHandlers(); // before any log capture
        QVERIFY(env.start());
    }

    void cleanup()
    {
        QStringList warnings;
        if (shared) {
            warnings << shared->qmlWarnings();
            shared->clearQmlWarnings();
        }
        if (own)
            warnings << own->shutDown();
        own.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // The program's end logs no QML error either.
    void cleanupTestCase()
    {
        const QStringList warnings = shared ? shared->shutDown() : QStringList();
        shared.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Every screen of the list exists from the start; only the current one
    // is visible, and every change is logged.
    void everyScreenLoads()
    {
        LogCapture log;
        ScreenLane *lane = ownLane();
        QVERIFY(lane);
        QVERIFY(log.contains("MAIN QML LOADED"));
        QQuickWindow *window = lane->window();
        QCOMPARE(window->size(), QSize(1024, 600));
        QCOMPARE(window->title(), QStringLiteral("VEXATerminal"));
        QCOMPARE(textOf(lane, "", "version"), QStringLiteral("v999-5-d48a3z21"));

        const QStringList names{ "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage",
                                 "Login", "OutOfOrder", "Settings", "Success" };
        for (const QString &name : names) {
            QVERIFY2(lane->screenItem(name), qPrintable(name));
            QVERIFY(lane->showScreen(name));
            QVERIFY2(log.contains("[QML] Screen changed : " + name), qPrintable(name));
            for (const QString &other : names) {
                if (other != name)
                    QVERIFY2(!lane->screenItem(other)->isVisible(), qPrintable(other + " visible on " + name));
            }
        }

        // The screen saver is not in the list; it loads on its own.
        QQmlComponent saver(lane->manager()->engine(), QUrl("qrc:/qml/screens/ScreenSaver.qml"));
        std::unique_ptr<QObject> item(saver.create(lane->manager()->engine()->rootContext()));
        QVERIFY2(item, qPrintable(saver.errorString()));
        QCOMPARE(item->property("color").value<QColor>(), QColor("black"));
    }

    // The header is hidden only by the maintenance menu: on the PIN entry it
    // stays, so that the hidden button closes it again.
    void header_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("shown");
        for (const char *name : { "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage", "Login",
                                  "OutOfOrder", "Success" })
            QTest::newRow(name) << name << true;
        QTest::newRow("Settings") << "Settings" << false;
    }
    void header()
    {
        QFETCH(QString, screen);
        QFETCH(bool, shown);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        QVERIFY(lane->showScreen(screen));
        QCOMPARE(ScreenLane::isShown(lane->findItem("header")), shown);
        QVERIFY(idle(lane));
    }

    // The hidden button: more than two taps within a second, or a long
    // press, open the PIN entry, and again close it; two taps do nothing.
    // The cursor is hidden on this lane, and the touches still arrive.
    void hiddenButton_data()
    {
        QTest::addColumn<int>("taps"); // 0: a long press
        QTest::addColumn<bool>("opens");
        QTest::newRow("three taps") << 3 << true;
        QTest::newRow("four taps") << 4 << true;
        QTest::newRow("two taps") << 2 << false;
        QTest::newRow("one tap") << 1 << false;
        QTest::newRow("long press") << 0 << true;
    }
    void hiddenButton()
    {
        QFETCH(int, taps);
        QFETCH(bool, opens);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        QVERIFY(idle(lane));
        QQuickItem *clock = lane->findItem("clock");
        QVERIFY(clock);
        const QPoint point = ScreenLane::sceneRect(clock).center();

        LogCapture log;
        auto press = [&] {
            if (taps == 0) {
                QTest::mousePress(lane->window(), Qt::LeftButton, Qt::NoModifier, point);
                const bool held = QTest::qWaitFor([&] { return log.contains("[QML][Clock] Press and hold detected"); },
                                                  ScreenLane::Timeout);
                QTest::mouseRelease(lane->window(), Qt::LeftButton, Qt::NoModifier, point);
                return held;
            }
            for (int i = 0; i < taps; ++i)
                lane->tap(point);
            return true;
        };
        // The taps count together when they come within the clock's second.
        // Each tap lets the event loop run, and on a loaded machine a frame
        // drawn in between can take that second: the clock then counts them
        // in two windows, as it should. Such a try is not judged: the screen
        // is put back and the taps come again.
        auto pressWithinTheSecond = [&](const QString &from) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                log.clear();
                if (!press())
                    return false;
                QStringList windows;
                const bool counted = QTest::qWaitFor(
                    [&] {
                        windows = log.matching("[QML][Clock] Press time expired : ");
                        int clicks = 0;
                        for (const QString &line : qAsConst(windows))
                            clicks += line.section(QLatin1String(" : "), 1).section(' ', 0, 0).toInt();
                        return clicks >= qMax(taps, 1);
                    },
                    ScreenLane::Timeout);
                if (!counted)
                    return false;
                if (windows.size() == 1)
                    return true;
                ScreenLane::tell(QStringLiteral("the clock counted %1 taps in %2 windows: once more")
                                     .arg(taps)
                                     .arg(windows.size()));
                if (from == QLatin1String("Login") && lane->shownScreen() != from)
                    lane->manager()->setMaintenanceScreen();
                else if (from != QLatin1String("Login") && !idle(lane))
                    return false;
                if (!lane->waitShown(from))
                    return false;
            }
            return false;
        };

        QVERIFY(pressWithinTheSecond(QStringLiteral("DispenseScreen")));
        const QString expired = QStringLiteral("[QML][Clock] Press time expired : %1 click(s)").arg(taps ? taps : 1);
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(expired), qPrintable(log.matching("[QML]").join('\n')),
                                  ScreenLane::Timeout);
        QCOMPARE(lane->shownScreen(), opens ? QStringLiteral("Login") : QStringLiteral("DispenseScreen"));
        QCOMPARE(log.contains("[QML][Clock] More than 2 taps detected within 1 sec."), taps > 2);
        QCOMPARE(log.count("[QML] Clock tapped."), taps);
        if (!opens)
            return;

        // The same again on the PIN entry closes it.
        QVERIFY(pressWithinTheSecond(QStringLiteral("Login")));
        QVERIFY(lane->waitShown("DispenseScreen"));
    }

    // With "gui/showCursor" false the cursor is blank over the whole window;
    // the setting's change shows at once.
    void cursor()
    {
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        QQuickItem *area = lane->findItem("cursorArea");
        QVERIFY(area);
        QCOMPARE(ScreenLane::sceneRect(area), QRect(0, 0, 1024, 600));
        QCOMPARE(area->cursor().shape(), Qt::BlankCursor);
        lane->config().set("gui/showCursor", true);
        QTRY_COMPARE(area->cursor().shape(), Qt::ArrowCursor);
        lane->config().set("gui/showCursor", false);
        QTRY_COMPARE(area->cursor().shape(), Qt::BlankCursor);
    }

    // Busy centres its message without a plate and moves it to 210 px below
    // the header with one.
    void busyWithAndWithoutPlate_data()
    {
        QTest::addColumn<QString>("plate");
        QTest::newRow("no plate") << "";
        QTest::newRow("plate") << "ABC-1234";
    }
    void busyWithAndWithoutPlate()
    {
        QFETCH(QString, plate);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        lane->manager()->screens()->setPlate(plate);
        QVERIFY(lane->showScreen("Busy"));
        QQuickItem *busy = lane->screenItem("Busy");
        QQuickItem *body = lane->findItem("busyBody", busy);
        QVERIFY(body);
        QCOMPARE(ScreenLane::isShown(lane->findItem("busyPlate", busy)), !plate.isEmpty());
        if (plate.isEmpty())
            QTRY_VERIFY(qAbs(ScreenLane::sceneRect(body).center().y() - (120 + (600 - 120) / 2)) <= 1);
        else
            QTRY_COMPARE(ScreenLane::sceneRect(body).top(), 120 + 210);
        QCOMPARE(textOf(lane, "Busy", "plateText"), plate);
        lane->manager()->screens()->setPlate(QString());
        QVERIFY(idle(lane));
    }

    // The English line under a message is shown only while a translation is
    // active; the fixed texts change language at once, a message keeps the
    // language it was set in.
    void secondLineOnlyWhenTranslated_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("greek"); // the main line in Greek
        QTest::newRow("dispense") << "DispenseScreen" << "messageLang2" << "Πατήστε το κουμπί για έκδοση κάρτας";
        QTest::newRow("collect") << "CollectScreen" << "messageLang2" << "Εισάγετε την κάρτα σας";
        QTest::newRow("error") << "ErrorScreen" << "messageLang2" << "Παρουσιάστηκε Σφάλμα";
        QTest::newRow("out of order") << "OutOfOrder" << "messageLang2" << "Προσωρινά Εκτός Λειτουργίας";
        QTest::newRow("success") << "Success" << "messageLang2" << "Ευχαριστούμε";
        QTest::newRow("busy") << "Busy" << "busyMessageTr" << "Ευχαριστούμε";
    }
    void secondLineOnlyWhenTranslated()
    {
        QFETCH(QString, screen);
        QFETCH(QString, line);
        QFETCH(QString, greek);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        ScreenSelector *model = lane->manager()->screens();
        const QString mainLine = line == "busyMessageTr" ? QStringLiteral("busyMessage") : QStringLiteral("messageLang1");

        lane->setLanguage("el_GR");
        model->setMessage(ScreenSelector::translate("Thank you"));
        model->setMessageTr(QStringLiteral("Thank you"));
        QVERIFY(lane->showScreen(screen));
        QCOMPARE(textOf(lane, screen, mainLine), greek);
        QVERIFY(ScreenLane::isShown(lane->findItem(line, lane->screenItem(screen))));

        lane->setLanguage("en_US");
        if (screen == "Success" || screen == "Busy") {
            // A message set in Greek stays Greek until the next one.
            QCOMPARE(textOf(lane, screen, mainLine), greek);
            model->setMessage(ScreenSelector::translate("Thank you"));
        }
        QVERIFY(!ScreenLane::isShown(lane->findItem(line, lane->screenItem(screen))));
        QVERIFY(textOf(lane, screen, mainLine) != greek);
        lane->setLanguage("el_GR");
        QVERIFY(idle(lane));
    }

    // The error screen shows the session's error, whatever "gui/showErrorDesc" holds.
    void errorScreenShowsTheSessionError_data()
    {
        QTest::addColumn<bool>("showErrorDesc");
        QTest::newRow("description off") << false;
        QTest::newRow("description on") << true;
    }
    void errorScreenShowsTheSessionError()
    {
        QFETCH(bool, showErrorDesc);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        lane->config().set("gui/showErrorDesc", showErrorDesc);
        const QString error = QStringLiteral("Card could not be written (%1)").arg(showErrorDesc);
        lane->terminal()->session()->setError(error);
        lane->manager()->onTerminalSessionStateChanged(Session::CardProcess, Session::Error);
        QVERIFY(lane->waitShown("ErrorScreen"));
        QCOMPARE(textOf(lane, "ErrorScreen", "ErrorMessage"), error);
        QVERIFY(idle(lane));
    }

    // Out of order shows the terminal's own reason, not the message that set
    // the screen: a lost broker still shows what is wrong with the lane.
    void outOfOrderShowsTheTerminalReason()
    {
        ScreenLane *lane = ownLane();
        QVERIFY(lane);
        lane->barrierSim.stop();
        // The screen can switch as the barrier's link drops, a moment before
        // the terminal names its reason: wait for the reason.
        QTRY_VERIFY_WITH_TIMEOUT(!lane->terminal()->reason().isEmpty(), ScreenLane::Timeout);
        QVERIFY(lane->waitShown("OutOfOrder"));
        const QString reason = lane->terminal()->reason();
        QTRY_COMPARE_WITH_TIMEOUT(textOf(lane, "OutOfOrder", "OutOfOrderMessage"), reason, ScreenLane::Timeout);
        lane->manager()->setOutOfOrderScreen(QStringLiteral("Disconnected"));
        QCOMPARE(lane->manager()->message(), QStringLiteral("Disconnected"));
        QCOMPARE(textOf(lane, "OutOfOrder", "OutOfOrderMessage"), reason);
    }

    // The window's camera list follows the camera manager's (the diagnostics
    // page reads it).
    void cameraListFollowsTheCameras()
    {
        ScreenLane *lane = ownLane();
        QVERIFY(lane);
        QCOMPARE(lane->window()->property("cameraList").toList().size(), 0);
        lane->config().set("cameras/alpr1", QStringLiteral("http://127.0.0.2:%1/").arg(Net::freePort()));
        QTRY_COMPARE_WITH_TIMEOUT(lane->window()->property("cameraList").toList().size(), 1, ScreenLane::Timeout);
        QCOMPARE(lane->window()->property("cameraList").toList(), lane->terminal()->cameras()->camerasIPsList());
    }

    // The window's pop-up: as a dialog it stays until Yes or No is pressed
    // and tells which; as a message a tap closes it.
    void popup_data()
    {
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<QString>("button"); // the button pressed, or "" for a tap on the text
        QTest::newRow("dialog, yes") << true << "popupYes";
        QTest::newRow("dialog, no") << true << "popupNo";
        QTest::newRow("message, tap") << false << "";
    }
    void popup()
    {
        QFETCH(bool, dialog);
        QFETCH(QString, button);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        lane->setLanguage("el_GR");
        QObject *popup = lane->find("popup");
        QVERIFY(popup);
        QSignalSpy yes(popup, SIGNAL(buttonYesPressed()));
        QSignalSpy no(popup, SIGNAL(buttonNoPressed()));
        QVERIFY(QMetaObject::invokeMethod(popup, "show", Q_ARG(QVariant, QStringLiteral("Save the settings?")),
                                          Q_ARG(QVariant, dialog)));
        QTRY_VERIFY(popup->property("opened").toBool());
        QCOMPARE(lane->find("popupText", popup)->property("text").toString(), QStringLiteral("Save the settings?"));
        // Its border is the style file's accent: the style file is found at the resources' root.
        QObject *border = popup->property("background").value<QObject *>()->property("border").value<QObject *>();
        QCOMPARE(border->property("color").value<QColor>(), QColor("#00ADD7"));

        if (dialog) {
            QCOMPARE(lane->find("popupYes", popup)->property("text").toString(), QStringLiteral("Ναι"));
            QCOMPARE(lane->find("popupNo", popup)->property("text").toString(), QStringLiteral("Όχι"));
            // A tap beside it does not close a dialog.
            lane->tap(QPoint(20, 580));
            QVERIFY(popup->property("opened").toBool());
            lane->tap(lane->findItem(button, popup));
        } else {
            QVERIFY(!ScreenLane::isShown(lane->findItem("popupYes", popup)));
            lane->tap(lane->findItem("popupText", popup));
        }
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(yes.count(), button == "popupYes" ? 1 : 0);
        QCOMPARE(no.count(), button == "popupNo" ? 1 : 0);
    }

    // The artwork the screens name is in the resources and draws; the region
    // page's flag for any language other than Greek is the English one.
    void artwork_data()
    {
        QTest::addColumn<QString>("path");
        for (const char *path : { ":/qml/images/Icons/orvo-logo-top-gr.svg", ":/qml/images/Icons/chevron-down.svg",
                                  ":/qml/images/Icons/valid.svg", ":/qml/images/Icons/invalid.svg",
                                  ":/qml/images/Icons/warning.svg", ":/qml/images/Flags/gr.png",
                                  ":/qml/images/Flags/uk.png" })
            QTest::newRow(path) << path;
    }
    void artwork()
    {
        QFETCH(QString, path);
        const QImage image(path);
        QVERIFY(!image.isNull());
        QVERIFY(image.width() > 0 && image.height() > 0);
    }

    // The font the program adds at start is in the resources.
    void font()
    {
        const int id = QFontDatabase::addApplicationFont(":/qml/fonts/DejaVuSans.ttf");
        QVERIFY(id >= 0);
        QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList("DejaVu Sans"));
    }

    // The Greek translation holds the driver's texts, and nothing for the
    // texts that stay English.
    void translation_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("greek"); // empty: not translated
        const struct { const char *context, *source, *greek; } rows[] = {
            { "Busy", "License Plate", "Πινακίδα Οχήματος" },
            { "Success", "License Plate", "Πινακίδα Οχήματος" },
            { "CollectScreen", "Insert your card", "Εισάγετε την κάρτα σας" },
            { "CollectScreen", "Rear License Plate", "Πίσω Πινακίδα Οχήματος" },
            { "CustomPopup", "No", "Όχι" },
            { "CustomPopup", "Yes", "Ναι" },
            { "DispenseScreen", "Front License Plate", "Μπροστινή Πινακίδα Οχήματος" },
            { "DispenseScreen", "Press button to issue card", "Πατήστε το κουμπί για έκδοση κάρτας" },
            { "ErrorScreen", "Transaction error", "Παρουσιάστηκε Σφάλμα" },
            { "GUIManager", "Exiting", "Έξοδος" },
            { "GUIManager", "Initializing", "Αρχικοποίηση" },
            { "GUIManager", "Please collect your card", "Παρακαλώ παραλάβετε την κάρτα σας" },
            { "GUIManager", "Please wait", "Παρακαλώ περιμένετε" },
            { "GUIManager", "Rebooting", "Επανεκκίνηση" },
            { "GUIManager", "Shutting down", "Τερματισμός Λειτουργίας" },
            { "GUIManager", "Thank you", "Ευχαριστούμε" },
            { "InitPage", "Not Registered", "Μη καταχωρημένη συσκευή" },
            { "Login", "LOGIN", "ΕΙΣΟΔΟΣ" },
            { "Login", "Pin", "Κωδικός" },
            { "OutOfOrder", "Out-of-order", "Προσωρινά Εκτός Λειτουργίας" },
            { "Plate", "Container Plate", "Πινακίδα Φορτίου" },
            { "InitPage", "Device S/N", "" },
            { "InitPage", "IP Address", "" },
            { "InitPage", "Subnet Mask", "" },
            { "InitPage", "Gateway", "" },
            { "Busy", "Container Plate", "" },
        };
        for (const auto &row : rows)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(row.context, row.source)))
                << row.context << row.source << QString::fromUtf8(row.greek);
    }
    void translation()
    {
        QFETCH(QString, context);
        QFETCH(QString, source);
        QFETCH(QString, greek);
        QTranslator translator;
        QVERIFY(translator.load(GUIManager::TranslationFile));
        QCOMPARE(translator.translate(qPrintable(context), qPrintable(source)), greek);
    }

    // The harness's own check of the QML: a binding that fails is recorded.
    void harnessCatchesFailedBindings()
    {
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        QQmlComponent faulty(lane->manager()->engine());
        faulty.setData("import QtQuick 2.15\nItem { width: terminal.noSuchObject.width }", QUrl("qrc:/qml/Faulty.qml"));
        std::unique_ptr<QObject> item(faulty.create(lane->manager()->engine()->rootContext()));
        QVERIFY(item);
        QTRY_VERIFY(!lane->qmlWarnings().isEmpty());
        QVERIFY(lane->qmlWarnings().first().contains("Faulty.qml"));
        lane->clearQmlWarnings();
    }

    // The harness's own check of the pictures: the screen as it should be
    // matches, while the screen in the other language, without its icon,
    // with a status lamp gone dark or with its one line of text emptied
    // does not.
    void harnessCatchesFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("other language") << "language";
        QTest::newRow("icon hidden") << "icon";
        QTest::newRow("lamp off") << "lamp";
        QTest::newRow("line emptied") << "line";
    }
    void harnessCatchesFaults()
    {
        QFETCH(QString, fault);
        ScreenLane *lane = sharedLane();
        QVERIFY(lane);
        ScreenSelector *model = lane->manager()->screens();
        lane->setLanguage("en_US");
        const QString takenName = "harness-" + fault;

        if (fault == "line") {
            // As the error screen's reference was taken.
            model->setPlate(QStringLiteral("ABC-1234"));
            model->setMessage(QStringLiteral("Card could not be written"));
            model->setMessageTr(QStringLiteral("Card could not be written"));
            QVERIFY(lane->showScreen("ErrorScreen"));
            const Pictures::Result sound = Pictures::compareWith(lane->grab(), "error-en", takenName + "-sound");
            QVERIFY2(sound.matches, qPrintable(sound.message));
            model->setMessage(QString());
            const Pictures::Result emptied = Pictures::compareWith(lane->grab(), "error-en", takenName);
            QVERIFY2(!emptied.matches, qPrintable(emptied.message));
            model->setPlate(QString());
        } else if (fault == "language" || fault == "icon") {
            model->setPlate(QString());
            QVERIFY(lane->showScreen("DispenseScreen"));
            const Pictures::Result sound = Pictures::compareWith(lane->grab(), "dispense-en", takenName + "-sound");
            QVERIFY2(sound.matches, qPrintable(sound.message));
            if (fault == "language") {
                // Its own name: the taken Greek picture of the screen stays.
                const Pictures::Result other = Pictures::compareWith(lane->grab(), "dispense-el", takenName);
                QVERIFY2(!other.matches, qPrintable(other.message));
            } else {
                QQuickItem *icon = lane->findItem("iconBelow", lane->screenItem("DispenseScreen"));
                QVERIFY(icon);
                icon->setOpacity(0);
                const Pictures::Result hidden = Pictures::compareWith(lane->grab(), "dispense-en", takenName);
                icon->setOpacity(1);
                QVERIFY2(!hidden.matches, qPrintable(hidden.message));
            }
        } else {
            // A status table with its lamp lit, on the idle screen.
            QVERIFY(lane->showScreen("DispenseScreen"));
            QQmlComponent component(lane->manager()->engine());
            component.setData("import QtQuick 2.15\nimport \"../../controls\"\n"
                              "CustomBubbleTable { x: 40; y: 140; width: 300; title: \"Barrier\"; lampOn: true;"
                              " rows: [{ title: \"State\", value: 2 }] }",
                              QUrl("qrc:/qml/screens/settings/LampProbe.qml"));
            std::unique_ptr<QQuickItem> table(qobject_cast<QQuickItem *>(component.create()));
            QVERIFY2(table, qPrintable(component.errorString()));
            table->setParentItem(lane->screenItem("DispenseScreen"));
            const QImage lit = lane->grab();
            const Pictures::Result again = Pictures::compareImages(lane->grab(), lit, takenName + "-sound");
            QVERIFY2(again.matches, qPrintable(again.message));
            table->setProperty("lampOn", false);
            const Pictures::Result dark = Pictures::compareImages(lane->grab(), lit, takenName);
            QVERIFY2(!dark.matches, qPrintable(dark.message));
        }
        lane->setLanguage("el_GR");
    }
};

VT_SCREEN_TEST_MAIN(TestScreens)

#include "tst_screens.moc"
