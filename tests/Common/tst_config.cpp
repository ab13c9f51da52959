#include "Config.h"
#include "ConfigSchema.h"
#include "LogCapture.h"
#include "TempFolder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>

using VMap = QMap<QString, QVariant>;

namespace {

VMap testDefaults()
{
    return VMap{ { "log/level", 2 },
                 { "log/syslog", true },
                 { "log/stderr", false },
                 { "mqtt/host", QStringLiteral("localhost") },
                 { "mqtt/port", 1883 },
                 { "card-bo/url", QStringLiteral("https://bo.example") },
                 { "cameras/alpr1", QStringLiteral("10.0.0.1") } };
}

QVariant fileValue(const QString &path, const QString &key)
{
    QSettings s(path, QSettings::IniFormat);
    return s.value(key);
}

// Moves the file's modification time into the past, so a later write shows.
void ageFile(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
}

bool writtenSinceAged(const Config &c)
{
    return c.lastModified() > QDateTime::currentDateTime().addSecs(-600);
}

void editInPlace(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
}

void editByRename(const QString &path, const QByteArray &content)
{
    const QString tmp = path + ".new";
    QFile f(tmp);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
    f.close();
    QCOMPARE(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0);
}

// Keys of several types with their defaults, for the checks of the ways in.
VMap checkedDefaults()
{
    return VMap{ { "mqtt/port", 1883 },
                 { "mqtt/host", QStringLiteral("localhost") },
                 { "mqtt/base", QStringLiteral("orvo/ui") },
                 { "mqtt/password", QStringLiteral("") },
                 // false: a file's "yes" would otherwise compare equal to true and be no change
                 { "log/syslog", false },
                 { "terminal/collectTimeoutSec", 60 },
                 { "gui/displayOffMin", 3 },
                 { "zone/occupancyTimeoutMin", 5 },
                 { "cameras/serverPort", 8000 } };
}

// What a reader gets for the key through the checked reads.
QVariant checkedRead(const Config &c, const QString &key)
{
    switch (ConfigSchema::find(key)->type) {
    case ConfigSchema::Integer:
        return c.intValue(key, -1);
    case ConfigSchema::Boolean:
        return c.boolValue(key, false);
    default:
        return c.textValue(key, QStringLiteral("<none>"));
    }
}

// A JSON value in its variant form, numbers as doubles (as the store takes them).
QVariant fromJsonText(const QByteArray &literal)
{
    const QJsonValue v = QJsonDocument::fromJson("[" + literal + "]").array().at(0);
    return v.isDouble() ? QVariant(v.toDouble()) : v.toVariant();
}

} // namespace

class TestConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<VMap>("QMap<QString,QVariant>");
    }

    void firstStartWritesDefaults()
    {
        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        LogCapture log;
        Config c(path, testDefaults());
        QCOMPARE(log.texts(QtWarningMsg), QStringList{ "[Config] Creating default config file : " + path });
        QVERIFY(log.texts(QtCriticalMsg).isEmpty());
        QSettings s(path, QSettings::IniFormat);
        QCOMPARE(s.allKeys().size(), testDefaults().size());
        QCOMPARE(s.value("mqtt/port").toInt(), 1883);
        QCOMPARE(c.keys(), testDefaults().keys());
        QVERIFY(c.lastModified().isValid());
        QCOMPARE(c.filename(), path);
        // Typed defaults stay typed.
        QCOMPARE(c.get("mqtt/port").userType(), int(QMetaType::Int));
        QVERIFY(!c.get("no/such").isValid());
    }

    // The file's values laid over the defaults: a text equal to the default in
    // text form is no change and keeps the default's type; a different text
    // replaces the default as text.
    void fileLayer_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QJsonValue>("json");

        QTest::newRow("bool text equal") << QByteArray("[log]\nsyslog=true\n") << "log/syslog"
                                         << QVariant(true) << QJsonValue(true);
        QTest::newRow("int text equal") << QByteArray("[log]\nlevel=2\n") << "log/level" << QVariant(2)
                                        << QJsonValue(2);
        QTest::newRow("int text differs") << QByteArray("[log]\nlevel=3\n") << "log/level"
                                          << QVariant(QStringLiteral("3")) << QJsonValue("3");
        QTest::newRow("bool text differs") << QByteArray("[log]\nstderr=true\n") << "log/stderr"
                                           << QVariant(QStringLiteral("true")) << QJsonValue("true");
        QTest::newRow("missing from file") << QByteArray("[log]\nlevel=3\n") << "log/syslog"
                                           << QVariant(true) << QJsonValue(true);
        QTest::newRow("unknown key added") << QByteArray("[extra]\nthing=x\n") << "extra/thing"
                                           << QVariant(QStringLiteral("x")) << QJsonValue("x");
        QTest::newRow("commas kept") << QByteArray("[card-bo]\nurl=https://h/p?a=1,2, 3\n") << "card-bo/url"
                                     << QVariant(QStringLiteral("https://h/p?a=1,2, 3"))
                                     << QJsonValue("https://h/p?a=1,2, 3");
        QTest::newRow("commas and escapes") << QByteArray("[mqtt]\nhost=a\\tb , c \n") << "mqtt/host"
                                            << QVariant(QStringLiteral("a\tb , c")) << QJsonValue("a\tb , c");
        QTest::newRow("quoted commas") << QByteArray("[mqtt]\nhost=\"x, y\"\n") << "mqtt/host"
                                       << QVariant(QStringLiteral("x, y")) << QJsonValue("x, y");
        QTest::newRow("escaped key with commas")
            << QByteArray("[extra]\nk%20y=1,2\n") << "extra/k y" << QVariant(QStringLiteral("1,2"))
            << QJsonValue("1,2");
    }

    void fileLayer()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        QFETCH(QJsonValue, json);

        TempFolder dir;
        const QString path = dir.writeFile("gui.conf", file);
        Config c(path, testDefaults());
        const QVariant got = c.get(key);
        QCOMPARE(got.userType(), expected.userType());
        QCOMPARE(got, expected);
        const QStringList parts = key.split('/');
        QCOMPARE(c.toJson().value(parts[0]).toObject().value(parts[1]), json);
        // Loading alone does not complete or rewrite the file.
        QCOMPARE(dir.readFile("gui.conf"), file);

        // A write keeps the text, and it reads back the same.
        c.set("other/key", 1);
        QVERIFY(dir.readFile("gui.conf") != file);
        Config again(path, testDefaults());
        QCOMPARE(again.get(key).toString(), expected.toString());
        QCOMPARE(again.keys().size(), c.keys().size());
    }

    void overridesWin()
    {
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        c.addOverrides({ { "log/level", 4 }, { "config", "x.conf" } });
        c.addOverrides({ { "log/level", 5 } });
        QCOMPARE(c.get("log/level"), QVariant(5));
        QCOMPARE(c.get("config"), QVariant("x.conf"));
        QVERIFY(!c.keys().contains("config"));
        QCOMPARE(c.toJson().value("log").toObject().value("level"), QJsonValue(2));
        QVERIFY(!fileValue(c.filename(), "config").isValid());

        c.addDefaults({ { "only/default", 7 } });
        QCOMPARE(c.get("only/default"), QVariant(7));
        QVERIFY(!c.keys().contains("only/default"));
        QVERIFY(c.defaults().contains("only/default"));
    }

    void set_data()
    {
        QTest::addColumn<VMap>("overrides");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<QVariant>("effective");

        QTest::newRow("stored value") << VMap{} << "log/level" << QVariant(2) << false << QVariant(2);
        QTest::newRow("stored value as text") << VMap{} << "log/level" << QVariant("2") << false << QVariant(2);
        QTest::newRow("stored value, override stays")
            << VMap{ { "log/level", 4 } } << "log/level" << QVariant(2) << false << QVariant(4);
        QTest::newRow("new value") << VMap{} << "log/level" << QVariant(3) << true << QVariant(3);
        QTest::newRow("new value removes override")
            << VMap{ { "log/level", 4 } } << "log/level" << QVariant(3) << true << QVariant(3);
        QTest::newRow("unknown key added") << VMap{} << "new/key" << QVariant("v") << true << QVariant("v");
        QTest::newRow("text for bool") << VMap{} << "log/syslog" << QVariant("false") << true
                                       << QVariant("false");
    }

    void set()
    {
        QFETCH(VMap, overrides);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, changes);
        QFETCH(QVariant, effective);

        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        c.addOverrides(overrides);
        ageFile(c.filename());
        QSignalSpy changed(&c, &Config::configChanged);
        QSignalSpy fileChanged(&c, &Config::configFileChanged);

        c.set(key, value);
        QCOMPARE(c.get(key), effective);
        if (changes) {
            QCOMPARE(changed.count(), 1);
            QCOMPARE(changed.at(0).at(0).value<VMap>(), (VMap{ { key, value } }));
            QVERIFY(writtenSinceAged(c));
            QCOMPARE(fileValue(c.filename(), key).toString(), value.toString());
        } else {
            QCOMPARE(changed.count(), 0);
            QVERIFY(!writtenSinceAged(c));
        }
        QCoreApplication::processEvents();
        QCOMPARE(fileChanged.count(), 0);
    }

    void fromJson_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<VMap>("changes");

        QTest::newRow("one number") << QByteArray(R"({"log":{"level":3}})") << VMap{ { "log/level", 3.0 } };
        QTest::newRow("unknown keys") << QByteArray(R"({"nope":{"x":1},"log":{"colour":true}})") << VMap{};
        QTest::newRow("not an object") << QByteArray(R"({"log":5,"mqtt":[1,2]})") << VMap{};
        QTest::newRow("equal values") << QByteArray(R"({"log":{"level":2.0,"syslog":true},"mqtt":{"port":1883}})")
                                      << VMap{};
        QTest::newRow("several")
            << QByteArray(R"({"log":{"level":2,"syslog":false},"mqtt":{"host":"h","port":"1884"}})")
            << VMap{ { "log/syslog", false }, { "mqtt/host", "h" }, { "mqtt/port", "1884" } };
        QTest::newRow("null is refused") << QByteArray(R"({"mqtt":{"host":null}})") << VMap{};
    }

    void fromJson()
    {
        QFETCH(QByteArray, document);
        QFETCH(VMap, changes);

        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        const QList<QString> keysBefore = c.keys();
        ageFile(c.filename());
        QSignalSpy changed(&c, &Config::configChanged);

        c.fromJson(QJsonDocument::fromJson(document).object());
        QCOMPARE(c.keys(), keysBefore);
        if (changes.isEmpty()) {
            QCOMPARE(changed.count(), 0);
            QVERIFY(!writtenSinceAged(c));
            return;
        }
        QCOMPARE(changed.count(), 1);
        const VMap got = changed.at(0).at(0).value<VMap>();
        QCOMPARE(got.keys(), changes.keys());
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
            QCOMPARE(got.value(it.key()).userType(), it.value().userType());
            QCOMPARE(got.value(it.key()), it.value());
            QCOMPARE(c.get(it.key()).userType(), it.value().userType());
        }
        QVERIFY(writtenSinceAged(c));
    }

    // Every way in checks the value against the schema: the remote and
    // back-office ways and set() refuse what does not suit and keep the old
    // value; the file and the command line keep it as given, and the checked
    // reads pass over it to the default. Each says so in one warning line.
    void waysIn_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("json");   // the value as JSON
        QTest::addColumn<QByteArray>("file");   // the value as the file has it
        QTest::addColumn<bool>("suits");
        QTest::addColumn<QString>("why");

        struct Case
        {
            const char *name;
            const char *key;
            const char *json;
            const char *file; // nullptr: no such value in a file
            bool suits;
            const char *why;
        };
        const Case cases[] = {
            { "text for an integer", "mqtt/port", "\"abc\"", "abc", false, "not a number" },
            { "object", "mqtt/port", "{\"a\":1}", nullptr, false, "not a number" },
            { "null", "mqtt/host", "null", nullptr, false, "no value" },
            { "fraction", "terminal/collectTimeoutSec", "1.5", "1.5", false, "not a whole number" },
            { "endless time-out", "terminal/collectTimeoutSec", "0", "0", false, "out of range 1 to 3600" },
            { "negative", "gui/displayOffMin", "-1", "-1", false, "out of range 0 to 86400" },
            { "overflowing minutes", "zone/occupancyTimeoutMin", "35792", "35792", false, "out of range 0 to 1440" },
            { "port beyond 16 bits", "cameras/serverPort", "70000", "70000", false, "out of range 0 to 65535" },
            { "wildcard in the base", "mqtt/base", "\"a/+/b\"", "a/+/b", false, "holds a wildcard" },
            { "text for a boolean", "log/syslog", "\"yes\"", "yes", false, "not true or false" },
            { "secret of a wrong type", "mqtt/password", "[1]", nullptr, false, "not a text" },
            { "numeric text", "terminal/collectTimeoutSec", "\"30\"", "30", true, "" },
            { "number", "terminal/collectTimeoutSec", "45", "45", true, "" },
        };
        for (const char *way : { "set", "setMany", "fromJson", "file at start", "file changed", "command line" }) {
            const bool fromFile = QByteArray(way).startsWith("file");
            for (const Case &c : cases) {
                if (fromFile && !c.file)
                    continue;
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(way, c.name)))
                    << way << c.key << QByteArray(c.json) << QByteArray(c.file) << c.suits << c.why;
            }
        }
    }

    void waysIn()
    {
        QFETCH(QString, way);
        QFETCH(QString, key);
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, file);
        QFETCH(bool, suits);
        QFETCH(QString, why);

        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        const VMap defaults = checkedDefaults();
        const QVariant old = defaults.value(key);
        const QString group = key.section('/', 0, 0);
        const QString name = key.section('/', 1);
        const QByteArray fileText = "[" + group.toUtf8() + "]\n" + name.toUtf8() + "=" + file + "\n";
        const bool fromFile = way.startsWith("file");
        // A value that comes as the file has it is text.
        const QVariant value = fromFile ? QVariant(QString::fromUtf8(file)) : fromJsonText(json);
        const QVariant wanted = suits ? QVariant(value.toInt()) : old;

        LogCapture log;
        if (way == "file at start")
            dir.writeFile("gui.conf", fileText);
        Config c(path, defaults);
        QSignalSpy changed(&c, &Config::configChanged);
        QString prefix = "Value refused";
        if (way == "set") {
            c.set(key, value);
        } else if (way == "setMany") {
            c.setMany({ { key, value } });
        } else if (way == "fromJson") {
            c.fromJson(QJsonDocument::fromJson("{\"" + group.toUtf8() + "\":{\"" + name.toUtf8() + "\":" + json + "}}")
                           .object());
        } else if (way == "file changed") {
            editInPlace(path, fileText);
            QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        } else if (way == "command line") {
            c.addOverrides({ { key, value } });
        }

        if (fromFile || way == "command line") {
            // Kept as given; the readers pass over a value that does not suit.
            QCOMPARE(c.get(key), value);
            prefix = fromFile ? "Value of the file not used" : "Value of the command line not used";
        } else if (suits) {
            QCOMPARE(c.get(key), value);
            QCOMPARE(c.get(key).userType(), value.userType());
            QCOMPARE(changed.count(), 1);
            QCOMPARE(changed.at(0).at(0).value<VMap>(), (VMap{ { key, value } }));
            QCOMPARE(fileValue(path, key).toString(), value.toString());
        } else {
            QCOMPARE(c.get(key), old);
            QCOMPARE(changed.count(), 0);
            QVERIFY(!fileValue(path, key).isValid() || fileValue(path, key).toString() == old.toString());
        }
        QCOMPARE(checkedRead(c, key), wanted);

        const QString warning = QStringLiteral("[Config] WARN: %1 (%2) : %3 = %4")
                                    .arg(prefix, why, key, ConfigSchema::shown(key, value));
        QCOMPARE(log.count("[Config] WARN: "), suits ? 0 : 1);
        if (!suits)
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join('\n')));
        if (key == "mqtt/password")
            QVERIFY(log.contains("mqtt/password = ****"));
    }

    // A name in another spelling is its key at every way in: checked,
    // announced, written and published as that key, a secret masked as that
    // key. A name with no key in it, or a known key with a further piece
    // (which the published document would show in the key's place), is refused.
    void keySpellings_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key"); // empty: refused
        QTest::addColumn<QString>("value");

        struct Case
        {
            const char *name;
            const char *key;
            const char *value;
        };
        const Case cases[] = {
            { "mqtt/host/", "mqtt/host", "b.example" },
            { "/mqtt/port", "mqtt/port", "1884" },
            { "mqtt//password", "mqtt/password", "Hunter2Spelled" },
            { "//gui///settingsPin//", "gui/settingsPin", "86420975" },
            { "mqtt/host/x", "", "nohost..invalid" },
            { "mqtt/password/x", "", "Hunter3Spelled" },
            { "//", "", "x" },
        };
        for (const char *way : { "set", "setMany", "fromJson", "command line" }) {
            for (const Case &c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(way, c.name))) << way << c.name << c.key << c.value;
        }
        // The INI writer takes every spelling as the key but one with a further piece.
        QTest::newRow("file changed, mqtt/host/x") << "file changed" << "mqtt/host/x" << "" << "nohost..invalid";
    }

    void keySpellings()
    {
        QFETCH(QString, way);
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(QString, value);

        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        VMap defaults = checkedDefaults();
        defaults["gui/settingsPin"] = QString();
        LogCapture log;
        Config c(path, defaults);
        QSignalSpy changed(&c, &Config::configChanged);
        if (way == "set") {
            c.set(name, value);
        } else if (way == "setMany") {
            c.setMany({ { name, value } });
        } else if (way == "fromJson") {
            const int slash = name.indexOf('/');
            c.fromJson(QJsonObject{ { name.left(slash), QJsonObject{ { name.mid(slash + 1), value } } } });
        } else if (way == "file changed") {
            // With a change the watch reports.
            editInPlace(path, "[gui]\nlocale=en_US\n[mqtt]\nhost\\x=" + value.toUtf8() + "\n");
            QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 10000);
        } else {
            c.addOverrides({ { name, value } });
        }

        for (const QString &each : c.keys())
            QCOMPARE(ConfigSchema::keyForm(each), each);
        const QJsonObject document = c.toJson();
        for (const QString &group : document.keys()) {
            QVERIFY(!group.isEmpty());
            for (const QString &member : document.value(group).toObject().keys())
                QVERIFY2(!member.isEmpty() && !member.contains('/'), qPrintable(group + " / " + member));
        }
        if (key.isEmpty()) {
            QCOMPARE(log.count("[Config] WARN: Name refused"), 1);
            QCOMPARE(c.get("mqtt/host"), defaults.value("mqtt/host"));
            QCOMPARE(c.get(ConfigSchema::keyForm(name)), QVariant());
            QCOMPARE(document.value("mqtt").toObject().value("host").toString(), defaults.value("mqtt/host").toString());
            for (const QList<QVariant> &each : changed)
                QVERIFY(!each.at(0).value<VMap>().contains(ConfigSchema::keyForm(name)));
        } else {
            QCOMPARE(log.count("[Config] WARN: "), 0);
            QCOMPARE(c.get(key).toString(), value);
            if (way != "command line") {
                QCOMPARE(changed.count(), 1);
                QCOMPARE(changed.at(0).at(0).value<VMap>().keys(), QStringList{ key });
                QCOMPARE(fileValue(path, key).toString(), value);
                QCOMPARE(document.value(key.section('/', 0, 0)).toObject().value(key.section('/', 1)).toString(), value);
            }
        }
        // Listed as its key: a secret stays masked.
        c.print();
        if (ConfigSchema::isSecret(name))
            QVERIFY(log.contains(" : ****"));
        for (const QString &line : log.texts()) {
            if (name.contains("password") || name.contains("Pin"))
                QVERIFY2(!line.contains(value), qPrintable(line));
        }
    }

    // Of two spellings of a key in one document, the later in its text.
    void keySpellingsInOneDocument_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("host");
        QTest::newRow("key last") << QByteArray(R"({"mqtt": {"host/": "b.example", "host": "a.example"}})") << "a.example";
        QTest::newRow("spelling last") << QByteArray(R"({"mqtt": {"host": "a.example", "host/": "b.example"}})") << "b.example";
        QTest::newRow("across groups, escaped")
            << QByteArray("{\"mqtt\": {\"h\\u006fst\": \"a.example\", \"x\": [{\"host\": 1}, \"}\"]}, "
                          "\"/mqtt/\": {\"host\": \"b.example\"}}")
            << "b.example";
        QTest::newRow("across groups, other order")
            << QByteArray(R"({"/mqtt/": {"host": "b.example"}, "mqtt": {"x": {"host": 1}, "host": "a.example"}})")
            << "a.example";
    }

    void keySpellingsInOneDocument()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, host);
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), checkedDefaults());
        c.fromJson(QJsonDocument::fromJson(text).object(), Config::documentOrder(text));
        QCOMPARE(c.get("mqtt/host").toString(), host);
    }

    // Of two spellings of a key in one list, the later one; a refused name
    // from the back-office is logged once however often it comes again.
    void keySpellingsInOneList()
    {
        TempFolder dir;
        LogCapture log;
        Config c(dir.filePath("gui.conf"), checkedDefaults());
        c.setMany({ { "mqtt/host", "a.example" }, { "mqtt/host/", "b.example" } });
        QCOMPARE(c.get("mqtt/host").toString(), QString("b.example"));
        QSignalSpy changed(&c, &Config::configChanged);
        c.setMany({ { "/mqtt/host", "c.example" }, { "mqtt/host", "b.example" } });
        QCOMPARE(c.get("mqtt/host").toString(), QString("b.example"));
        QCOMPARE(changed.count(), 0);
        for (int i = 0; i < 3; ++i)
            c.setMany({ { "mqtt/host/x", "nohost..invalid" }, { "/", "x" } });
        QCOMPARE(log.count("[Config] WARN: Name refused"), 2);
        QCOMPARE(log.count("[Config] WARN: Name refused (mqtt/host with a further piece) : \"mqtt/host/x\""), 1);
    }

    // The checked reads take the first layer that suits: override, stored
    // value, default, then the reader's own fallback.
    void checkedReadLayers()
    {
        TempFolder dir;
        const QString path = dir.writeFile("gui.conf", "[mqtt]\nport=abc\n[terminal]\ncollectTimeoutSec=30\n");
        Config c(path, { { "mqtt/port", 1883 }, { "terminal/collectTimeoutSec", 60 }, { "esb/hbIntervalSec", 0 } });
        c.addOverrides({ { "terminal/collectTimeoutSec", 0 }, { "log/level", 3 } });
        QCOMPARE(c.intValue("mqtt/port", 1), 1883);                  // bad file value: the default
        QCOMPARE(c.intValue("terminal/collectTimeoutSec", 1), 30);   // bad override: the stored value
        QCOMPARE(c.intValue("log/level", 1), 3);                     // good override
        QCOMPARE(c.intValue("esb/hbIntervalSec", 60), 60);           // bad default: the fallback
        QCOMPARE(c.intValue("esb/responseTimeoutMsec", 5000), 5000); // no value at all: the fallback
        QVERIFY(!c.suits("mqtt/port"));
        QVERIFY(c.suits("log/level"));
        // The value itself is held as given.
        QCOMPARE(c.get("mqtt/port"), QVariant("abc"));
        QCOMPARE(c.get("terminal/collectTimeoutSec"), QVariant(0));
    }

    // The back-office's array: one change, one write, one signal with every
    // changed key; a changed key drops its override; unknown names are stored;
    // a refused value is logged once however often it comes again.
    void setManyIsOneChange()
    {
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), { { "cameras/alpr1", QStringLiteral("") },
                                             { "cameras/alpr1Mode", QStringLiteral("") },
                                             { "cameras/serverPort", 8000 },
                                             { "cameras/numberOfRetries", 3 } });
        c.addOverrides({ { "cameras/alpr1", QStringLiteral("http://10.0.0.9/") },
                         { "cameras/numberOfRetries", 5 } });
        ageFile(c.filename());
        QSignalSpy changed(&c, &Config::configChanged);
        LogCapture log;
        const QList<QPair<QString, QVariant>> items = {
            { "cameras/alpr1", QStringLiteral("http://10.0.0.1/") },
            { "cameras/alpr1Mode", QStringLiteral("freeFlow") },
            { "cameras/serverPort", QStringLiteral("abc") },
            { "cameras/numberOfRetries", 3.0 }, // equal to the stored value: the override stays
            { "vendor/extra", 7.0 },
        };
        c.setMany(items);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<VMap>(),
                 (VMap{ { "cameras/alpr1", QStringLiteral("http://10.0.0.1/") },
                        { "cameras/alpr1Mode", QStringLiteral("freeFlow") },
                        { "vendor/extra", 7.0 } }));
        QCOMPARE(c.get("cameras/alpr1"), QVariant("http://10.0.0.1/"));
        QCOMPARE(c.get("cameras/numberOfRetries"), QVariant(5));
        QCOMPARE(c.get("cameras/serverPort"), QVariant(8000));
        QVERIFY(writtenSinceAged(c));
        QCOMPARE(fileValue(c.filename(), "vendor/extra").toInt(), 7);
        QCOMPARE(log.count("[Config] WARN: Value refused (not a number) : cameras/serverPort = \"abc\""), 1);

        // The same array again (the next heartbeat): nothing changes, nothing more is logged.
        c.setMany(items);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.count("[Config] WARN: "), 1);
        // Another refused value is logged, and the first again after it.
        c.setMany({ { "cameras/serverPort", -1.0 } });
        c.setMany({ { "cameras/serverPort", QStringLiteral("abc") } });
        QCOMPARE(log.count(" : cameras/serverPort = "), 3);
        QCOMPARE(changed.count(), 1);
    }

    // A value applied from JSON drops the key's command-line override, as set()
    // does; a value equal to the stored one leaves the override in place.
    void fromJsonDropsOverride_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QVariant>("effective");
        QTest::newRow("new value") << QByteArray(R"({"log":{"level":3}})") << QVariant(3.0);
        QTest::newRow("stored value") << QByteArray(R"({"log":{"level":2}})") << QVariant(4);
    }

    void fromJsonDropsOverride()
    {
        QFETCH(QByteArray, document);
        QFETCH(QVariant, effective);
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        c.addOverrides({ { "log/level", 4 }, { "mqtt/host", "cli-host" } });
        c.fromJson(QJsonDocument::fromJson(document).object());
        QCOMPARE(c.get("log/level"), effective);
        QCOMPARE(c.get("mqtt/host"), QVariant("cli-host"));
        if (effective != QVariant(4))
            QCOMPARE(fileValue(c.filename(), "log/level").toString(), QString("3"));
    }

    // Receivers of a set run before the write; receivers of fromJson after it.
    void receiversAndTheWrite()
    {
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        QStringList seen;
        connect(&c, &Config::configChanged, this, [&](const VMap &changes) {
            seen << fileValue(c.filename(), changes.firstKey()).toString();
            // Setting the value just announced changes nothing.
            c.set(changes.firstKey(), changes.first());
        });
        c.set("mqtt/host", "a");
        c.fromJson(QJsonDocument::fromJson(R"({"mqtt":{"host":"b"}})").object());
        QCOMPARE(seen, (QStringList{ "localhost", "b" }));
        QCOMPARE(c.get("mqtt/host"), QVariant("b"));
    }

    void toJsonShape()
    {
        TempFolder dir;
        Config c(dir.filePath("gui.conf"), testDefaults());
        c.set("deep/a/b", 1);
        c.set("noslash", 2);
        const QJsonObject j = c.toJson();
        QCOMPARE(j.keys(), (QStringList{ "cameras", "card-bo", "deep", "log", "mqtt" }));
        QCOMPARE(j.value("log").toObject(),
                 QJsonDocument::fromJson(R"({"level":2,"stderr":false,"syslog":true})").object());
        QCOMPARE(j.value("deep").toObject().value("a"), QJsonValue(1));
    }

    void contains_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("expected");

        QTest::newRow("group key") << QStringList{ "card-bo/url" } << "card-bo\\/.+" << true;
        QTest::newRow("other group") << QStringList{ "cameras/alpr1" } << "card-bo\\/.+" << false;
        QTest::newRow("empty name needs .*") << QStringList{ "cameras/" } << "cameras\\/.*" << true;
        QTest::newRow("empty name and .+") << QStringList{ "card-bo/" } << "card-bo\\/.+" << false;
        QTest::newRow("anywhere in key") << QStringList{ "x/my-cameras/y" } << "cameras\\/.*" << true;
        QTest::newRow("case-sensitive") << QStringList{ "Cameras/a" } << "cameras\\/.*" << false;
        QTest::newRow("second key") << QStringList{ "a/b", "log/level" } << "log\\/.+" << true;
        QTest::newRow("empty map") << QStringList{} << ".*" << false;
    }

    void contains()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, pattern);
        QFETCH(bool, expected);
        VMap changes;
        for (const QString &k : keys)
            changes.insert(k, 1);
        QCOMPARE(Config::contains(changes, pattern), expected);
    }

    void print()
    {
        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        Config c(path, { { "a/b", 1 }, { "long/keyname", QStringLiteral("x") } });
        c.addOverrides({ { "a/b", 5 }, { "config", "y" } });
        LogCapture log;
        c.print();
        const QString dashes = "[Config] " + QString(60, '-');
        QCOMPARE(log.texts(QtInfoMsg), (QStringList{ dashes, "[Config]  SETTINGS (" + path + ")", dashes,
                                                     "[Config]  a/b          : 5", "[Config]  long/keyname : x",
                                                     dashes }));
    }

    // The listing masks the secrets by their keys, whole whatever they hold,
    // and the passwords of URLs, and leaves every other value, numbers equal
    // to a secret included; each entry is one line.
    void printMasksSecrets()
    {
        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        Config c(path, { { "mqtt/password", QStringLiteral("hunter2\nhunter2 on a line of its own") },
                         { "gui/locale", QStringLiteral("el\r\nnext") },
                         { "gui/settingsPin", QStringLiteral("4711") },
                         { "cameras/front", QStringLiteral("rtsp://cam:pa55@10.0.0.5/live") },
                         { "lane/number", 4711 } });
        LogCapture log;
        c.print();
        const QStringList lines = log.texts(QtInfoMsg);
        QVERIFY(lines.contains("[Config]  cameras/front   : rtsp://cam:****@10.0.0.5/live"));
        QVERIFY(lines.contains("[Config]  gui/settingsPin : ****"));
        QVERIFY(lines.contains("[Config]  mqtt/password   : ****"));
        QVERIFY(lines.contains("[Config]  lane/number     : 4711"));
        QVERIFY(lines.contains("[Config]  gui/locale      : el\\r\\nnext"));
        for (const QString &line : lines) {
            QVERIFY2(!line.contains("hunter2") && !line.contains("pa55"), qPrintable(line));
            QVERIFY2(!line.contains("4711") || line.contains("lane/number"), qPrintable(line));
        }
    }

    // Outside edits, in place and by renaming a new file over the old one, keep
    // being seen; edits that change nothing and the store's own writes raise nothing.
    void watch_data()
    {
        QTest::addColumn<bool>("rename");
        QTest::newRow("in place") << false;
        QTest::newRow("rename over") << true;
    }

    void watch()
    {
        QFETCH(bool, rename);
        TempFolder dir;
        const QString path = dir.filePath("gui.conf");
        Config c(path, testDefaults());
        QSignalSpy changed(&c, &Config::configChanged);
        QSignalSpy fileChanged(&c, &Config::configFileChanged);
        QStringList order;
        connect(&c, &Config::configFileChanged, this, [&] { order << "file"; });
        connect(&c, &Config::configChanged, this, [&] { order << "changed"; });
        auto edit = [&](const QByteArray &content) {
            if (rename)
                editByRename(path, content);
            else
                editInPlace(path, content);
        };

        // Every edit has a size of its own, so that a reader cannot take it for the previous one.
        edit("[log]\nlevel=2\n");                             // equal to the held value
        edit("[log]\nlevel=2\n\n[mqtt]\nhost=broker\n");     // one real change
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        QCOMPARE(fileChanged.count(), 1);
        QCOMPARE(order, (QStringList{ "file", "changed" }));
        QCOMPARE(changed.at(0).at(0).value<VMap>(), (VMap{ { "mqtt/host", "broker" } }));
        QCOMPARE(c.get("mqtt/host"), QVariant("broker"));

        // A key removed from the file keeps its value.
        edit("[log]\nlevel=2\n\n[mqtt]\nport=1884\n");
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
        QCOMPARE(changed.at(1).at(0).value<VMap>(), (VMap{ { "mqtt/port", "1884" } }));
        QCOMPARE(c.get("mqtt/host"), QVariant("broker"));

        // The store's own write is not an outside edit, and the watch goes on after it.
        c.set("log/level", 3);
        QCOMPARE(changed.count(), 3);
        edit("[log]\nlevel=3\nstderr=true\n");
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 4, 10000);
        QCOMPARE(fileChanged.count(), 3);
        QCOMPARE(changed.at(3).at(0).value<VMap>(), (VMap{ { "log/stderr", "true" } }));
    }

    // A file others may read never holds a secret, not even for the moment
    // of a write: its mode is seen where it is settled, before the values go
    // in (the mode-settled seam). A file without a secret keeps the
    // operator's mode.
    void secretNeverInAFileOthersRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("modeAtWrite");

        QTest::newRow("secret into the operator's file") << "mqtt/password" << "s3cret-word" << 0600;
        QTest::newRow("another secret") << "gui/settingsPin" << "5813" << 0600;
        QTest::newRow("no secret: the operator's mode") << "card-bo/url" << "https://bo2.example" << 0644;
    }

    void secretNeverInAFileOthersRead()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, modeAtWrite);
        QVERIFY(ConfigSchema::secretKeys().contains(key) == (modeAtWrite == 0600));

        TempFolder dir;
        const QString path = dir.writeFile("gui.conf", "[log]\nlevel=2\n");
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto mode = [path] {
            struct stat st = {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
        };
        Config c(path, testDefaults());
        QCOMPARE(mode(), 0644);

        int seenMode = -1;
        bool secretOnDisk = true;
        c.setModeSettledHook([&] {
            seenMode = mode();
            QFile f(path);
            secretOnDisk = f.open(QIODevice::ReadOnly) && f.readAll().contains(value.toUtf8());
        });
        c.set(key, value);
        QCOMPARE(seenMode, modeAtWrite);
        QVERIFY(!secretOnDisk);
        QCOMPARE(mode(), modeAtWrite);
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(key).toString(), value);
    }

    // A file that cannot be written: the error is logged, the value changes in memory.
    void writeFailure()
    {
        TempFolder dir;
        // A folder that cannot be created: a plain file stands in its place.
        dir.writeFile("blocked", "x");
        const QString path = dir.filePath("blocked/gui.conf");
        LogCapture log;
        Config c(path, testDefaults());
        const QString error = "[Config] ERROR: Could not write config file : " + path;
        QCOMPARE(log.texts(QtCriticalMsg), QStringList{ error });
        QVERIFY(!c.lastModified().isValid());

        QSignalSpy changed(&c, &Config::configChanged);
        c.set("log/level", 3);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(c.get("log/level"), QVariant(3));
        QCOMPARE(log.texts(QtCriticalMsg), (QStringList{ error, error }));

        c.fromJson(QJsonDocument::fromJson(R"({"log":{"level":1}})").object());
        QCOMPARE(changed.count(), 2);
        QCOMPARE(log.texts(QtCriticalMsg).size(), 3);
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
