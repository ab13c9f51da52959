// The maintenance pages' settings reach the configuration or the device
// proxies, on the real application object over a simulated lane: the
// terminal's error description, the locale and its flag, the time zone and
// time synchronisation, the display and the audio, the Ethernet configuration
// with its checks; and the switches that follow a property never write it back.

#include "Diagnostics.h"
#include "Ethernet.h"
#include "IPv4.h"
#include "Network.h"
#include "NetworkSimulator.h"
#include "tst_maintenance/Maintenance.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QPointer>
#include <QtTest>

#include <memory>

class TestMaintenanceSettings : public QObject
{
    Q_OBJECT

private:
    MaintenanceLane fixture;
    FakeSystemTools &tools = fixture.tools;
    ScreenLane *lane = nullptr;
    Maintenance *tech = nullptr;
    sim::InspectorSimulator *inspector = nullptr;

    bool openEthernetConfiguration()
    {
        return tech->reopen("Network") && tech->showNetworkTab(1) && tech->tapTo("ethernetConfigureButton", 3);
    }

    // The page of a row of the keyboard tests, settled; the Ethernet form
    // in "manual", where its fields take input.
    bool openPage(const QString &page)
    {
        if (page == "Ethernet") {
            if (!openEthernetConfiguration())
                return false;
            Maintenance::choose(tech->item("modeBox"), 1);
        } else if (page == "Card tests") {
            if (!tech->cardDiagnostics())
                return false;
        } else if (!tech->reopen(page)) {
            return false;
        }
        return tech->settled();
    }

    // Shown whole between the header and the keyboard.
    bool inView(QQuickItem *item) const
    {
        const QRect rect = ScreenLane::sceneRect(item);
        return rect.top() > headerBottom() && rect.bottom() <= ScreenLane::sceneRect(tech->keyboardPanel()).top();
    }
    int headerBottom() const
    {
        return ScreenLane::sceneRect(tech->settings()->property("header").value<QQuickItem *>()).bottom();
    }
    QString whereIs(QQuickItem *item) const
    {
        return QStringLiteral("%1 from %2 to %3, the header ends at %4, the keyboard starts at %5")
            .arg(item->objectName())
            .arg(ScreenLane::sceneRect(item).top())
            .arg(ScreenLane::sceneRect(item).bottom())
            .arg(headerBottom())
            .arg(ScreenLane::sceneRect(tech->keyboardPanel()).top());
    }

    manager::Ethernet *ethernet() const { return lane->terminal()->network()->ethernet(); }
    manager::Clock *clock() const { return lane->terminal()->clock(); }

    // Drags a slider's handle to a fraction of its width; the release writes its value.
    int slide(QQuickItem *slider, double fraction)
    {
        QQuickItem *handle = slider->property("handle").value<QQuickItem *>();
        const QRect track = ScreenLane::sceneRect(slider);
        tech->drag(ScreenLane::sceneRect(handle).center(),
                   QPoint(track.left() + int(track.width() * fraction), track.center().y()));
        return qRound(slider->property("value").toDouble());
    }

private slots:
    void initTestCase()
    {
        // The sounds as installed elsewhere: every page plays from there.
        Diagnostics::SoundsPath = QStringLiteral("/srv/lane-sounds/");
        QVERIFY(fixture.start());
        lane = fixture.lane.get();
        tech = fixture.tech.get();
        inspector = fixture.inspector.get();
        QVERIFY(tech->login());
    }

    void cleanupTestCase() { fixture.stop(); }

    void cleanup()
    {
        const QStringList warnings = tech->newWarnings();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // "Save" is offered only while the switch differs from the stored value,
    // and stores it.
    void terminalErrorDescription()
    {
        QVERIFY(tech->reopen("Terminal"));
        QVERIFY(tech->tapTo("configureButton", 3));
        const bool stored = lane->config().get("gui/showErrorDesc").toBool();
        QQuickItem *toggle = lane->findItem("showErrorDescSwitch", tech->page());
        QQuickItem *save = lane->findItem("saveButton", tech->page());
        QCOMPARE(toggle->property("checked").toBool(), stored);
        QVERIFY(!save->isEnabled());

        lane->tap(toggle);
        QVERIFY(save->isEnabled());
        lane->tap(toggle);
        QVERIFY(!save->isEnabled());
        QCOMPARE(lane->config().get("gui/showErrorDesc").toBool(), stored);

        lane->tap(toggle);
        lane->tap(save);
        QCOMPARE(lane->config().get("gui/showErrorDesc").toBool(), !stored);
        QCOMPARE(lane->manager()->showErrorDesc(), !stored);
        QTRY_COMPARE_WITH_TIMEOUT(tech->depth(), 2, ScreenLane::Timeout);
    }

    void locale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("flag");
        QTest::newRow("Greek") << "el_GR" << "qrc:/qml/images/Flags/gr.png";
        QTest::newRow("Irish English") << "en_IE" << "qrc:/qml/images/Flags/uk.png";
        QTest::newRow("American English") << "en_US" << "qrc:/qml/images/Flags/uk.png";
    }

    // The chosen locale is stored and shown with a flag the resources hold.
    void locale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, flag);
        QVERIFY(tech->reopen("Region"));
        const QStringList locales{ "en_US", "en_IE", "el_GR" };
        Maintenance::choose(tech->item("localeBox"), locales.indexOf(locale));
        QCOMPARE(lane->config().get("gui/locale").toString(), locale);
        QCOMPARE(lane->manager()->language(), locale);
        QCOMPARE(tech->item("languageName")->property("text").toString(), QLocale(locale).nativeLanguageName());
        QObject *image = tech->item("flag");
        QCOMPARE(image->property("source").toUrl(), QUrl(flag));
        QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1 /* Image.Ready */, ScreenLane::Timeout);
    }

    // The time zone, the NTP server and NTP on or off reach the system's tools.
    void timeSettings()
    {
        QVERIFY(tech->reopen("Region"));
        tools.clearCalls();
        QObject *zones = tech->item("timezoneBox");
        const QStringList names = clock()->timezones();
        QVERIFY(names.contains("Europe/Berlin"));
        Maintenance::choose(zones, names.indexOf("Europe/Berlin"));
        QVERIFY2(tools.calls().contains("timedatectl set-timezone Europe/Berlin"), qPrintable(tools.calls().join('|')));

        Maintenance::type(tech->item("ntpServerField"), "ntp.lane.test");
        QVERIFY(tools.ntpConfig().contains("NTP=ntp.lane.test"));

        QQuickItem *ntp = lane->findItem("ntpActiveSwitch", tech->page());
        QCOMPARE(ntp->property("checked").toBool(), false);
        tools.clearCalls();
        lane->tap(ntp);
        QCOMPARE(tools.calls().filter("set-ntp"), QStringList{ "timedatectl set-ntp true" });
        QTRY_VERIFY_WITH_TIMEOUT(clock()->ntpEnabled(), ScreenLane::Timeout);
        QVERIFY(ntp->property("checked").toBool());

        // NTP SYNC switches synchronisation on when it is off.
        tools.setStatus("Europe/Berlin", false, false);
        clock()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!clock()->ntpEnabled(), ScreenLane::Timeout);
        tools.clearCalls();
        lane->tap(lane->findItem("ntpSyncButton", tech->page()));
        QCOMPARE(tools.calls().filter("set-ntp"), QStringList{ "timedatectl set-ntp true" });
    }

    // A switch that follows a property shows its changes and never writes
    // them back: only the technician's toggle writes.
    void switchesDoNotWriteBack()
    {
        QVERIFY(tech->reopen("Region"));
        QQuickItem *ntp = lane->findItem("ntpActiveSwitch", tech->page());
        tools.setStatus("Europe/Berlin", true, true);
        clock()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(ntp->property("checked").toBool(), ScreenLane::Timeout);
        tools.clearCalls();
        tools.setStatus("Europe/Berlin", false, false);
        clock()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!ntp->property("checked").toBool(), ScreenLane::Timeout);
        QCOMPARE(tools.calls().filter("set-ntp"), QStringList());

        QVERIFY(tech->reopen("Display"));
        QQuickItem *cursor = lane->findItem("showCursorSwitch", tech->page());
        QSignalSpy written(&lane->config(), &Config::configChanged);
        lane->config().set("gui/showCursor", !lane->manager()->showCursor());
        QTRY_COMPARE_WITH_TIMEOUT(cursor->property("checked").toBool(), lane->manager()->showCursor(), ScreenLane::Timeout);
        QCOMPARE(written.count(), 1);
    }

    // Cursor, display-off delay and brightness are stored or set.
    void display()
    {
        QVERIFY(tech->reopen("Display"));
        QQuickItem *cursor = lane->findItem("showCursorSwitch", tech->page());
        const bool shown = lane->manager()->showCursor();
        lane->tap(cursor);
        QCOMPARE(lane->config().get("gui/showCursor").toBool(), !shown);
        lane->tap(cursor);
        QCOMPARE(lane->config().get("gui/showCursor").toBool(), shown);

        // The theme is the window's: the PIN screen follows it too.
        QQuickItem *dark = lane->findItem("darkThemeSwitch", tech->page());
        QObject *login = lane->screenItem("Login");
        QVERIFY(!login->property("darkTheme").toBool());
        lane->tap(dark);
        QVERIFY(dark->property("checked").toBool());
        QVERIFY(login->property("darkTheme").toBool());
        lane->tap(dark);
        QVERIFY(!login->property("darkTheme").toBool());

        QObject *minutes = tech->item("displayOffSpinBox");
        minutes->setProperty("value", 45);
        QMetaObject::invokeMethod(minutes, "valueModified");
        QCOMPARE(lane->config().get("gui/displayOffMin").toInt(), 45);
        QCOMPARE(lane->manager()->displayOffMin(), 45);

        tools.clearCalls();
        const int percent = slide(lane->findItem("brightnessSlider", tech->page()), 0.8);
        QVERIFY(percent > 50);
        const QString expected = QString("xrandr --output HDMI-1 --brightness %1").arg(percent / 100.0, 0, 'f', 2);
        QCOMPARE(tools.calls().filter("xrandr"), QStringList{ expected });
        QCOMPARE(lane->terminal()->board()->displayBrightness(), percent);
        QCOMPARE(tech->item("brightnessText")->property("text").toString(), QString::number(percent) + "%");
    }

    // Releasing the volume slider plays the sample sound, from where the
    // program's sounds are installed, and sets the volume.
    void audio()
    {
        QVERIFY(tech->reopen("Audio"));
        QQuickItem *slider = lane->findItem("volumeSlider", tech->page());
        QVERIFY(!slider->isEnabled());
        lane->tap(lane->findItem("audioEnabledSwitch", tech->page()));
        QVERIFY(slider->isEnabled());
        inspector->clearRequests();
        const int percent = slide(slider, 0.25);
        QVERIFY(percent < 50);
        QTRY_COMPARE_WITH_TIMEOUT(inspector->volumeRequests(), QList<int>{ percent }, ScreenLane::Timeout);
        QCOMPARE(inspector->playedFiles(), QStringList{ "/srv/lane-sounds/Valid.wav" });
    }

    // A tap on a text field slides the keyboard up from below the page, 250
    // high across the page with every key inside, and the pages scroll in
    // the 280 px left above it; the header's back button hides it again.
    void keyboard()
    {
        QVERIFY(tech->reopen("Region"));
        QQuickItem *panel = tech->keyboardPanel();
        QVERIFY(panel);
        QVERIFY(tech->keyboardUp(false));
        lane->tap(lane->findItem("ntpServerField", tech->page()));
        QVERIFY(tech->keyboardUp(true));
        QCOMPARE(panel->height(), 250.0);
        QCOMPARE(panel->width(), tech->settings()->width());
        QCOMPARE(lane->findItem("pageArea", tech->settings())->height(), 280.0);
        const QRectF panelRect = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
        const QList<QQuickItem *> keys = tech->keys();
        QVERIFY2(keys.size() > 30, qPrintable(QString::number(keys.size())));
        for (QQuickItem *key : keys) {
            const QRectF rect = key->mapRectToScene(QRectF(0, 0, key->width(), key->height()));
            QVERIFY2(panelRect.contains(rect), qPrintable(QStringLiteral("key \"%1\" at %2,%3 %4x%5")
                                                               .arg(key->property("text").toString())
                                                               .arg(rect.x()).arg(rect.y())
                                                               .arg(rect.width()).arg(rect.height())));
        }

        QVERIFY(tech->back());
        QVERIFY(tech->keyboardUp(false));

        // Away from the maintenance area the panel is gone; back in it, it
        // is there again and still works.
        QPointer<QQuickItem> gone = panel;
        lane->manager()->setScreen(QStringLiteral("DispenseScreen"));
        QVERIFY(lane->waitShown(QStringLiteral("DispenseScreen")));
        QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), ScreenLane::Timeout);
        QVERIFY(tech->login());
        QVERIFY(tech->reopen("Region"));
        QVERIFY(tech->keyboardPanel());
        lane->tap(lane->findItem("ntpServerField", tech->page()));
        QVERIFY(tech->keyboardUp(true));
        QCOMPARE(ScreenLane::sceneRect(tech->keyboardPanel()).top(), 350);
        QVERIFY(tech->back());
        QVERIFY(tech->keyboardUp(false));
        // Hidden, it lies below the window, where it takes no tap.
        QVERIFY(ScreenLane::sceneRect(tech->keyboardPanel()).top() >= lane->window()->height());
    }

    void typingOnTheKeyboard_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("layout"); // the keyboard's layout for the field
        QTest::addColumn<QString>("text");   // typed key by key
        for (const char *field : { "addressField", "maskField", "gatewayField", "dns0Field", "dns1Field" })
            QTest::newRow(qPrintable(QStringLiteral("Ethernet %1").arg(field)))
                << "Ethernet" << field << "numbers" << "10.1.2.3";
        QTest::newRow("Region NTP server") << "Region" << "ntpServerField" << "main" << "ntp.lane.test";
        QTest::newRow("Display OFF minutes") << "Display" << "displayOffSpinBox" << "digits" << "45";
        QTest::newRow("Event Log search") << "Event Log" << "searchField" << "main" << "login";
        for (const char *mode : { "dispense", "acceptEject", "acceptDispose" })
            QTest::newRow(qPrintable(QStringLiteral("card test %1").arg(mode)))
                << "Card tests" << QStringLiteral("testCount_%1").arg(mode) << "digits" << "12";
    }

    // A tap on a field brings up the keyboard the field asks for, with the
    // field shown between the header and the keyboard; its keys type into
    // the field, and its Enter key finishes the edit and hides it. On the
    // Ethernet form Save is reached by scrolling, or by hiding the keyboard.
    void typingOnTheKeyboard()
    {
        QFETCH(QString, page);
        QFETCH(QString, field);
        QFETCH(QString, layout);
        QFETCH(QString, text);
        QVERIFY(openPage(page));
        QQuickItem *edited = lane->findItem(field, tech->page());
        QVERIFY2(edited && edited->isEnabled(), qPrintable(field));
        // What takes the keys: the field, or the text input of a spin box.
        QQuickItem *input = lane->findItem("spinField", edited);
        if (!input && edited->inherits("QQuickSpinBox"))
            input = edited->property("contentItem").value<QQuickItem *>();
        if (!input)
            input = edited;
        input->setProperty("text", QString());

        lane->tap(input);
        QVERIFY(tech->keyboardUp(true));
        // The application's focus object is the field: the input method
        // reads its hints and sends the keys there.
        QCOMPARE(qGuiApp->focusObject(), static_cast<QObject *>(input));
        QCOMPARE(tech->keyboardLayout(), layout);
        QTRY_VERIFY2_WITH_TIMEOUT(inView(input), qPrintable(whereIs(input)), ScreenLane::Timeout);

        const QString typed = tech->typeOnKeyboard(text);
        QCOMPARE(typed.toLower(), text);
        QTRY_COMPARE_WITH_TIMEOUT(input->property("text").toString(), typed, ScreenLane::Timeout);

        if (page == "Ethernet") {
            QQuickItem *save = lane->findItem("saveButton", tech->page());
            // Scrolled to its end, the form shows Save above the keyboard.
            QObject *pageArea = lane->find("pageArea", tech->settings());
            QVERIFY(pageArea->property("interactive").toBool());
            const QVariant scrolled = pageArea->property("contentY");
            pageArea->setProperty("contentY", pageArea->property("contentHeight").toReal()
                                                  - pageArea->property("height").toReal());
            QVERIFY2(inView(save), qPrintable(whereIs(save)));
            pageArea->setProperty("contentY", scrolled);
            QTRY_VERIFY2_WITH_TIMEOUT(inView(input), qPrintable(whereIs(input)), ScreenLane::Timeout);
        }

        lane->tap(tech->enterKey());
        QVERIFY(tech->keyboardUp(false));
        QCOMPARE(input->property("text").toString(), typed);
        if (page == "Region")
            QVERIFY(tools.ntpConfig().contains("NTP=" + typed.toUtf8()));
        if (page == "Display")
            QCOMPARE(lane->config().get("gui/displayOffMin").toInt(), typed.toInt());
        if (page == "Card tests")
            QCOMPARE(edited->property("value").toInt(), typed.toInt());
        if (page == "Ethernet") {
            // The whole form shows again.
            QTRY_COMPARE_WITH_TIMEOUT(lane->find("pageArea", tech->settings())->property("contentY").toReal(), 0.0,
                                      ScreenLane::Timeout);
            QVERIFY(ScreenLane::sceneRect(lane->findItem("saveButton", tech->page())).bottom() < 600);
            QCOMPARE(tech->depth(), 3);
        }
        QVERIFY(tech->atMenu());
    }

    // With the keyboard up, a tap on the edge of a lower field that shows
    // just above it moves the editing there and scrolls that field into view.
    void focusMovesWhileTheKeyboardIsUp()
    {
        QVERIFY(openPage("Ethernet"));
        QQuickItem *panel = tech->keyboardPanel();
        lane->tap(lane->findItem("addressField", tech->page()));
        QVERIFY(tech->keyboardUp(true));

        QQuickItem *lower = lane->findItem("dns1Field", tech->page());
        QObject *pageArea = lane->find("pageArea", tech->settings());
        // Scrolled so that the field's top edge shows just above the keyboard.
        const int panelTop = ScreenLane::sceneRect(panel).top();
        pageArea->setProperty("contentY", pageArea->property("contentY").toReal()
                                              + ScreenLane::sceneRect(lower).top() - (panelTop - 12));
        QVERIFY(tech->settled());
        QVERIFY2(!inView(lower), qPrintable(whereIs(lower)));
        lane->tap(QPoint(ScreenLane::sceneRect(lower).center().x(), panelTop - 6));
        QTRY_COMPARE_WITH_TIMEOUT(qGuiApp->focusObject(), static_cast<QObject *>(lower), ScreenLane::Timeout);
        QVERIFY(tech->keyboardUp(true));
        QTRY_VERIFY2_WITH_TIMEOUT(inView(lower), qPrintable(whereIs(lower)), ScreenLane::Timeout);
        QVERIFY(tech->atMenu());
        QVERIFY(tech->keyboardUp(false));
    }

    void ethernetSave_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("fields"); // address, netmask, gateway, DNS #0, DNS #1
        QTest::addColumn<QString>("message");     // empty: accepted

        const QString ok = "255.255.255.0";
        QTest::newRow("manual, empty gateway and DNS") << "manual" << QStringList{ "10.1.2.3", ok, "", "", "" } << "";
        QTest::newRow("manual, everything")
            << "manual" << QStringList{ "10.1.2.3", ok, "10.1.2.1", "10.1.2.53", "9.9.9.9" } << "";
        QTest::newRow("manual, no address") << "manual" << QStringList{ "", ok, "", "", "" }
                                            << "IPv4 address cannot be empty in 'manual' mode";
        QTest::newRow("manual, no netmask") << "manual" << QStringList{ "10.1.2.3", "", "", "", "" }
                                            << "IPv4 netmask cannot be empty in 'manual' mode";
        QTest::newRow("manual, part above 255") << "manual" << QStringList{ "10.1.2.256", ok, "", "", "" }
                                                << "IPv4 address is not a valid IP address";
        QTest::newRow("manual, leading zero") << "manual" << QStringList{ "10.1.02.3", ok, "", "", "" }
                                              << "IPv4 address is not a valid IP address";
        QTest::newRow("manual, trailing dot") << "manual" << QStringList{ "10.1.2.3.", ok, "", "", "" }
                                              << "IPv4 address is not a valid IP address";
        QTest::newRow("manual, three parts") << "manual" << QStringList{ "10.1.2.3", "255.255.0", "", "", "" }
                                             << "IPv4 netmask is not a valid IP address";
        QTest::newRow("manual, bad gateway") << "manual" << QStringList{ "10.1.2.3", ok, "10.1.2.x", "", "" }
                                             << "IPv4 gateway is not a valid IP address";
        QTest::newRow("manual, bad DNS #0") << "manual" << QStringList{ "10.1.2.3", ok, "", "1.1.1.1.1", "" }
                                            << "IPv4 DNS #0 is not a valid IP address";
        QTest::newRow("manual, bad DNS #1") << "manual" << QStringList{ "10.1.2.3", ok, "", "", "300.1.1.1" }
                                            << "IPv4 DNS #1 is not a valid IP address";
        QTest::newRow("auto, anything") << "auto" << QStringList{ "x", "", "10.1.2.256", "", "y" } << "";
    }

    // A valid configuration is written into the proxy and saved; a refused
    // one shows why, keeps the page open and writes nothing.
    void ethernetSave()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, fields);
        QFETCH(QString, message);
        QVERIFY(openEthernetConfiguration());

        Maintenance::choose(tech->item("modeBox"), mode == "auto" ? 0 : 1);
        QCOMPARE(ethernet()->method(), mode); // set at once, before any save
        const QStringList names{ "addressField", "maskField", "gatewayField", "dns0Field", "dns1Field" };
        for (int i = 0; i < names.size(); ++i)
            Maintenance::type(tech->item(names[i]), fields[i]);

        IPv4 *config = ethernet()->config();
        const QStringList before{ config->address(), config->mask(), config->gateway(), config->dns0(), config->dns1() };
        lane->network->clearRequests();
        lane->tap(lane->findItem("saveButton", tech->page()));
        const QStringList written{ config->address(), config->mask(), config->gateway(), config->dns0(), config->dns1() };

        if (!message.isEmpty()) {
            QObject *popup = lane->find("popup");
            QTRY_VERIFY_WITH_TIMEOUT(popup->property("visible").toBool(), ScreenLane::Timeout);
            QCOMPARE(popup->property("text").toString(), message);
            QCOMPARE(tech->depth(), 3);
            QCOMPARE(written, before);
            QMetaObject::invokeMethod(popup, "close");
            QTRY_VERIFY_WITH_TIMEOUT(!popup->property("visible").toBool(), ScreenLane::Timeout);
            QVERIFY(lane->network->configSets().isEmpty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(lane->network->configSets().size(), 1, ScreenLane::Timeout);
        const QJsonObject sent = lane->network->configSets().first();
        QCOMPARE(sent["method"].toString(), mode);
        if (mode == "manual") {
            QCOMPARE(sent["address"].toString(), fields[0]);
            QCOMPARE(sent["netmask"].toString(), fields[1]);
            QCOMPARE(sent["gateway"].toString(), fields[2]);
            QCOMPARE(sent["dns0"].toString(), fields[3]);
            QCOMPARE(sent["dns1"].toString(), fields[4]);
        }
        // The texts are written as they stand (in "auto" the proxy sends none of them).
        QCOMPARE(written, fields);
        QTRY_COMPARE_WITH_TIMEOUT(tech->depth(), 2, ScreenLane::Timeout);
    }

    // The power menu asks first: "No" does nothing, "Yes" reboots.
    void rebootAsksFirst()
    {
        QVERIFY(tech->reopen("Audio"));
        QObject *dialog = lane->find("confirmDialog", tech->settings());
        auto choose = [&](const char *entry, const char *button) {
            lane->tap(lane->findItem("menuButton", tech->settings()));
            QQuickItem *item = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((item = lane->findItem(entry, tech->settings())) && ScreenLane::isShown(item)
                                         && item->opacity() == 1.0,
                                     ScreenLane::Timeout);
            lane->tap(item);
            QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), ScreenLane::Timeout);
            QCOMPARE(dialog->property("text").toString(), QStringLiteral("Are you sure?"));
            lane->tap(lane->findItem(button, dialog));
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), ScreenLane::Timeout);
        };
        inspector->clearRequests();
        choose("menuReboot", "popupNo");
        QCOMPARE(lane->shownScreen(), QStringLiteral("Settings"));

        choose("menuReboot", "popupYes");
        QTRY_COMPARE_WITH_TIMEOUT(lane->shownScreen(), QStringLiteral("Busy"), ScreenLane::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(inspector->powerRequests().size(), 1, ScreenLane::Timeout);
        QCOMPARE(inspector->powerRequests().first().action, QStringLiteral("reboot"));
    }
};

VT_SCREEN_TEST_MAIN(TestMaintenanceSettings)

#include "tst_maintenance_settings.moc"
