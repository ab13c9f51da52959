// The program's command line, run as a real process: the probe program starts
// the way the terminal does (input method, application, command line, opened
// configuration store) and prints the overrides it got.

#include "TempFolder.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

const QString Password = QStringLiteral("s3cr3t-pw");

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QStringList files; // what the run left in its working folder
};

// Runs the probe in a folder of its own. An empty input method removes the
// variable; "<empty>" sets it to the empty text.
Run runProbe(const QStringList &args, const QString &inputMethod = QStringLiteral("qtvirtualkeyboard"))
{
    TempFolder folder;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("QT_IM_MODULE"));
    if (inputMethod == QLatin1String("<empty>"))
        env.insert(QStringLiteral("QT_IM_MODULE"), QString());
    else if (!inputMethod.isEmpty())
        env.insert(QStringLiteral("QT_IM_MODULE"), inputMethod);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder.path());
    process.start(QStringLiteral(COMMANDLINE_PROBE), args);

    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.files = QDir(folder.path()).entryList(QDir::Files);
    return run;
}

QJsonObject parsed(const QByteArray &out)
{
    return QJsonDocument::fromJson(out).object();
}

} // namespace

class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void rejected_data();
    void rejected();
    void helpAndVersion_data();
    void helpAndVersion();
    void inputMethod_data();
    void inputMethod();
};

void tst_CommandLine::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QJsonObject>("overrides");
    QTest::addColumn<QString>("configFile");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("notLogged");

    const QString gui = QStringLiteral("gui.conf");
    QTest::newRow("no arguments") << QStringList() << QJsonObject() << gui << QStringList()
                                  << QStringList{ QStringLiteral("Setting") };
    QTest::newRow("verbose 3") << QStringList{ "-v", "3" } << QJsonObject{ { "log/level", 3 } } << gui
                               << QStringList{ "Setting Log level : 3" } << QStringList();
    QTest::newRow("verbose long form") << QStringList{ "--verbose=0" } << QJsonObject{ { "log/level", 0 } }
                                       << gui << QStringList{ "Setting Log level : 0" } << QStringList();
    QTest::newRow("verbose x is ignored") << QStringList{ "-v", "x" } << QJsonObject() << gui << QStringList()
                                          << QStringList{ "Log level" };
    QTest::newRow("verbose fraction is ignored") << QStringList{ "--verbose", "2.5" } << QJsonObject() << gui
                                                 << QStringList() << QStringList{ "Log level" };
    QTest::newRow("stderr") << QStringList{ "-e" } << QJsonObject{ { "log/stderr", true } } << gui
                            << QStringList{ "Log to stderr overridden from user to true" } << QStringList();
    QTest::newRow("color") << QStringList{ "--color" } << QJsonObject{ { "log/color", true } } << gui
                           << QStringList{ "Log with color overridden from user to true" } << QStringList();
    QTest::newRow("stderr and color joined") << QStringList{ "-ec" }
                                             << QJsonObject{ { "log/stderr", true }, { "log/color", true } }
                                             << gui << QStringList() << QStringList();
    QTest::newRow("host") << QStringList{ "-H", "127.0.0.2" } << QJsonObject{ { "mqtt/host", "127.0.0.2" } }
                          << gui << QStringList{ "Setting MQTT Host : 127.0.0.2" } << QStringList();
    QTest::newRow("host with a password in it")
        << QStringList{ "--host", "mqtt://lane:hostpw@127.0.0.1" }
        << QJsonObject{ { "mqtt/host", "mqtt://lane:hostpw@127.0.0.1" } } << gui
        << QStringList{ "Setting MQTT Host : mqtt://lane:" } << QStringList{ "hostpw" };
    QTest::newRow("port") << QStringList{ "-P", "8883" } << QJsonObject{ { "mqtt/port", 8883 } } << gui
                          << QStringList{ "Setting MQTT Port : 8883" } << QStringList();
    QTest::newRow("port abc is 0") << QStringList{ "--port=abc" } << QJsonObject{ { "mqtt/port", 0 } } << gui
                                   << QStringList{ "Setting MQTT Port : abc" } << QStringList();
    QTest::newRow("numeric user name stays text") << QStringList{ "-u", "0042" }
                                                  << QJsonObject{ { "mqtt/username", "0042" } } << gui
                                                  << QStringList{ "Setting MQTT User : 0042" } << QStringList();
    QTest::newRow("password is never logged") << QStringList{ "-p", Password }
                                              << QJsonObject{ { "mqtt/password", Password } } << gui
                                              << QStringList() << QStringList{ "password", "Password" };
    QTest::newRow("password joined to its letter") << QStringList{ "-p" + Password }
                                                   << QJsonObject{ { "mqtt/password", Password } } << gui
                                                   << QStringList() << QStringList();
    QTest::newRow("config") << QStringList{ "-f", "other.conf" } << QJsonObject{ { "config", "other.conf" } }
                            << QStringLiteral("other.conf") << QStringList{ "Using configuration file : other.conf" }
                            << QStringList();
    QTest::newRow("every option, long forms")
        << QStringList{ "--verbose", "1", "--stderr", "--color", "--config", "site.conf", "--host", "127.0.0.3",
                        "--port", "1884", "--username", "lane7", "--password", Password }
        << QJsonObject{ { "log/level", 1 },           { "log/stderr", true },       { "log/color", true },
                        { "config", "site.conf" },    { "mqtt/host", "127.0.0.3" }, { "mqtt/port", 1884 },
                        { "mqtt/username", "lane7" }, { "mqtt/password", Password } }
        << QStringLiteral("site.conf")
        << QStringList{ "Setting Log level : 1", "Setting MQTT Host : 127.0.0.3", "Setting MQTT Port : 1884",
                        "Setting MQTT User : lane7", "Using configuration file : site.conf" }
        << QStringList();
}

void tst_CommandLine::options()
{
    QFETCH(QStringList, args);
    QFETCH(QJsonObject, overrides);
    QFETCH(QString, configFile);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, notLogged);

    const Run run = runProbe(args);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject out = parsed(run.out);
    QCOMPARE(out.value("overrides").toObject(), overrides);
    // The store answers with the override, over the file it created.
    QCOMPARE(out.value("effective").toObject(), overrides);
    QCOMPARE(out.value("configFile").toString(), configFile);
    QCOMPARE(run.files, QStringList{ configFile });

    const QString err = QString::fromUtf8(run.err);
    for (const QString &line : logged)
        QVERIFY2(err.contains(line), qPrintable(line + " missing from:\n" + err));
    for (const QString &text : notLogged + QStringList{ Password })
        QVERIFY2(!err.contains(text), qPrintable(text + " logged:\n" + err));
}

void tst_CommandLine::rejected_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown letter") << QStringList{ "-x" } << "ERROR: Unknown option 'x'.";
    QTest::newRow("unknown long option") << QStringList{ "--colour" } << "ERROR: Unknown option 'colour'.";
    QTest::newRow("missing value") << QStringList{ "-v", "3", "--port" } << "ERROR: Missing value after '--port'.";
    QTest::newRow("value given to a switch") << QStringList{ "--stderr=yes" }
                                             << "ERROR: Unexpected value after '--stderr'.";
    QTest::newRow("password with a misspelt option")
        << QStringList{ "--password", Password, "--pasword=" + Password } << "ERROR: Unknown option 'pasword'.";
}

void tst_CommandLine::rejected()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);

    const Run run = runProbe(args);
    QCOMPARE(run.exitCode, 1);
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.contains(error), qPrintable(err));
    QVERIFY2(!err.contains(Password), qPrintable(err));
    // Nothing else starts: no option is applied, no configuration is opened.
    QVERIFY2(!err.contains("Setting"), qPrintable(err));
    QVERIFY(run.out.isEmpty());
    QCOMPARE(run.files, QStringList());
}

void tst_CommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("help");

    QTest::newRow("help") << QStringList{ "-h" } << true;
    QTest::newRow("help long form") << QStringList{ "--help" } << true;
    QTest::newRow("help among other options") << QStringList{ "-v", "3", "-p", Password, "--help", "-e" } << true;
    QTest::newRow("help before version") << QStringList{ "--version", "-h" } << true;
    QTest::newRow("version") << QStringList{ "-V" } << false;
    QTest::newRow("version among other options") << QStringList{ "-H", "127.0.0.2", "--version" } << false;
}

void tst_CommandLine::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(bool, help);

    const Run run = runProbe(args);
    QCOMPARE(run.exitCode, 0);
    const QString out = QString::fromUtf8(run.out);
    const QString version = QStringLiteral("vexa-terminal-ui 999-5-d48a3z21");
    if (help) {
        const QStringList lines{
            "-h, --help",
            "Print help and exit",
            "-V, --version",
            "Print version and exit",
            "-v, --verbose <level>",
            "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg",
            "-e, --stderr",
            "Print messages to stderr, not just syslog",
            "-c, --color",
            "Print messages in color.",
            "-f, --config <filename>",
            "Set configuration file",
            "-H, --host <hostname>",
            "Set mqtt broker url",
            "-P, --port <port>",
            "Set mqtt broker port",
            "-u, --username <username>",
            "Set mqtt username",
            "-p, --password <password>",
            "Set mqtt password",
        };
        for (const QString &line : lines)
            QVERIFY2(out.contains(line), qPrintable(line + " missing from:\n" + out));
        QVERIFY(!out.contains(version));
        QVERIFY(!out.contains(Password));
    } else {
        QCOMPARE(out, version + "\n");
    }
    // Only the text is printed: nothing is applied or opened.
    QVERIFY2(!run.err.contains("Setting"), run.err.constData());
    QCOMPARE(run.files, QStringList());
}

void tst_CommandLine::inputMethod_data()
{
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("selected");

    QTest::newRow("none named: the on-screen keyboard") << QString() << "freevirtualkeyboard";
    QTest::newRow("empty: the on-screen keyboard") << "<empty>" << "freevirtualkeyboard";
    QTest::newRow("one named is kept") << "qtvirtualkeyboard" << "qtvirtualkeyboard";
}

void tst_CommandLine::inputMethod()
{
    QFETCH(QString, environment);
    QFETCH(QString, selected);

    const Run run = runProbe({}, environment);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(parsed(run.out).value("inputMethod").toString(), selected);
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
