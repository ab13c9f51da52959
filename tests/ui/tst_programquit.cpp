#include "BackOfficeSimulator.h"
#include "GUIManager.h"
#include "Net.h"
#include "ProgramProcess.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

// The program itself, run as the service manager runs it, against a
// back-office on loopback: how it quits, on the back-office's restart command
// and on the service manager's stop.
class tst_ProgramQuit : public QObject
{
    Q_OBJECT

    static constexpr int Timeout = 60000;
    // What a quit does after its delay (the screens' teardown, the part of
    // a write under way, the store closed) is work of the kind the start-up
    // does, and a machine that runs the program slowly (the sanitizer's
    // allocator, tests side by side, every core busy) slows both: the quit
    // is bounded against the same run's start-up, with a floor for a quick
    // one. A quit that waits for a whole write of a million uids is caught
    // by the part it stopped at, whatever the machine.
    static constexpr int QuitPerStartUp = 3;
    static constexpr int QuitFloorMsec = 2000;

    TlsFixture tls;
    std::unique_ptr<TempFolder> folder;
    std::unique_ptr<BackOfficeSimulator> bo;
    std::unique_ptr<QProcess> program;
    QString output;

    // The program in the folder (the event log is written beside it), set up
    // as a registered terminal with a back-office heartbeat every second.
    bool prepare()
    {
        if (!ProgramProcess::install(*folder))
            return false;

        bo->setTls(tls.serverConfiguration(true));
        if (!bo->listen())
            return false;
        bo->setApiKey("key-1");
        folder->writeFile("ids/serialnumber", "VT-0042\n");
        folder->writeFile("ids/customsId", "12\n");
        folder->writeFile("ids/locationId", "4\n");
        folder->writeFile("config/orvo/vexa-card-bo.conf", "[General]\napiKey=key-1\n");
        QSettings conf(folder->filePath("gui.conf"), QSettings::IniFormat);
        const QMap<QString, QVariant> settings = {
            { "log/syslog", false },
            { "terminal/deviceId", folder->filePath("ids/serialnumber") },
            { "terminal/customsId", folder->filePath("ids/customsId") },
            { "terminal/locationId", folder->filePath("ids/locationId") },
            { "barrier/url", QStringLiteral("127.0.0.1:%1").arg(Net::freePort()) },
            { "cameras/serverPort", Net::freePort() },
            { "cameras/settingsFile", folder->filePath("cameraSettings.json") },
            { "card-bo/url", bo->url().toString() },
            { "card-bo/ignoreSslErrors", false },
            { "card-bo/rootCA", tls.caCertPath() },
            { "card-bo/pubCert", tls.clientCertPath() },
            { "card-bo/privKey", tls.clientKeyPath() },
            { "card-bo/hbIntervalSec", 1 },
        };
        for (auto it = settings.begin(); it != settings.end(); ++it)
            conf.setValue(it.key(), it.value());
        conf.sync();
        return conf.status() == QSettings::NoError;
    }

    // Started with the program.
    QElapsedTimer sinceStart;

    void start()
    {
        sinceStart.start();
        program = std::make_unique<QProcess>();
        ProgramProcess::start(*program, *folder, output,
                              { "-e", "-f", folder->filePath("gui.conf"), "-H", "127.0.0.1", "-P",
                                QString::number(Net::freePort()) });
    }

    // Waits for the process to end; how long that took from the clock's start.
    qint64 waitEnd(const QElapsedTimer &clock)
    {
        if (!QTest::qWaitFor([this] { return program->state() == QProcess::NotRunning; }, Timeout))
            return -1;
        return clock.elapsed();
    }

    static QString stored(const QString &path, const QString &sql)
    {
        QString value;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "after");
            db.setDatabaseName(path);
            QSqlQuery q(db);
            if (db.open() && q.exec(sql) && q.next())
                value = q.value(0).toString();
        }
        QSqlDatabase::removeDatabase("after");
        return value;
    }

private slots:
    void initTestCase() { QVERIFY2(tls.create(), qPrintable(tls.lastError())); }

    void init()
    {
        folder = std::make_unique<TempFolder>();
        bo = std::make_unique<BackOfficeSimulator>();
        output.clear();
        if (!prepare())
            QSKIP("the program is not built");
    }

    void cleanup()
    {
        if (program && program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(Timeout);
        }
        program.reset();
        if (QTest::currentTestFailed())
            qWarning().noquote() << output.right(6000);
        bo.reset();
        folder.reset();
    }

    // The back-office's restart command during the apply of a list of a
    // million uids: the process ends after its 2000 ms delay, within its
    // bound, and leaves a whole store behind. The list is announced by the
    // first heartbeat of the Online state (the one of the start-up is
    // followed by 30 s of Init), so that the heartbeats that follow it every
    // second can bring the command. Whether the quit interrupted the write is told by the program
    // itself (the part it stopped at) and by the store: the quit waits for
    // the part under way, no more; a part of the list is stored without the
    // version, the whole list with it.
    void restartCommandDuringALargeApply()
    {
        const int count = 1000000;
        QJsonArray added;
        for (int i = 0; i < count; ++i)
            added.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
        start();
        QTRY_VERIFY_WITH_TIMEOUT(!bo->requests("/api/v1/device/heartbeat").isEmpty(), Timeout);
        const qint64 startUp = sinceStart.elapsed();
        bo->setBlacklist("big", added, QJsonArray{});
        added = QJsonArray();
        // The download's thread opens its own connection to the store when it begins to write.
        QVERIFY(QTest::qWaitFor([this] { return output.count("Creating new Database connection") >= 2; }, 3 * Timeout));
        bo->addCommand("c-1", "applicationRestart");
        QElapsedTimer sinceRequest;
        connect(bo.get(), &BackOfficeSimulator::requestReceived, this,
                [&sinceRequest](const BackOfficeSimulator::Request &request) {
                    if (request.path.endsWith("/command/status") && !sinceRequest.isValid())
                        sinceRequest.start();
                });
        QVERIFY(QTest::qWaitFor([&] { return sinceRequest.isValid(); }, Timeout));
        const qint64 took = waitEnd(sinceRequest);
        qInfo("process ended %lld ms after the exit request, started up in %lld ms", took, startUp);
        QVERIFY2(took >= 0, "the program did not end");
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        QVERIFY(!output.contains("ERROR: AddressSanitizer"));
        QVERIFY(!output.contains("runtime error:"));

        const QString db = folder->filePath("terminal.db");
        QCOMPARE(stored(db, "PRAGMA integrity_check"), QStringLiteral("ok"));
        const int listed = stored(db, "SELECT COUNT(*) FROM Blacklist").toInt();
        const QString version = stored(db, "SELECT value FROM Parameters WHERE key = 'blacklistVer'");
        const QRegularExpressionMatch stop =
            QRegularExpression("Blacklist write stopped : part (\\d+) \\((\\d+) when asked\\), (\\d+) of (\\d+) uids written")
                .match(output);
        if (stop.hasMatch()) {
            // Found under way: the part in progress when asked was the last.
            QVERIFY2(stop.captured(1).toInt() - stop.captured(2).toInt() <= 1, qPrintable(stop.captured(0)));
            QCOMPARE(stop.captured(4).toInt(), count);
            QCOMPARE(listed, stop.captured(3).toInt());
        } else {
            // Ended before the quit came.
            QCOMPARE(listed, count);
        }
        QCOMPARE(version, listed == count ? QStringLiteral("big") : QString());
        qInfo("%s", stop.hasMatch() ? qPrintable(stop.captured(0)) : "the write had ended before the quit");
        QVERIFY2(took - GUIManager::ExitDelayMsec <= qMax<qint64>(QuitFloorMsec, QuitPerStartUp * startUp),
                 qPrintable(QString::number(took)));
    }

    // The service manager's stop and an interrupt quit as the remote exit
    // request does: the busy screen, then the exit after its delay. A second
    // signal takes the signal's default action.
    void stopSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("twice");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGTERM twice") << int(SIGTERM) << true;
    }

    void stopSignal()
    {
        QFETCH(int, signal);
        QFETCH(bool, twice);
        start();
        // Running: the back-office client has made its first request.
        QTRY_VERIFY_WITH_TIMEOUT(!bo->requests().isEmpty(), Timeout);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(program->processId()), signal), 0);
        const QString received = QStringLiteral("WARN: %1 received : exiting").arg(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QVERIFY(QTest::qWaitFor([&] { return output.contains(received); }, Timeout));
        if (twice) {
            QCOMPARE(::kill(pid_t(program->processId()), signal), 0);
            QVERIFY(waitEnd(clock) >= 0);
            QCOMPARE(program->exitStatus(), QProcess::CrashExit);
            return;
        }
        const qint64 took = waitEnd(clock);
        qInfo("process ended %lld ms after the signal", took);
        QVERIFY(took >= 0);
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        const int busy = output.indexOf("Setting screen : Busy (timeout=30000 msec)", output.indexOf(received));
        QVERIFY2(busy > 0, qPrintable(output.right(3000)));
        // The exit request's delay, give or take a coarse timer's slack.
        QVERIFY2(took >= 1800, qPrintable(QString::number(took)));
    }
};

QTEST_MAIN(tst_ProgramQuit)
#include "tst_programquit.moc"
