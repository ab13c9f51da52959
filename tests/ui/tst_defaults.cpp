// The built-in defaults: every key with its value and type, and the
// configuration file that the store writes from them when it is missing.

#include "Config.h"
#include "ConfigSchema.h"
#include "GUIManager.h"
#include "LogCapture.h"
#include "StartUp.h"
#include "TempFolder.h"

#include <QSettings>
#include <QtTest>

namespace {

// One expected default. The key points at a string literal, so a row owns nothing but its value.
struct Row
{
    const char *key;
    QVariant value;
};

// Gives a variant whose type is QString, the type that table() and reopened() compare for text
// values.
QVariant text(const char *value)
{
    return QString::fromUtf8(value);
}

// The configuration keys the terminal knows, as its administrators find them
// documented: value and type of each default.
const QList<Row> &expectedDefaults()
{
    // Built at the first call and then shared by sameKeys() and the row-driven tests. The literal
    // decides the expected type as well as the value: 1883 gives an int, true a bool and
    // text("7294") a QString, so writing "1883" as text here would fail the type checks. A default
    // that changes in GUIManager has to change here too.
    static const QList<Row> rows{
        { "log/level", 2 },
        { "log/syslog", true },
        { "log/stderr", false },
        { "log/color", false },
        { "mqtt/host", text("localhost") },
        { "mqtt/port", 1883 },
        { "mqtt/username", text("") },
        { "mqtt/password", text("") },
        { "mqtt/base", text("orvo/ui") },
        { "gui/settingsPin", text("7294") },
        { "gui/showCursor", true },
        { "gui/locale", text("el_GR") },
        { "gui/displayOffMin", 3 },
        { "gui/shutdownDelaySec", 60 },
        { "gui/showErrorDesc", false },
        { "gui/screenSaverBg", text("black") },
        { "gui/screenSaverImg", text("qrc:/qml/images/Icons/orvo-logo-top-gr.svg") },
        { "topics/update", text("orvo/update") },
        { "topics/inspector", text("orvo/inspector") },
        { "topics/network", text("orvo/network") },
        { "topics/rfid", text("orvo/rfid") },
        { "topics/dispenser", text("orvo/dispenser") },
        { "cameras/alpr1", text("") },
        { "cameras/alpr2", text("") },
        { "cameras/ccr1", text("") },
        { "cameras/ccr2", text("") },
        { "cameras/alpr1Mode", text("") },
        { "cameras/alpr2Mode", text("") },
        { "cameras/ccr1Mode", text("") },
        { "cameras/ccr2Mode", text("") },
        { "cameras/alpr1FreeFlowRetentPeriodSec", 20 },
        { "cameras/alpr2FreeFlowRetentPeriodSec", 20 },
        { "cameras/ccr1FreeFlowRetentPeriodSec", 20 },
        { "cameras/ccr2FreeFlowRetentPeriodSec", 20 },
        { "cameras/cameraPostTimeoutMsec", 10000 },
        { "cameras/numberOfRetries", 3 },
        { "cameras/serverPort", 8000 },
        { "cameras/settingsFile", text("./cameraSettings.json") },
        { "cameras/statusIntervalMsec", 60000 },
        { "cameras/triggerDelayMsec", 0 },
        { "cameras/triggerRespTimeoutMsec", 5000 },
        { "barrier/url", text("") },
        { "barrier/timeout", 1000 },
        { "barrier/retries", 3 },
        { "barrier/unitId", 1 },
        { "card-bo/url", text("") },
        { "card-bo/pubCert", text("/opt/certs/device.crt") },
        { "card-bo/privKey", text("/opt/certs/device.key") },
        { "card-bo/rootCA", text("/opt/certs/rootCA.crt") },
        { "card-bo/ignoreSslErrors", true },
        { "card-bo/hbIntervalSec", 60 },
        { "card-bo/hbPolicy", text("on-change") },
        { "card-bo/respTimeoutMsec", 5000 },
        { "terminal/deviceId", text("/etc/serialnumber") },
        { "terminal/customsId", text("/etc/customsId") },
        { "terminal/locationId", text("/etc/locationId") },
        { "terminal/collectTimeoutSec", 60 },
        { "terminal/storageBoxCapacity", 250 },
        { "terminal/cardReturnMode", text("auto") },
        { "esb/responseTimeoutMsec", 5000 },
        { "esb/hbIntervalSec", 60 },
        { "esb/ignoreSslErrors", true },
        { "esb/url", text("") },
        { "local/url", text("") },
        { "local/responseTimeoutMsec", 1000 },
        { "local/scaleId", text("") },
        { "local/ignoreSslErrors", false },
        { "zone/terminal", text("") },
        { "zone/occupancyTimeoutMin", 5 },
    };
    return rows;
}

// Feeds the row-driven tests with the same two columns, so each of them fetches "key" and "value"
// under these names. The key also serves as the row's tag, so that a failure names the key it is
// about.
void addRows()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    for (const Row &row : expectedDefaults())
        QTest::newRow(row.key) << QString::fromLatin1(row.key) << row.value;
}

} // namespace

// Compares the defaults in three places: in memory, in the file written from them and in a store
// that reads the file back. The rows of writtenFile() and reopened() depend on the file that
// initTestCase() has made.
class tst_Defaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameKeys();
    void table_data() { addRows(); }
    void table();
    void writtenFile_data() { addRows(); }
    void writtenFile();
    void reopened_data() { addRows(); }
    void reopened();
    void overridesOverFile();
    void schemaCoversTheDefaults_data() { addRows(); }
    void schemaCoversTheDefaults();
    void schemaKeysWithoutDefault();

private:
    // Lives as long as the test object, so the file made in initTestCase() is still there for the
    // later rows.
    TempFolder m_folder;
    QString m_file;
};

// One store created over a missing file; the rows then read what it wrote.
void tst_Defaults::initTestCase()
{
    m_file = m_folder.filePath(QStringLiteral("created/terminal.conf"));
    // Makes the parent folder first, so that the file itself is the one thing missing when the
    // store opens.
    QVERIFY(QDir().mkpath(QFileInfo(m_file).path()));
    // The capture has to stand before the store opens, because the message is logged during
    // openConfig().
    LogCapture log;
    const auto config = StartUp::openConfig({ { QStringLiteral("config"), m_file } });
    // Checked while the store is still open: the file is there as soon as openConfig() returns,
    // not only once the store is closed.
    QVERIFY(QFileInfo::exists(m_file));
    QCOMPARE(log.count(QStringLiteral("[Config] Creating default config file : ") + m_file), 1);
}

// table() looks up only the keys it expects, so a default added without a row here would pass
// there unseen. Comparing the complete lists catches an added, a missing and a doubly listed key.
// Only the expected list is sorted, so keys() has to come in ascending order by itself.
void tst_Defaults::sameKeys()
{
    QStringList expected;
    for (const Row &row : expectedDefaults())
        expected << QString::fromLatin1(row.key);
    expected.sort();
    QCOMPARE(QStringList(GUIManager::Defaults.keys()), expected);
}

void tst_Defaults::table()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    const QVariant held = GUIManager::Defaults.value(key);
    // The type is compared on its own because QVariant equality converts between numeric types:
    // true and 1 would count as equal.
    QCOMPARE(held.userType(), value.userType());
    QCOMPARE(held, value);
}

// Every key stands in the file with the default's text, in its group's section.
void tst_Defaults::writtenFile()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    const QSettings file(m_file, QSettings::IniFormat);
    QVERIFY2(file.contains(key), qPrintable(key));
    // Both sides are compared as text because an INI file keeps no types: 1883 stands there as
    // "1883" and true as "true".
    QCOMPARE(file.value(key).toString(), value.toString());
}

// A store opened on the written file reads every default back with its type.
void tst_Defaults::reopened()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    const auto config = StartUp::openConfig({ { QStringLiteral("config"), m_file } });
    const QVariant read = config->get(key);
    // Since the file holds only text, the store has to turn "1883" back into an int and "true"
    // into a bool.
    QCOMPARE(read.userType(), value.userType());
    QCOMPARE(read, value);
}

// Shows the order in which a value is looked up. The port is in both places and the override 8883
// wins over the file's 2000, the host comes from the file instead of the default "localhost", and
// the locale, given in neither, falls back to its default.
void tst_Defaults::overridesOverFile()
{
    TempFolder folder;
    const QString path = folder.writeFile(QStringLiteral("site.conf"), "[mqtt]\nport=2000\nhost=127.0.0.2\n");
    const QByteArray before = folder.readFile(QStringLiteral("site.conf"));
    LogCapture log;
    const auto config = StartUp::openConfig({ { QStringLiteral("config"), path },
                                              { QStringLiteral("mqtt/port"), 8883 } });
    QCOMPARE(config->filename(), path);
    // The override "config" can be read like a setting, although it is not among the defaults.
    QCOMPARE(config->get(QStringLiteral("config")).toString(), path);
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 8883);
    QCOMPARE(config->get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("127.0.0.2"));
    QCOMPARE(config->get(QStringLiteral("gui/locale")).toString(), QStringLiteral("el_GR"));
    // An existing file is opened, not replaced, and the overrides are not written to it.
    QVERIFY(!log.contains(QStringLiteral("Creating default config file")));
    // Compares byte for byte, so even a reordered or reformatted file would fail.
    QCOMPARE(folder.readFile(QStringLiteral("site.conf")), before);
}

// Every default has its entry in the schema and suits it.
void tst_Defaults::schemaCoversTheDefaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QVERIFY(ConfigSchema::find(key));
    // check() answers with the text of its complaint, and an empty one means that the value suits
    // the key.
    QCOMPARE(ConfigSchema::check(key, value), QString());
}

// The schema knows keys that have no default, so that they stay out of the
// file, the published configuration and the heartbeat.
void tst_Defaults::schemaKeysWithoutDefault()
{
    QStringList without;
    for (const ConfigSchema::Entry &entry : ConfigSchema::entries()) {
        if (!GUIManager::Defaults.contains(entry.key))
            without << entry.key;
    }
    // The whole list is compared, so a new schema entry without a default fails here until it is
    // added to this list or gets a default.
    QCOMPARE(without, QStringList{ QStringLiteral("cameras/responseTimeoutMsec") });
}

QTEST_GUILESS_MAIN(tst_Defaults)
#include "tst_defaults.moc"
