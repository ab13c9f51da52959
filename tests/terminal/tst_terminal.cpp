#include "ESB.h"
#include "SignalRecorder.h"
#include "TerminalFixture.h"
#include "UpdateSimulator.h"
#include "Utils.h"
#include "Zone.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using lane::Timeout;

// The terminal as the owner of the lane: what it builds and in which order,
// its identity from files, its type, its configuration reactions and its
// small operations.
class tst_Terminal : public QObject
{
    Q_OBJECT

    LaneEnvironment env;

    std::unique_ptr<TerminalLane> make(const LaneOptions &options = LaneOptions()) { return env.make(options); }

private slots:
    void initTestCase()
    {
        QVERIFY(env.start());
    }

    // The heap members come in their order, each wired to the members built
    // before it; the identity is read once the zone exists.
    void creation()
    {
        auto lane = make();
        Terminal &t = *lane->terminal;
        QList<QObject *> heap;
        for (QObject *child : t.children()) {
            if (child == t.database() || child == t.cardBO() || child == t.esb() || child == t.session()
                || child == t.zone())
                heap << child;
        }
        QCOMPARE(heap, (QList<QObject *>{t.database(), t.cardBO(), t.esb(), t.session(), t.zone()}));
        QCOMPARE(t.zone()->localTerminal(), &t);
        QCOMPARE(t.cardIssuer()->rfid(), t.rfid());
        QCOMPARE(t.cardIssuer()->dispenser(), t.dispenser());
        QCOMPARE(t.state(), Terminal::Init);
        QVERIFY(t.engine().isNull());
        QCOMPARE(t.type(), QString());
        QCOMPARE(t.serialNum(), QString("VT-0001"));
        QCOMPARE(t.customsId(), QString("12"));
        QCOMPARE(t.locationId(), QString("4"));
        QCOMPARE(t.session()->state(), Session::Stopped);
        QVERIFY(t.isOccupied());

        // Button on line 0, loop on line 1.
        lane->level(lane::LoopLine, 1);
        QVERIFY(t.loop()->isOccupied());
        QVERIFY(!t.button()->isPressed());
        lane->level(lane::ButtonLine, 1);
        QVERIFY(t.button()->isPressed());

        // The screens' view: the properties hand out the members.
        QCOMPARE(t.property("barrier").value<manager::Barrier *>(), t.barrier());
        QCOMPARE(t.property("storageBox").value<StorageBox *>(), t.storageBox());
        QCOMPARE(t.property("zone").value<Zone *>(), t.zone());
        QCOMPARE(t.property("session").value<Session *>(), t.session());
    }

    // The terminal goes with a running engine and a passage in progress.
    void destroyedWhileRunning()
    {
        auto lane = make();
        lane->terminal->start();
        QVERIFY(lane->waitState(Terminal::Ready));
        QVERIFY(lane->waitSession(Session::Idle));
        QPointer<TestEngine> engine = lane->engine();
        QVERIFY(lane->openPassage());
        lane->terminal.reset();
        QVERIFY(engine.isNull());
        lane::waitPast(lane->failureResetMsec);
    }

    // What one identity value gives: the value itself, the file's text, or
    // nothing with the line that says why.
    void loadId_data()
    {
        QTest::addColumn<QString>("value"); // "@name": a file of that name in the lane's folder
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("number without file") << "1234" << QByteArray() << "1234" << QString();
        QTest::newRow("padded with a line feed") << "@id" << QByteArray("  0042\n") << "0042" << QString();
        QTest::newRow("cut at the zero byte") << "@id" << QByteArray("AB\0CD", 5) << "AB" << QString();
        QTest::newRow("UTF-8") << "@id" << QByteArray("Τελωνείο") << QString::fromUtf8("Τελωνείο") << QString();
        QTest::newRow("64 characters") << "@id" << QByteArray(64, 'x') << QString(64, 'x') << QString();
        QTest::newRow("inner spaces") << "@id" << QByteArray("VT 0042 A\r\n") << "VT 0042 A" << QString();
        QTest::newRow("missing file") << "@absent" << QByteArray() << QString() << "ERROR: File does not exist : ";
        QTest::newRow("empty file") << "@id" << QByteArray("") << QString() << "ERROR: File holds no id : ";
        QTest::newRow("white space only") << "@id" << QByteArray(" \n\t") << QString() << "ERROR: File holds no id : ";
        QTest::newRow("over the size limit") << "@id" << QByteArray(1025, 'x') << QString() << "ERROR: File too large : ";
        // Whatever is not one short printable line is no id, and its text is logged nowhere.
        QTest::newRow("65 characters") << "@id" << QByteArray(65, 'k') << QString() << "ERROR: File holds no valid id : ";
        QTest::newRow("65 characters at the size limit")
            << "@id" << QByteArray(1024, 'k') << QString() << "ERROR: File holds no valid id : ";
        QTest::newRow("two lines") << "@id" << QByteArray("VT-0042\nVT-0043\n") << QString()
                                   << "ERROR: File holds no valid id : ";
        QTest::newRow("private key")
            << "@id"
            << QByteArray("-----BEGIN PRIVATE KEY-----\n"
                          "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ\n"
                          "Yx2eqzDV+xeG8kx/sQFV18S5JhzGeIJNA72wSeukEPojtqUyX2J0CciPBh7eqclQ\n"
                          "-----END PRIVATE KEY-----\n")
            << QString() << "ERROR: File holds no valid id : ";
        QTest::newRow("control character") << "@id" << QByteArray("VT\x1b[2J0042") << QString()
                                           << "ERROR: File holds no valid id : ";
        QTest::newRow("tab inside") << "@id" << QByteArray("VT\t0042") << QString() << "ERROR: File holds no valid id : ";
        QTest::newRow("not UTF-8") << "@id" << QByteArray("VT-\xff\xfe") << QString() << "ERROR: File holds no valid id : ";
        QTest::newRow("value too long for an id") << QString(65, 'k') << QByteArray() << QString()
                                                  << "ERROR: Identity value is not an id";
        QTest::newRow("a folder") << "@dir" << QByteArray() << QString() << "ERROR: Could not open file : ";
        QTest::newRow("a pipe") << "@pipe" << QByteArray() << QString() << "ERROR: Could not open file : ";
        QTest::newRow("a device") << "/dev/zero" << QByteArray() << QString() << "ERROR: Could not open file : ";
    }

    void loadId()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, content);
        QFETCH(QString, id);
        QFETCH(QString, logLine);
        auto lane = make();
        if (value == "@id")
            value = lane->folder.writeFile("id", content);
        else if (value == "@dir")
            value = lane->folder.makeDir("dir");
        else if (value == "@pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(value = lane->folder.filePath("pipe")).constData(), 0600), 0);
        else if (value.startsWith('@'))
            value = lane->folder.filePath(value.mid(1));

        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(lane->terminal->loadId(value), id);
        QVERIFY(clock.elapsed() < 2000);
        if (logLine.isEmpty())
            QCOMPARE(lane::logTexts(log, "ERROR:"), QStringList());
        else
            QCOMPARE(lane::logTexts(log, logLine),
                     QStringList{"[Terminal] " + logLine + (logLine.endsWith(" : ") ? value : QString())});
        // What is not taken for an id is not shown either.
        const QString refused = id.isEmpty() ? QString::fromUtf8(content).trimmed().left(20) : QString();
        if (!refused.isEmpty()) {
            for (const QString &line : log.texts())
                QVERIFY2(!line.contains(refused), qPrintable(line));
        }
        if (value.startsWith("kkkk"))
            QCOMPARE(log.count("kkkk"), 0);
        const bool regular = value.startsWith(lane->folder.path()) && QFileInfo(value).isFile();
        QCOMPARE(lane->terminal->watcher()->files().contains(value), regular);
    }

    // A huge file is refused without being read.
    void hugeIdFile()
    {
        auto lane = make();
        const QString path = lane->folder.filePath("huge");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(4) << 30)); // sparse: 4 GiB without the disk space
        file.close();
        LogCapture log;
        QCOMPARE(lane->terminal->loadId(path), QString());
        QCOMPARE(lane::logTexts(log, "ERROR: File too large : ").size(), 1);
    }

    // A missing id file makes the id empty and its folder watched; a file
    // that comes, changes, goes and comes back by rename is followed.
    void identityFileLifecycle()
    {
        LaneOptions options;
        options.ids = false;
        auto lane = make(options);
        TerminalLane &l = *lane;
        Terminal &t = *l.terminal;
        QCOMPARE(t.serialNum(), QString());
        QVERIFY(t.watcher()->directories().contains(l.folder.filePath("ids")));
        t.start();
        l.writeId("customsId", "12");
        l.writeId("locationId", "4");
        QTRY_COMPARE_WITH_TIMEOUT(t.locationId(), QString("4"), Timeout);
        QCOMPARE(t.customsId(), QString("12"));
        QSignalSpy serial(&t, &Terminal::serialNumChanged);

        // Created.
        l.writeId("serialnumber", "VT-0100\n");
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString("VT-0100"), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(t.watcher()->files().contains(l.idPath("serialnumber")), Timeout);

        // Changed in place; the same text again changes nothing.
        l.writeId("serialnumber", "VT-0101\n");
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString("VT-0101"), Timeout);
        const int changes = serial.count();
        LogCapture log;
        l.writeId("serialnumber", "VT-0101\n");
        QTRY_VERIFY_WITH_TIMEOUT(!lane::logTexts(log, "File changed : " + l.idPath("serialnumber")).isEmpty(), Timeout);
        lane::waitPast(0);
        QCOMPARE(serial.count(), changes);

        // Replaced by rename: still followed.
        const QString fresh = l.folder.writeFile("staging/serialnumber", "VT-0102\n");
        QVERIFY(QFile::rename(fresh, l.idPath("serialnumber.new")));
        QVERIFY(::rename(QFile::encodeName(l.idPath("serialnumber.new")).constData(),
                         QFile::encodeName(l.idPath("serialnumber")).constData())
                == 0);
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString("VT-0102"), Timeout);

        // Removed.
        QVERIFY(QFile::remove(l.idPath("serialnumber")));
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString(), Timeout);
        QVERIFY(l.waitState(Terminal::Error, "Missing Device id"));

        // Back by rename of a file made a while ago elsewhere: its creation
        // time is old, yet the missing id is read.
        const QString old = l.folder.writeFile("staging/serialnumber", "VT-0103\n");
        QTRY_VERIFY_WITH_TIMEOUT(!Terminal::fileRecentlyCreated(old), Timeout);
        QVERIFY(QFile::rename(old, l.idPath("serialnumber")));
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString("VT-0103"), Timeout);
        QVERIFY(l.waitState(Terminal::Ready));
    }

    // Files changed or replaced while the terminal is stopped are read at
    // the next start, and followed from there on.
    void identityChangedWhileStopped()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        Terminal &t = *l.terminal;
        t.start();
        QVERIFY(l.waitState(Terminal::Ready));
        t.stop();

        // Replaced by rename, changed in place, and one made a no-id.
        const QString fresh = l.folder.writeFile("staging/serialnumber", "VT-0200\n");
        QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                         QFile::encodeName(l.idPath("serialnumber")).constData())
                == 0);
        l.writeId("customsId", "13\n");
        l.writeId("locationId", "line one\nline two\n");
        lane::waitPast(0);
        QCOMPARE(t.serialNum(), QString("VT-0001"));

        t.start();
        QCOMPARE(t.serialNum(), QString("VT-0200"));
        QCOMPARE(t.customsId(), QString("13"));
        QCOMPARE(t.locationId(), QString());
        QVERIFY(l.waitState(Terminal::Error, "Missing Location id"));

        // Watched again: later changes of each file are followed.
        l.writeId("serialnumber", "VT-0201\n");
        l.writeId("locationId", "5\n");
        QTRY_COMPARE_WITH_TIMEOUT(t.serialNum(), QString("VT-0201"), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(t.locationId(), QString("5"), Timeout);
        QVERIFY(l.waitState(Terminal::Ready));
    }

    // A configuration change under "terminal/" is reported and applies
    // nothing: the identity follows its files alone.
    void configurationChange_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("reported");
        QTest::newRow("identity path") << "terminal/deviceId" << QVariant("/nowhere/serial") << true;
        QTest::newRow("collect time-out") << "terminal/collectTimeoutSec" << QVariant(90) << true;
        QTest::newRow("other group") << "gui/locale" << QVariant("en_US") << false;
        QTest::newRow("group name alone") << "terminalx/y" << QVariant(1) << false;
    }

    void configurationChange()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, reported);
        auto lane = make();
        lane->terminal->start();
        QVERIFY(lane->waitState(Terminal::Ready));
        LogCapture log;
        lane->config->set(key, value);
        QCOMPARE(lane::logTexts(log, "[Terminal] WARN: Configuration changed. Applying.").size(), reported ? 1 : 0);
        QCOMPARE(lane->terminal->serialNum(), QString("VT-0001"));
        QCOMPARE(lane->terminal->state(), Terminal::Ready);
    }

    void modelToType_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("type");
        QTest::newRow("entry") << "ELR19093" << "CARD_VENDING_MACHINE";
        QTest::newRow("exit") << "ELG0909" << "CARD_COLLECTION_MACHINE";
        QTest::newRow("lower case") << "elr19093" << "";
        QTest::newRow("padded") << " ELG0909" << "";
        QTest::newRow("empty") << "" << "";
    }

    void modelToType()
    {
        QFETCH(QString, model);
        QFETCH(QString, type);
        QCOMPARE(Terminal::modelToType(model), type);
    }

    // The type follows the dispenser's model, and with it the card level.
    void typeAndCardLevel()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        Terminal &t = *l.terminal;
        QCOMPARE(t.cardLevelPercent(), 0);
        QCOMPARE(t.cardLevel(), QString("EMPTY"));
        l.machine->setCartridge(40, 100);
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(t.type(), Terminal::VendingType, Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(t.dispenser()->cartridgePercent() > 0, Timeout);
        QCOMPARE(t.cardLevelPercent(), t.dispenser()->cartridgePercent());
        QCOMPARE(t.cardLevel(), Utils::levelToStr(t.cardLevelPercent()));

        QSignalSpy percent(&t, &Terminal::cardLevelPercentChanged);
        l.machine->setModel(CardMachineSimulator::ModelCollect);
        QTRY_COMPARE_WITH_TIMEOUT(t.type(), Terminal::CollectionType, Timeout);
        for (int i = 0; i < 30; ++i)
            t.storageBox()->incrCount(1);
        QVERIFY(percent.count() > 0);
        QCOMPARE(t.cardLevelPercent(), t.storageBox()->levelPercent());
        QVERIFY(t.cardLevelPercent() > 0);
    }

    // The driver's button resets the box count at an exit lane only; after
    // a stop it still does.
    void buttonResetsBoxCountAtExitLane()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        Terminal &t = *l.terminal;
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(t.type(), Terminal::VendingType, Timeout);
        t.storageBox()->incrCount(5);
        const int count = t.storageBox()->count();
        l.pressButton();
        QCOMPARE(t.storageBox()->count(), count);

        l.machine->setModel(CardMachineSimulator::ModelCollect);
        QTRY_COMPARE_WITH_TIMEOUT(t.type(), Terminal::CollectionType, Timeout);
        // Stopped and started again twice: the button is still followed once.
        for (int i = 0; i < 2; ++i) {
            t.stop();
            t.start();
        }
        LogCapture log;
        l.pressButton();
        QCOMPARE(t.storageBox()->count(), 0);
        QCOMPARE(lane::logTexts(log, "[Terminal] WARN: Internal button pressed").size(), 1);
        QCOMPARE(lane::logTexts(log, "[Terminal] WARN: Resettig card storage box counter").size(), 1);

        t.stop();
        t.storageBox()->incrCount(3);
        l.pressButton();
        QCOMPARE(t.storageBox()->count(), 0);
    }

    // Each disposed card counts in the box, with or without its tag.
    void cardDisposedCounts()
    {
        auto lane = make();
        Terminal &t = *lane->terminal;
        t.start();
        const int before = t.storageBox()->count();
        LogCapture log;
        auto tag = Tag::Ptr::create();
        tag->setUid("04A1B2C3");
        emit t.cardIssuer()->cardDisposed(tag);
        emit t.cardIssuer()->cardDisposed(Tag::Ptr());
        QCOMPARE(t.storageBox()->count(), before + 2);
        QCOMPARE(lane::logTexts(log, "04A1B2C3").size(), 1);
        QCOMPARE(lane::logTexts(log, "<none>").size(), 1);
        QCOMPARE(lane::logTexts(log, "[Terminal] Card Storage box : ").size(), 2);
    }

    // The update service's progress reaches the screens as an operation and a percentage.
    void updateProgress_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("progress");
        QTest::newRow("downloading") << "Downloading" << 40 << "Downloading" << 40;
        QTest::newRow("installing") << "Installing" << 70 << "Installing" << 0;
        QTest::newRow("failed") << "Download failed" << 10 << "Download failed" << 100;
        QTest::newRow("success") << "Installation success" << 100 << "Updated" << 100;
        QTest::newRow("other") << "Idle" << 0 << "" << -1;
    }

    void updateProgress()
    {
        QFETCH(QString, state);
        QFETCH(int, percent);
        QFETCH(QString, operation);
        QFETCH(int, progress);
        auto lane = make();
        Terminal &t = *lane->terminal;
        sim::UpdateSimulator sim(lane->config->get("topics/update").toString());
        QVERIFY(sim.start(env.broker.host(), env.broker.port()));
        t.start();
        QSignalSpy emitted(&t, &Terminal::updateProgress);
        QTRY_VERIFY_WITH_TIMEOUT(lane->client.isConnected(), Timeout);
        QSignalSpy status(t.update(), &manager::Update::statusChanged);
        // The proxy's subscription may not be in force yet when the client
        // reports the connection: the status is published until it arrives.
        QVERIFY(QTest::qWaitFor([&] {
            sim.publishStatus({{"updateman", true}, {"service", true}, {"version", "1.0"}, {"pending", "2.0"},
                               {"state", state}});
            return QTest::qWaitFor([&] { return t.update()->status() == state; }, 250);
        }, Timeout));
        if (percent) {
            // Its own subscription too: published until it arrives.
            QVERIFY(QTest::qWaitFor([&] {
                sim.publishProgress(1, percent, state);
                return QTest::qWaitFor([&] { return t.update()->progressPercent() == percent; }, 250);
            }, Timeout));
        }
        if (progress < 0) {
            QCOMPARE(emitted.count(), 0);
            return;
        }
        QVERIFY(emitted.count() > 0);
        QCOMPARE(emitted.last().at(0).toString(), operation);
        QCOMPARE(emitted.last().at(1).toInt(), progress);
    }

    // Derived values: the uptime of the system, the reference names of the ids.
    void derivedValues()
    {
        auto lane = make();
        Terminal &t = *lane->terminal;
        QFile uptime("/proc/uptime");
        QVERIFY(uptime.open(QIODevice::ReadOnly));
        const double system = uptime.readAll().split(' ').value(0).toDouble();
        QVERIFY(qAbs(t.uptime() - qint64(system)) <= 2);
        QCOMPARE(t.property("uptime").toInt(), int(t.uptime()));

        QCOMPARE(t.customsName(), QString());
        t.database()->setCustoms({{12, "Piraeus Port", "c-12"}});
        t.database()->setLocations({{4, "Gate 4", "l-4"}});
        QCOMPARE(t.customsName(), QString("Piraeus Port"));
        QCOMPARE(t.locationName(), QString("Gate 4"));
    }

    // The summary: 33 lines and one per camera, in their order.
    void printState()
    {
        auto lane = make();
        lane->config->set("cameras/alpr1", "127.0.0.1:1");
        lane->config->set("cameras/ccr1", "127.0.0.1:2");
        Terminal &t = *lane->terminal;
        const QStringList lines = t.stateLines();
        QCOMPARE(lines.size(), 33 + t.cameras()->list().size());
        QCOMPARE(lines.first(), QString(49, '-'));
        QCOMPARE(lines.at(1), QString(" TERMINAL STATE"));
        QCOMPARE(lines.at(3), QString(" Serial Num : VT-0001"));
        QCOMPARE(lines.at(5), QString(" State      : Init"));
        QCOMPARE(lines.at(7), QString(" Customs    : (12) "));
        QVERIFY(lines.contains(" Pres. Loop : free"));
        QVERIFY(lines.contains(" Card count : 0 of 250"));
        QVERIFY(lines.contains(" Active     : no"));
        QVERIFY(lines.contains("--- ESB -----------------------------------------"));
        QVERIFY(lines.contains(" State      : NotRegistered") || lines.contains(" State      : Stopped"));
        LogCapture log;
        t.printState();
        QCOMPARE(lane::logTexts(log, "[Terminal] ").size(), lines.size());
    }

    // A closed passage's transaction goes to the back-office client.
    void transactionToBackOffice()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        l.terminal->start();
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        QVERIFY(l.openPassage());
        const QString uuid = l.terminal->session()->uuid();
        l.engine()->simButtonPressed();
        QTRY_VERIFY_WITH_TIMEOUT(l.bo.transactions().contains(uuid), Timeout);
        QCOMPARE(l.bo.transactions().value(uuid).value("type").toString(), QString("ISSUANCE"));
    }
};

QTEST_MAIN(tst_Terminal)
#include "tst_terminal.moc"
