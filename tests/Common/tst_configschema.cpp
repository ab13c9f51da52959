#include "ConfigSchema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <climits>

namespace {

// A value in the form the ways in give it: JSON (numbers as doubles), or text
// as the file gives it.
QVariant json(const char *literal)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + literal + "]");
    return doc.array().at(0).toVariant();
}

} // namespace

class TestConfigSchema : public QObject
{
    Q_OBJECT

private slots:
    // Why a value does not suit its key; "" when it does.
    void check_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("why");

        // Integers: numbers, numeric text, and what is no whole number.
        QTest::newRow("int") << "mqtt/port" << QVariant(1883) << "";
        QTest::newRow("double without fraction") << "mqtt/port" << json("1884") << "";
        QTest::newRow("numeric text") << "terminal/collectTimeoutSec" << QVariant("60") << "";
        QTest::newRow("numeric text with blanks") << "terminal/collectTimeoutSec" << QVariant(" 60 ") << "";
        QTest::newRow("text") << "mqtt/port" << QVariant("abc") << "not a number";
        QTest::newRow("fraction") << "terminal/collectTimeoutSec" << json("1.5") << "not a whole number";
        QTest::newRow("fraction as text") << "terminal/collectTimeoutSec" << QVariant("1.5") << "not a whole number";
        QTest::newRow("boolean for integer") << "mqtt/port" << QVariant(true) << "not a number";
        QTest::newRow("object") << "mqtt/port" << json(R"({"a":1})") << "not a number";
        QTest::newRow("array") << "mqtt/port" << json("[1]") << "not a number";
        QTest::newRow("null") << "mqtt/port" << json("null") << "no value";
        QTest::newRow("no value") << "mqtt/port" << QVariant() << "no value";
        QTest::newRow("port 0") << "mqtt/port" << QVariant(0) << "out of range 1 to 65535";
        QTest::newRow("port beyond 16 bits") << "mqtt/port" << QVariant(70000) << "out of range 1 to 65535";
        QTest::newRow("huge number") << "mqtt/port" << json("1e300") << "out of range 1 to 65535";
        QTest::newRow("huge text") << "mqtt/port" << QVariant("99999999999999999999") << "out of range 1 to 65535";
        QTest::newRow("collect time-out 0") << "terminal/collectTimeoutSec" << QVariant(0) << "out of range 1 to 3600";
        QTest::newRow("trigger time-out 0") << "cameras/triggerRespTimeoutMsec" << QVariant(0)
                                            << "out of range 1 to 600000";
        QTest::newRow("bus poll 0") << "esb/hbIntervalSec" << QVariant(0) << "out of range 1 to 86400";
        QTest::newRow("zone overflow") << "zone/occupancyTimeoutMin" << QVariant(35792) << "out of range 0 to 1440";
        QTest::newRow("zone 0") << "zone/occupancyTimeoutMin" << QVariant(0) << "";
        QTest::newRow("display off 0") << "gui/displayOffMin" << QVariant(0) << "";
        QTest::newRow("display off negative") << "gui/displayOffMin" << QVariant(-1) << "out of range 0 to 86400";
        QTest::newRow("server port 0") << "cameras/serverPort" << QVariant(0) << "";
        QTest::newRow("heartbeat below 1") << "card-bo/hbIntervalSec" << QVariant(-5) << "";
        QTest::newRow("heartbeat huge") << "card-bo/hbIntervalSec" << QVariant(INT_MAX) << "out of range any to 86400";
        QTest::newRow("no default, checked") << "cameras/responseTimeoutMsec" << QVariant(0)
                                             << "out of range 1 to 600000";

        // Booleans.
        QTest::newRow("bool") << "log/syslog" << QVariant(false) << "";
        QTest::newRow("bool text") << "log/syslog" << QVariant("True") << "";
        QTest::newRow("other text for bool") << "log/syslog" << QVariant("yes") << "not true or false";
        QTest::newRow("number for bool") << "log/syslog" << QVariant(1) << "not true or false";

        // Texts of the kinds.
        QTest::newRow("text key, number") << "local/scaleId" << json("12") << "";
        QTest::newRow("text key, object") << "local/scaleId" << json(R"({"a":1})") << "not a text";
        QTest::newRow("empty URL: not configured") << "cameras/alpr1" << QVariant("") << "";
        QTest::newRow("URL") << "card-bo/url" << QVariant("https://bo.example:8443/x") << "";
        QTest::newRow("bare host for barrier") << "barrier/url" << QVariant("10.0.0.7:1502") << "";
        QTest::newRow("URL with blank") << "esb/url" << QVariant("http://a b/") << "not a URL";
        QTest::newRow("URL on two lines") << "esb/url" << QVariant("http://a/\nx") << "not a URL";
        QTest::newRow("host") << "mqtt/host" << QVariant("broker.example") << "";
        QTest::newRow("empty host") << "mqtt/host" << QVariant("") << "not a host name or address";
        QTest::newRow("host with blank") << "mqtt/host" << QVariant("a b") << "not a host name or address";
        QTest::newRow("topic") << "mqtt/base" << QVariant("orvo/ui") << "";
        QTest::newRow("topic with #") << "mqtt/base" << QVariant("orvo/#") << "holds a wildcard";
        QTest::newRow("topic with +") << "topics/rfid" << QVariant("orvo/+/rfid") << "holds a wildcard";
        QTest::newRow("empty topic") << "mqtt/base" << QVariant("") << "empty";
        QTest::newRow("path that need not exist") << "terminal/deviceId" << QVariant("/no/such/file") << "";
        QTest::newRow("path on two lines") << "terminal/deviceId" << QVariant("/a\n/b") << "not a path on one line";
        QTest::newRow("locale") << "gui/locale" << QVariant("en_US") << "";
        QTest::newRow("not a locale") << "gui/locale" << QVariant("English") << "not a locale name";
        QTest::newRow("colour") << "gui/screenSaverBg" << QVariant("#102030") << "";
        QTest::newRow("not a colour") << "gui/screenSaverBg" << QVariant("blackish") << "not a colour";
        QTest::newRow("free-flow mode") << "cameras/ccr1Mode" << QVariant("freeFlow") << "";
        QTest::newRow("other mode text: signalled") << "cameras/alpr1Mode" << QVariant("FreeFlow") << "";
        QTest::newRow("empty mode: signalled") << "cameras/alpr2Mode" << QVariant("") << "";
        QTest::newRow("mode on two lines") << "cameras/ccr2Mode" << QVariant("freeFlow\nx") << "not on one line";
        QTest::newRow("log level 4: Qt's own too") << "log/level" << QVariant(4) << "";
        QTest::newRow("log level 5") << "log/level" << QVariant(5) << "out of range 0 to 4";
        QTest::newRow("not a choice") << "terminal/cardReturnMode" << QVariant("sometimes")
                                      << "not one of: \"\", \"auto\", \"esb\", \"true\", \"false\"";
        QTest::newRow("PIN") << "gui/settingsPin" << QVariant("6620413") << "";
        QTest::newRow("PIN as number") << "gui/settingsPin" << json("7294") << "";
        QTest::newRow("empty PIN: no login") << "gui/settingsPin" << QVariant("") << "";
        QTest::newRow("PIN with letters") << "gui/settingsPin" << QVariant("12ab") << "not 4 to 12 digits";

        // A pattern matches the whole value: a final line break is no part of a name or a PIN.
        QTest::newRow("host, line break") << "mqtt/host" << QVariant("localhost\n") << "not a host name or address";
        QTest::newRow("locale, line break") << "gui/locale" << QVariant("el_GR\n") << "not a locale name";
        QTest::newRow("PIN, line break") << "gui/settingsPin" << QVariant("1234\n") << "not 4 to 12 digits";
        QTest::newRow("PIN, line break alone") << "gui/settingsPin" << QVariant("\n") << "not 4 to 12 digits";

        // A key spelled with more separators is checked as that key.
        QTest::newRow("spelled key") << "/mqtt//port/" << QVariant(70000) << "out of range 1 to 65535";

        // Keys the schema does not know take anything.
        QTest::newRow("unknown key") << "other/thing" << json(R"({"a":1})") << "";
    }

    void check()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, why);
        QCOMPARE(ConfigSchema::check(key, value), why);
    }

    // Log lines show values as JSON, shortened, and secrets masked by their key.
    void shown()
    {
        QCOMPARE(ConfigSchema::shown("mqtt/port", QVariant("abc")), QString("\"abc\""));
        QCOMPARE(ConfigSchema::shown("mqtt/port", json(R"({"a":[1,2]})")), QString("{\"a\":[1,2]}"));
        QCOMPARE(ConfigSchema::shown("mqtt/host", QVariant()), QString("null"));
        QCOMPARE(ConfigSchema::shown("mqtt/password", QVariant("hunter2")), QString("****"));
        QCOMPARE(ConfigSchema::shown("gui/settingsPin", json("[1]")), QString("****"));
        QCOMPARE(ConfigSchema::shown("esb/url", QVariant("https://u:s3cret@h/")), QString("\"https://u:****@h/\""));
        QVERIFY(ConfigSchema::shown("local/scaleId", QVariant(QString(5000, 'x'))).size() < 300);
        QCOMPARE(ConfigSchema::secretKeys(), (QStringList{ "mqtt/password", "gui/settingsPin" }));
        QCOMPARE(ConfigSchema::shown("mqtt//password/", QVariant("hunter2")), QString("****"));
    }

    // The form of a key: pieces joined by one separator.
    void keyForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("key") << "mqtt/host" << "mqtt/host";
        QTest::newRow("trailing") << "mqtt/host/" << "mqtt/host";
        QTest::newRow("leading") << "/mqtt/port" << "mqtt/port";
        QTest::newRow("doubled") << "mqtt//password" << "mqtt/password";
        QTest::newRow("all of them") << "//gui///settingsPin//" << "gui/settingsPin";
        QTest::newRow("further piece kept") << "mqtt/host/x" << "mqtt/host/x";
        QTest::newRow("separators only") << "///" << "";
        QTest::newRow("no group") << "config" << "config";
    }

    void keyForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(ConfigSchema::keyForm(name), key);
    }
};

QTEST_GUILESS_MAIN(TestConfigSchema)
#include "tst_configschema.moc"
