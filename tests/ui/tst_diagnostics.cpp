/*
 * Tests the terminal's self-test, its text report and its QR code on a made-up device tree. Board
 * puts a USB folder, a card path and a report folder into a temporary folder and hands them to
 * Diagnostics together with a fake host; plug() fills the tree, start() checks it, and the results
 * come back through getters, change signals, the saved file or the decoded QR code. The tests for
 * the card reader service and the network build a second Diagnostics, because the proxies are put
 * into the host only after Board has made its own. Those proxies are then driven by simulators, so
 * their results arrive later and are waited for.
 */
#include "Diagnostics.h"
#include "tst_diagnostics/DiagnosticsFakeHost.h"

#include "../cards/CardMachineFixture.h"
#include "../devices/ProxyFixture.h"
#include "Network.h"
#include "NetworkSimulator.h"
#include "LogCapture.h"
#include "Pictures.h"
#include "TempFolder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QtTest>

#include <memory>

// The board's self-test against a USB device tree and device files of its
// own, the report file and the QR code as a reader decodes it.
class tst_Diagnostics : public QObject
{
    Q_OBJECT

private:
    // The members are destroyed in reverse order, so Diagnostics goes before the host and the
    // folder it works with. The host is used by reference: texts that a test sets after
    // construction still reach the report and the QR code.
    struct Board
    {
        TempFolder root;
        DiagnosticsFakeHost host;
        std::unique_ptr<Diagnostics> diagnostics;

        Board()
        {
            Diagnostics::Paths paths;
            paths.usbDevices = root.makeDir("usb");
            // Only names the card's device file. Until plugAll() creates it, the card counts as
            // "MISSING".
            paths.sdCard = root.filePath("mmcblk1p1");
            paths.reportFolder = root.makeDir("reports");
            diagnostics = std::make_unique<Diagnostics>(host, nullptr, paths);
        }
        // A device on a hub port; an empty text leaves that attribute file out.
        void plug(const QString &port, const QString &vendor, const QString &product, const QString &name = "dev")
        {
            // Plugging into a port again overwrites its files, but an empty text does not remove
            // an attribute file written earlier. A test for a missing attribute therefore has to
            // start from a port not yet used.
            root.makeDir("usb/" + port);
            if (!vendor.isEmpty())
                root.writeFile("usb/" + port + "/idVendor", vendor.toUtf8() + "\n");
            if (!product.isEmpty())
                root.writeFile("usb/" + port + "/idProduct", product.toUtf8() + "\n");
            // The length is given because the literal holds a zero byte, where a plain C string
            // would end. The name is thus followed by a line break, the zero byte and some
            // leftover characters.
            root.writeFile("usb/" + port + "/product", name.toUtf8() + QByteArray("\n\0junk", 6));
        }
        // Fills each checked port with a device that passes. Port 1-1 is the hub, 1-1.2 the mPCIe
        // slot, 1-1.3 the RFID reader, 1-1.4 the USB host, 1-1.5 the FTDI chip and 1-1.7 the touch
        // panel. For the card an empty file is enough, since only its presence counts here.
        void plugAll()
        {
            plug("1-1", "0451", "2077", "hub");
            plug("1-1.2", "1199", "9071", "modem");
            plug("1-1.3", "0ab1", "0007", "reader");
            plug("1-1.4", "abcd", "0001", "stick");
            plug("1-1.5", "0403", "6015", "ftdi");
            plug("1-1.7", "222a", "0001", "touch");
            root.writeFile("mmcblk1p1", "");
        }
        // The order has to match the expected lists in usbChecks_data(), which are compared
        // position by position.
        QStringList results() const
        {
            const Diagnostics &d = *diagnostics;
            return {d.usbHub(), d.mPCIe1(), d.rfidUsb(), d.usbHost(), d.ftdi(), d.touch(), d.sdCard()};
        }
        // The name carries the current minute, so a call made after the minute has turned gives
        // another name than the one saved.
        QString reportPath() const
        {
            return root.filePath("reports/TestReport_" + QDateTime::currentDateTime().toString("yyyyMMdd_hhmm") + ".txt");
        }
    };

    // Turns the data URL back into the fields a reader would get: base64 to SVG, SVG to picture,
    // picture to text, text to fields. A failure leaves its reason in error and returns an empty
    // list. The caller passes in an empty error, because text left in it would make a good code
    // count as failed.
    static QStringList splitQr(const QString &dataUrl, QString *error)
    {
        const QString prefix = "data:image/svg+xml;base64,";
        if (!dataUrl.startsWith(prefix)) {
            *error = "not a base64 SVG data URL: " + dataUrl.left(40);
            return {};
        }
        // Strict decoding gives no bytes at all for a damaged text, so the renderer finds no valid
        // SVG and the damage is reported instead of being skipped over.
        const QByteArray svg = QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        QSvgRenderer renderer(svg);
        if (!renderer.isValid()) {
            *error = "SVG does not render";
            return {};
        }
        // The code is drawn 500 pixels wide in a picture of 600, which leaves a white margin of 50
        // on each side, as a reader needs to find it. The fill comes first because a new QImage
        // holds undefined pixels.
        QImage image(600, 600, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            // The inner block ends the painter before the picture is read.
            QPainter painter(&image);
            renderer.render(&painter, QRectF(50, 50, 500, 500));
        }
        const QString text = Pictures::decodeQrCode(image, error);
        return error->isEmpty() ? text.split(';') : QStringList();
    }

private slots:
    void initTestCase()
    {
        // The version appears in both the report and the QR code, so it is fixed once for all
        // tests.
        QCoreApplication::setApplicationVersion("999-5-d48a3z21");
    }

    // The first column selects how usbChecks() fills the tree, and the second holds the results in
    // the order of Board::results(). The empty name of the second row matches no branch there, so
    // nothing is plugged.
    void usbChecks_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QStringList>("expected");
        // hub, mPCIe, RFID, USB host, FTDI, touch, SD card
        QTest::newRow("all present") << "all" << QStringList{"OK", "OK", "OK", "OK", "OK", "OK", "OK"};
        QTest::newRow("nothing") << "" << QStringList{"MISSING", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING"};
        // The ids are compared with letter case: "0AB1" on the reader's port is an error where
        // "0ab1" passes.
        QTest::newRow("upper-case vendor") << "upper" << QStringList{"OK", "OK", "ERROR", "OK", "OK", "OK", "OK"};
        // The mPCIe slot and the USB host accept whatever is plugged in, so they stay "OK" with
        // other devices, while the hub, reader, FTDI and touch ports ask for their own ids. The
        // card file is never created in this tree.
        QTest::newRow("wrong devices") << "wrong" << QStringList{"ERROR", "OK", "ERROR", "OK", "ERROR", "ERROR", "MISSING"};
    }

    // Each port's result: the expected device, another one, an unreadable
    // attribute, or nothing on the port.
    void usbChecks()
    {
        QFETCH(QString, tree);
        QFETCH(QStringList, expected);
        Board board;
        if (tree == "all") {
            board.plugAll();
        } else if (tree == "upper") {
            board.plugAll();
            board.plug("1-1.3", "0AB1", "0007");
        } else if (tree == "wrong") {
            board.plug("1-1", "0451", "2078");
            board.plug("1-1.2", "", "");      // any device, even without ids
            board.plug("1-1.3", "0ab1", "");  // product id unreadable
            board.plug("1-1.4", "1111", "2222");
            // The right two ids in swapped places, which must not pass.
            board.plug("1-1.5", "6015", "0403");
            board.plug("1-1.7", "222a", "0002");
        }
        LogCapture log;
        // The results are read right after this call without an event loop in between, so start()
        // has to finish one check before it returns.
        board.diagnostics->start(0);
        QCOMPARE(board.results(), expected);
        if (tree == "wrong")
            QVERIFY(log.texts(QtCriticalMsg).contains("[Diagnostics] ERROR: Failed to open fle : "
                                                      + board.root.filePath("usb/1-1.3/idProduct")));
    }

    // A check that finds what the last one found says nothing; a change is
    // announced once; the repeating check follows the tree until stopped.
    void checkSignals()
    {
        Board board;
        board.plugAll();
        // The first check runs before the spies exist, so the change from no result to "OK" is not
        // counted.
        board.diagnostics->start(0);
        QSignalSpy rfid(board.diagnostics.get(), &Diagnostics::rfidUsbChanged);
        QSignalSpy hub(board.diagnostics.get(), &Diagnostics::usbHubChanged);
        QSignalSpy sd(board.diagnostics.get(), &Diagnostics::sdCardChanged);
        board.diagnostics->start(0);
        QCOMPARE(rfid.count() + hub.count() + sd.count(), 0);

        // Now the check repeats. Removing the reader's folder leaves the hub's alone, as the ports
        // lie side by side in the tree, so exactly one signal is due from the reader and none from
        // the hub.
        board.diagnostics->start(1);
        QVERIFY(QDir(board.root.filePath("usb/1-1.3")).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(rfid.count(), 1, 5000);
        QCOMPARE(board.diagnostics->rfidUsb(), QString("MISSING"));
        QCOMPARE(hub.count(), 0);
        board.diagnostics->stop();
    }

    // The report of a fresh start, then one with every result in: the
    // lines, their alignment and the path in the message.
    void report()
    {
        Board board;
        QSignalSpy saved(board.diagnostics.get(), &Diagnostics::saveReportFinished);
        // Saved before any check has run, which is why the USB hub line below is blank.
        board.diagnostics->saveReport();
        QCOMPARE(saved.count(), 1);
        QCOMPARE(saved.at(0).at(0).toBool(), true);
        QString path = board.reportPath();
        // The message holds a sentence, a line break and the path, so the part after the first
        // break is the path.
        if (!QFile::exists(path)) // the minute turned between saving and looking
            path = saved.at(0).at(1).toString().section('\n', 1);
        QVERIFY(saved.at(0).at(1).toString().startsWith("Test report saved successfully:\n" + board.root.filePath("reports/TestReport_")));
        QFile fresh(path);
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(fresh.readAll()).split('\n');
        // Counts on there being no line break after the last line, which would add an empty 28th
        // item.
        QCOMPARE(lines.size(), 27);
        QCOMPARE(lines.at(0), QString(53, '-'));
        QCOMPARE(lines.at(1), QString(" DEVICE TEST REPORT"));
        // A label takes 18 characters and a value 35, right-aligned, which makes the 53 of the
        // rule above. The firmware label is longer, so its value starts at 21.
        QCOMPARE(lines.at(3), QString(" Device UID       ") + QString("VT-0042").rightJustified(35));
        QCOMPARE(lines.at(5), QString(" MIOBoard Firmware   ") + QString("MIO 2.1").rightJustified(35));
        QCOMPARE(lines.at(6), QString(" App Version      ") + QString("999-5-d48a3z21").rightJustified(35));
        QCOMPARE(lines.at(7), QString(" Bundle Version   ") + QString("<null>").rightJustified(35));
        QCOMPARE(lines.at(12), QString(" USB Hub          ") + QString(35, ' '));
        // This line shows "ERROR" even without a check, because the fake host has no reader proxy.
        QCOMPARE(lines.at(22), QString(" RFID Manager     ") + QString("ERROR").rightJustified(35));
        QCOMPARE(lines.at(26), QString(53, '-'));

        board.plugAll();
        // Puts a wrong product on the FTDI port after plugAll(), so that one USB result differs
        // from the others.
        board.plug("1-1.5", "0403", "9999");
        board.diagnostics->start(0);
        board.diagnostics->setBuzzer("OK");
        board.diagnostics->setLeds("ERROR");
        board.diagnostics->setRgbTest("OK");
        board.diagnostics->saveReport();
        QCOMPARE(saved.count(), 2);
        QVERIFY(saved.at(1).at(0).toBool());
        // Takes the path from the message, since the second save may fall into a later minute than
        // the first.
        QFile full(saved.at(1).at(1).toString().section('\n', 1));
        QVERIFY(full.open(QIODevice::ReadOnly));
        lines = QString::fromUtf8(full.readAll()).split('\n');
        QStringList values;
        for (int i = 10; i < 26; ++i)
            values << lines.at(i).mid(lines.at(i).startsWith(" MIOBoard") ? 21 : 18).trimmed();
        QCOMPARE(values, (QStringList{"", "ERROR", "OK", "OK", "ERROR", "OK", "OK", "OK", "OK", "OK", "ERROR",
                                      "", "ERROR", "", "", "OK"}));
        // Trimming hid the padding above, so the full width is checked once more on a line that
        // has a value.
        QCOMPARE(lines.at(13).size(), 18 + 35);
    }

    // With a full card the file opens and the write fails; without the folder the open itself
    // fails.
    void failedWrite_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("card full") << true;
        QTest::newRow("no folder") << false;
    }

    // A report that does not reach the file is a failure, whether the open
    // or the write fails.
    void failedWrite()
    {
        QFETCH(bool, full);
        TempFolder root;
        DiagnosticsFakeHost host;
        Diagnostics::Paths paths;
        paths.usbDevices = root.makeDir("usb");
        paths.sdCard = root.filePath("sd");
        paths.reportFolder = full ? root.makeDir("reports") : root.filePath("gone");
        if (full) {
            // Every name the next minutes can give points at a device that takes no byte.
            const QDateTime now = QDateTime::currentDateTime();
            // Links the names of the current minute and the next two, so the save still meets one
            // if the minute turns. Started at 10:59, the loop covers 10:59, 11:00 and 11:01. Linux
            // lets /dev/full be opened but refuses each write for lack of space.
            for (int minute = 0; minute < 3; ++minute) {
                const QString name = "TestReport_" + now.addSecs(60 * minute).toString("yyyyMMdd_hhmm") + ".txt";
                QVERIFY(QFile::link("/dev/full", root.filePath("reports/" + name)));
            }
        }
        Diagnostics diagnostics(host, nullptr, paths);
        QSignalSpy saved(&diagnostics, &Diagnostics::saveReportFinished);
        LogCapture log;
        diagnostics.saveReport();
        // A failed save is still announced exactly once, with false and the reason, so a listener
        // is not left waiting.
        QCOMPARE(saved.count(), 1);
        QCOMPARE(saved.at(0).at(0).toBool(), false);
        QVERIFY2(saved.at(0).at(1).toString().startsWith("Could not save Test Report\nERROR: "),
                 qPrintable(saved.at(0).at(1).toString()));
        // Exactly one critical line is expected, and the pattern asks for some text after the
        // colon.
        QCOMPARE(log.texts(QtCriticalMsg).filter(QRegularExpression("^\\[Diagnostics\\] ERROR: Could not save file : .+")).size(), 1);
    }

    // The QR code as a reader decodes it: 23 fields, device texts with ";" and
    // line breaks kept within their field, in the report too.
    void qrCode()
    {
        Board board;
        // Both texts hold the field separator and line breaks. In the serial number ";" becomes
        // "," and the break a space, giving "VT,42 B". In the firmware text "\r" and "\n" each
        // become a space, hence the two spaces in "MIO  2,1".
        board.host.serial = "VT;42\nB";
        board.host.firmware = "MIO\r\n2;1";
        board.plugAll();
        board.diagnostics->start(0);
        board.diagnostics->setSpeaker("OK");
        board.diagnostics->setLightSensor("ERROR");

        // The time is taken before and after, because the minute may turn while the code is made
        // and either value is then right.
        const QString before = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm");
        QString error;
        const QStringList fields = splitQr(board.diagnostics->generateQr(), &error);
        const QString after = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // A separator left inside a device text would raise this count and shift the fields behind
        // it.
        QCOMPARE(fields.size(), 23);
        QCOMPARE(fields.at(0), QString("VT,42 B"));
        QVERIFY(fields.at(1) == before || fields.at(1) == after);
        QCOMPARE(fields.mid(2), (QStringList{"MIO  2,1", "999-5-d48a3z21", "", "", "", "ERROR", "OK", "OK", "OK",
                                             "OK", "OK", "OK", "OK", "", "", "OK", "", "ERROR", "", "ERROR", ""}));

        QSignalSpy saved(board.diagnostics.get(), &Diagnostics::saveReportFinished);
        board.diagnostics->saveReport();
        QFile file(saved.at(0).at(1).toString().section('\n', 1));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // A line break left in a device text would add a line here.
        QCOMPARE(lines.size(), 27);
        QCOMPARE(lines.at(3), QString(" Device UID       ") + QString("VT,42 B").rightJustified(35));
        QCOMPARE(lines.at(5), QString(" MIOBoard Firmware   ") + QString("MIO  2,1").rightJustified(35));
    }

    // The RFID manager line follows the reader service: "ERROR" before its
    // first status and while it reports itself down, "OK" while it is up.
    void rfidService()
    {
        BrokerFixture broker;
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
        Lane lane(broker);
        Board board;
        // The proxy is set before the second Diagnostics is built; the one inside Board was made
        // without it.
        board.host.rfidProxy = lane.rfid.get();
        Diagnostics diagnostics(board.host);
        QSignalSpy changed(&diagnostics, &Diagnostics::rfidServiceChanged);
        QCOMPARE(diagnostics.rfidService(), QString("ERROR"));

        QVERIFY(lane.ready());
        QTRY_COMPARE_WITH_TIMEOUT(diagnostics.rfidService(), QString("OK"), 10000);
        // Exactly one signal, so status messages that repeat the same state must not announce it
        // again.
        QCOMPARE(changed.count(), 1);

        // Takes only the reader service down while the broker keeps running. The change reaches
        // Diagnostics as a message, hence the timed wait.
        lane.sim->setServiceUp(CardMachineSimulator::Service::Rfid, false);
        QTRY_COMPARE_WITH_TIMEOUT(diagnostics.rfidService(), QString("ERROR"), 10000);
        QCOMPARE(changed.count(), 2);

        lane.sim->setServiceUp(CardMachineSimulator::Service::Rfid, true);
        QTRY_COMPARE_WITH_TIMEOUT(diagnostics.rfidService(), QString("OK"), 10000);
    }

    // The Ethernet line is "OK" only while the network service reports the
    // link "Connected" (an error without a network proxy), and follows it.
    void ethernet()
    {
        Board board;
        QCOMPARE(board.diagnostics->ethernet(), QString("ERROR"));

        ProxyFixture fx;
        sim::NetworkSimulator service("diag/network");
        QVERIFY(fx.start(service));
        manager::Network network(fx.client, "diag/network");
        board.host.networkProxy = &network;
        Diagnostics diagnostics(board.host);
        QSignalSpy changed(&diagnostics, &Diagnostics::ethernetChanged);
        // A proxy without any state yet counts as an error, just like no proxy.
        QCOMPARE(diagnostics.ethernet(), QString("ERROR"));
        QVERIFY(fx.connectClient());

        QVERIFY(service.publishEthernetState(sim::NetworkSimulator::defaultEthernetState()));
        QTRY_COMPARE_WITH_TIMEOUT(diagnostics.ethernet(), QString("OK"), 10000);
        // The number of signals is left open here, unlike for the reader service; only a growing
        // count is asked for.
        QVERIFY(changed.count() >= 1);

        QJsonObject down = sim::NetworkSimulator::defaultEthernetState();
        // The state differs from the one before only in this text, so the result has to follow
        // "stateStr".
        down["stateStr"] = "Disconnected";
        const int before = changed.count();
        QVERIFY(service.publishEthernetState(down));
        QTRY_COMPARE_WITH_TIMEOUT(diagnostics.ethernet(), QString("ERROR"), 10000);
        QVERIFY(changed.count() > before);
    }

    // The speaker check plays the sound where the program installs its sounds.
    void speakerSound()
    {
        Board board;
        // The path is fixed and does not depend on the folders handed to Diagnostics.
        QCOMPARE(board.diagnostics->speakerSound(), QString("/opt/orvo/vexa-terminal-ui/Valid.wav"));
    }
};

// Makes a GUI application, as the tests draw SVG pictures. A machine without a display needs a
// platform plugin such as "offscreen".
QTEST_MAIN(tst_Diagnostics)
#include "tst_diagnostics.moc"
