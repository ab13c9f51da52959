#include "BackOfficeSimulator.h"
#include "BarrierSimulator.h"
#include "BrokerFixture.h"
#include "CardMachineSimulator.h"
#include "LaneSettings.h"
#include "MqttClient.h"
#include "Net.h"
#include "ProgramProcess.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

constexpr int Timeout = 60000;
const QString Root = QStringLiteral("store");
const QString OutLine = QStringLiteral("[Terminal] State changed : (3) Error (reason=Local store refuses writes)");
const QString ReadyLine = QStringLiteral("[Terminal] State changed : (2) Ready");

QString stored(const QString &path, const QString &sql)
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

} // namespace

// The program itself, on a lane of simulators (broker, card machine,
// barrier controller, back-office), with a store that it cannot write when
// it starts: out of service, the file left as it is, and in service again,
// without a restart, once the file is mended.
class tst_ProgramStore : public QObject
{
    Q_OBJECT

    TlsFixture tls;
    BrokerFixture broker;
    std::unique_ptr<TempFolder> folder;
    std::unique_ptr<BackOfficeSimulator> bo;
    std::unique_ptr<BarrierSimulator> barrier;
    std::unique_ptr<manager::MqttClient> machineClient;
    std::unique_ptr<CardMachineSimulator> machine;
    std::unique_ptr<QProcess> program;
    QString output;
    // A lock file made immutable by a test, let go at its cleanup.
    QString immutableLock;

    bool prepare()
    {
        if (!ProgramProcess::install(*folder))
            return false;

        bo->setTls(tls.serverConfiguration(true));
        if (!bo->listen())
            return false;
        bo->setApiKey("key-1");
        const quint16 barrierPort = Net::freePort();
        barrier->setTravelTime(50);
        if (!barrier->start(barrierPort))
            return false;
        writeLaneIds(*folder);
        folder->writeFile("config/orvo/vexa-card-bo.conf", "[General]\napiKey=key-1\n");
        QMap<QString, QVariant> settings = laneSettings(Root, *folder, barrierPort, Net::freePort(), bo->url(), tls);
        settings["log/syslog"] = false;
        settings["card-bo/hbIntervalSec"] = 1;
        QSettings conf(folder->filePath("gui.conf"), QSettings::IniFormat);
        for (auto it = settings.begin(); it != settings.end(); ++it)
            conf.setValue(it.key(), it.value());
        conf.sync();

        machineClient = std::make_unique<manager::MqttClient>();
        machineClient->setHostname(broker.host());
        machineClient->setPort(broker.port());
        machineClient->setClientId("store-machine");
        machine = std::make_unique<CardMachineSimulator>(*machineClient, Root + "/rfid", Root + "/dispenser");
        machine->setModel(CardMachineSimulator::ModelIssue);
        machineClient->connect();
        return conf.status() == QSettings::NoError;
    }

    void start()
    {
        program = std::make_unique<QProcess>();
        ProgramProcess::start(*program, *folder, output,
                              { "-e", "-f", folder->filePath("gui.conf"), "-H", broker.host(), "-P",
                                QString::number(broker.port()) });
    }

    bool waitOutput(const QString &text, int count = 1)
    {
        return QTest::qWaitFor([&] { return output.count(text) >= count; }, Timeout);
    }

    // Makes "terminal.db" in the other folder reach the first one's store
    // in that shape; command: what starts the program there, if not itself.
    bool reachStore(const TempFolder &other, const QString &how, QStringList *command)
    {
        const QString store = folder->filePath("terminal.db");
        const QString name = other.filePath("terminal.db");
        if (how == QLatin1String("link"))
            return QFile::link(store, name);
        if (how == QLatin1String("relative link"))
            return QFile::link(QDir(other.path()).relativeFilePath(store), name);
        if (how == QLatin1String("hard link"))
            return ::link(QFile::encodeName(store).constData(), QFile::encodeName(name).constData()) == 0;
        if (how == QLatin1String("link through ..")) {
            // sym/.. is the first one's folder to the kernel, the other one as text.
            return QDir(folder->path()).mkdir("sub") && QFile::link(folder->filePath("sub"), other.filePath("sym"))
                   && QFile::link("sym/../terminal.db", name);
        }
        if (how == QLatin1String("chain")) {
            QString to = store;
            for (int i = 9; i >= 1; --i) {
                if (!QFile::link(to, other.filePath(QStringLiteral("l%1").arg(i))))
                    return false;
                to = QStringLiteral("l%1").arg(i);
            }
            return QFile::link(to, name);
        }
        if (how == QLatin1String("bind mount")) {
            // In a mount namespace of its own, the store's file mounted over
            // an empty file of the other folder.
            if (!QFile(name).open(QIODevice::WriteOnly))
                return false;
            *command = QStringList{ "unshare", "-m", "sh", "-c",
                                    "mount --bind \"$0\" terminal.db && exec ./vexa-terminal-ui \"$@\"", store };
            return true;
        }
        return false;
    }

    // Ends the program as the service manager does.
    bool quit()
    {
        program->terminate();
        return program->waitForFinished(Timeout);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(tls.create(), qPrintable(tls.lastError()));
        QVERIFY(broker.start());
    }

    void init()
    {
        folder = std::make_unique<TempFolder>();
        bo = std::make_unique<BackOfficeSimulator>();
        barrier = std::make_unique<BarrierSimulator>();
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
        setImmutable(folder->filePath("terminal.db"), false);
        if (!immutableLock.isEmpty())
            setImmutable(immutableLock, false);
        immutableLock.clear();
        if (QTest::currentTestFailed())
            qWarning().noquote() << output.right(8000);
        machine.reset();
        machineClient.reset();
        barrier.reset();
        bo.reset();
        folder.reset();
    }

    // A store damaged while the program was stopped: out of service with one
    // line naming the file, through the store's checks, and the file as it was.
    void damagedStoreAtTheStart()
    {
        QByteArray damaged = QByteArray("SQLite format 3").append('\0');
        damaged.append(QByteArray(4096 * 4 - damaged.size(), '\x5a'));
        const QString path = folder->writeFile("terminal.db", damaged);
        start();
        QVERIFY(waitOutput(OutLine));
        QVERIFY(waitOutput("[Backend::Database] ERROR: The local store refuses writes : " + path
                           + " (file is not a database"));
        // Past a check of the store: heartbeats come every second.
        QVERIFY(QTest::qWaitFor([&] { return bo->requests("/api/v1/device/heartbeat").size() >= 12; }, Timeout));
        QVERIFY(quit());
        QCOMPARE(output.count("ERROR: The local store refuses writes"), 1);
        QVERIFY(!output.contains(ReadyLine));
        QVERIFY(!output.contains("Open passage record kept"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), damaged);
        // The store as it was, beside it only the lock that keeps a second terminal off it.
        QCOMPARE(QDir(folder->path()).entryList({ "terminal.db*" }, QDir::Files), (QStringList{ "terminal.db", "terminal.db.lock" }));
    }

    // A lock file that exists but can be neither opened nor locked (a link
    // at its name): the program does not start (code 3, one line naming the
    // lock file) and touches nothing.
    void lockFileThatCannotBeOpened()
    {
        const QString victim = folder->writeFile("victim", "someone else's");
        QVERIFY(QFile::link(victim, folder->filePath("terminal.db.lock")));
        start();
        QVERIFY(program->waitForFinished(Timeout));
        output += QString::fromUtf8(program->readAllStandardError());
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 3);
        const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).contains("cannot be locked") && lines.at(0).contains("terminal.db.lock"),
                 qPrintable(lines.at(0)));
        QCOMPARE(folder->readFile("victim"), QByteArray("someone else's"));
        QVERIFY(!QFile::exists(folder->filePath("terminal.db")));
    }

    // Help and the version are printed with no lock taken and no lock file
    // made: the folder stays as it was.
    void askingTakesNoLock_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("help") << "--help";
        QTest::newRow("version") << "--version";
    }

    void askingTakesNoLock()
    {
        QFETCH(QString, option);
        const QStringList before = QDir(folder->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        QProcess asked;
        QString errors;
        ProgramProcess::start(asked, *folder, errors, { option });
        QVERIFY(asked.waitForFinished(Timeout));
        QCOMPARE(asked.exitStatus(), QProcess::NormalExit);
        QCOMPARE(asked.exitCode(), 0);
        QVERIFY(!asked.readAllStandardOutput().trimmed().isEmpty());
        QCOMPARE(QDir(folder->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
        QVERIFY(!QFile::exists(folder->filePath("terminal.db.lock")));
    }

    // A store that the program opened read-only (its file immutable), mended
    // while it runs: the next check opens it anew, the lane comes into
    // service, and the store is written again (a blacklist version).
    void readOnlyStoreMendedWhileRunning()
    {
        const QString path = folder->filePath("terminal.db");
        // A store of an earlier run, with a table of its own.
        stored(path, "CREATE TABLE Earlier (v INTEGER)");
        QVERIFY(QFileInfo(path).size() > 0);
        if (!setImmutable(path, true))
            QSKIP("the file system does not take the immutable flag here");
        start();
        QVERIFY(waitOutput(OutLine));
        QVERIFY(!output.contains(ReadyLine));

        QVERIFY(setImmutable(path, false));
        QVERIFY(waitOutput("The local store takes writes again : " + path));
        QVERIFY(waitOutput(ReadyLine));
        QVERIFY(output.indexOf(ReadyLine) > output.indexOf("The local store takes writes again"));
        bo->setBlacklist("v7", QJsonArray{ "04A1B2C3D4E5F6" }, QJsonArray());
        QVERIFY(QTest::qWaitFor([&] {
            return stored(path, "SELECT value FROM Parameters WHERE key = 'blacklistVer'") == QLatin1String("v7");
        }, Timeout));
        QVERIFY(quit());
        QCOMPARE(output.count("ERROR: The local store refuses writes"), 1);
    }

    // Two terminals on one store: the second, started on the same store
    // while the first serves, ends at once (code 3) with one line naming the
    // store and the first one's process id, or that the holder is unknown
    // where the first could not write its id into the lock file. It has
    // changed nothing: the first one's records and settings file are as they
    // were, and it never reached the broker (so nothing it could publish, the
    // retained status included, changed). The first one serves on. Help and
    // the version are still printed beside it. Killed outright, the first
    // leaves no lock behind: the next start goes on at once.
    void oneTerminalPerStore_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("holderNamed");
        QTest::newRow("same folder") << "same folder" << true;
        QTest::newRow("the store through a link") << "link" << true;
        // Names that reach the store file by another lock file and folder:
        // the store file's own lock refuses them.
        QTest::newRow("a hard link to the store") << "hard link" << true;
        QTest::newRow("a link through a linked folder and ..") << "link through .." << true;
        QTest::newRow("a chain of ten links") << "chain" << true;
        QTest::newRow("the store bind-mounted") << "bind mount" << true;
        QTest::newRow("a relative link from another folder") << "relative link" << true;
        QTest::newRow("the lock file deleted while the first runs") << "deleted" << false;
        QTest::newRow("the lock file immutable") << "immutable" << false;
        QTest::newRow("a folder at the lock file's name") << "folder" << false;
    }

    void oneTerminalPerStore()
    {
        QFETCH(QString, how);
        QFETCH(bool, holderNamed);
        const QString store = folder->filePath("terminal.db");
        const QString lockFile = folder->filePath("terminal.db.lock");
        // A record of an earlier run, already sent.
        stored(store, "CREATE TABLE IF NOT EXISTS Transactions (type TEXT, uuid TEXT, timestamp TEXT, deviceSerial TEXT,"
                      " cardUid TEXT, zoradDbId TEXT, errorDetails TEXT, sendDate TEXT, sendSchedDate TEXT,"
                      " sendStatus TEXT, sendAttempts INTEGER, respStatus INTEGER, respData BLOB, PRIMARY KEY (uuid))");
        stored(store, "INSERT INTO Transactions (type, uuid, cardUid, sendStatus) VALUES"
                      " ('SCAN', 'a5e2c1d0-0000-4000-8000-000000000001', '04A1B2C3D4E5F6', 'OK')");
        if (how == QLatin1String("immutable")) {
            QVERIFY(QFile(lockFile).open(QIODevice::WriteOnly));
            if (!setImmutable(lockFile, true))
                QSKIP("the file system does not take the immutable flag here");
            immutableLock = lockFile;
        } else if (how == QLatin1String("folder")) {
            QVERIFY(QDir(folder->path()).mkdir("terminal.db.lock"));
        }
        start();
        QVERIFY(waitOutput(ReadyLine));
        QVERIFY(!output.contains("starting without the store's lock"));
        const auto records = [store] {
            return stored(store, "SELECT group_concat(type || '|' || uuid || '|' || cardUid || '|' || sendStatus, ';')"
                                 " FROM Transactions");
        };
        const QString recordsBefore = records();
        QVERIFY(recordsBefore.contains("a5e2c1d0"));
        const QString conf = folder->filePath("gui.conf");
        const QByteArray confBefore = folder->readFile("gui.conf");
        const QDateTime confTime = QFileInfo(conf).lastModified();
        const auto connections = [this] {
            QFile log(broker.logPath());
            return log.open(QIODevice::ReadOnly) ? log.readAll().count("New client connected") : -1;
        };
        const int connectionsBefore = connections();
        QVERIFY(connectionsBefore > 0);

        // Where the second one starts: the same folder, or another whose
        // store reaches the first one's.
        TempFolder other;
        const TempFolder *secondFolder = folder.get();
        QStringList command;
        if (how == QLatin1String("bind mount") && QProcess::execute("unshare", { "-m", "true" }) != 0)
            QSKIP("no mount namespace for this test here");
        if (how == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(lockFile));
        } else if (how != QLatin1String("same folder") && how != QLatin1String("immutable")
                   && how != QLatin1String("folder")) {
            QVERIFY(ProgramProcess::install(other));
            QVERIFY2(reachStore(other, how, &command), qPrintable(how));
            secondFolder = &other;
        }
        QProcess second;
        QString secondOutput;
        ProgramProcess::start(second, *secondFolder, secondOutput,
                              { "-e", "-f", conf, "-H", broker.host(), "-P", QString::number(broker.port()) }, command);
        QVERIFY(second.waitForFinished(Timeout));
        secondOutput += QString::fromUtf8(second.readAllStandardError());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 3);
        const QStringList lines = secondOutput.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        // The store by its name where the second one can follow it there;
        // a hard link, a bind mount, a name that the kernel alone resolves
        // are named as the second one has them.
        const bool followed = secondFolder == folder.get() || how == QLatin1String("link") || how == QLatin1String("relative link");
        QVERIFY2(lines.at(0).contains(followed ? QFileInfo(store).canonicalFilePath() : other.path()), qPrintable(lines.at(0)));
        QVERIFY2(lines.at(0).contains(holderNamed ? QString::number(program->processId()) : QStringLiteral("holder unknown")),
                 qPrintable(lines.at(0)));

        QCOMPARE(records(), recordsBefore);
        QCOMPARE(folder->readFile("gui.conf"), confBefore);
        QCOMPARE(QFileInfo(conf).lastModified(), confTime);
        QCOMPARE(connections(), connectionsBefore);
        // The first serves on, its heartbeats going out.
        const int beats = bo->requests("/api/v1/device/heartbeat").size();
        QVERIFY(QTest::qWaitFor([&] { return bo->requests("/api/v1/device/heartbeat").size() > beats; }, Timeout));
        QCOMPARE(program->state(), QProcess::Running);
        QVERIFY(!output.contains("left open by the last run"));
        if (how != QLatin1String("same folder")) {
            QVERIFY(quit());
            return;
        }

        // Asking for help or the version beside it takes no lock: printed, no refusal.
        for (const QString &option : { QStringLiteral("--help"), QStringLiteral("--version") }) {
            QProcess asked;
            QString errors;
            ProgramProcess::start(asked, *folder, errors, { option });
            QVERIFY(asked.waitForFinished(Timeout));
            errors += QString::fromUtf8(asked.readAllStandardError());
            QCOMPARE(asked.exitCode(), 0);
            QVERIFY(!asked.readAllStandardOutput().trimmed().isEmpty());
            QVERIFY2(!errors.contains("not starting"), qPrintable(errors));
        }

        // Ended outright, as a power loss ends it: the next start goes on.
        program->kill();
        QVERIFY(program->waitForFinished(Timeout));
        output.clear();
        start();
        QVERIFY(waitOutput(ReadyLine));
        QVERIFY(!output.contains("is in use by"));
        QVERIFY(quit());
        QCOMPARE(records(), recordsBefore);
    }
};

QTEST_GUILESS_MAIN(tst_ProgramStore)
#include "tst_programstore.moc"
