#include "LogText.h"

#include <QtTest>

// What may reach a log line: secrets are masked where they stand, and nothing
// else of the text changes.
class TestLogText : public QObject
{
    Q_OBJECT

private slots:
    void masks_data();
    void masks();
    void otherTextUnchanged_data();
    void otherTextUnchanged();
    void oneLine_data();
    void oneLine();
    void entry_data();
    void entry();
    void payload_data();
    void payload();
};

void TestLogText::masks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("store line with colon")
        << "Config: mqtt/password   : s3cr3t" << "Config: mqtt/password   : ****";
    QTest::newRow("store line with equals")
        << "gui/settingsPin = 4711" << "gui/settingsPin = ****";
    QTest::newRow("store lines, only the secret one")
        << "gui/locale = el\ngui/settingsPin=4711\nmqtt/port = 1883"
        << "gui/locale = el\ngui/settingsPin=****\nmqtt/port = 1883";
    QTest::newRow("flat JSON member, string")
        << R"({"mqtt/password": "a\"b", "mqtt/port": 1883})"
        << R"({"mqtt/password": "****", "mqtt/port": 1883})";
    QTest::newRow("flat JSON member, number")
        << R"({"gui/settingsPin":4711,"gui/locale":"en"})"
        << R"({"gui/settingsPin":"****","gui/locale":"en"})";
    QTest::newRow("grouped JSON, indented")
        << "{\n    \"gui\": {\n        \"locale\": \"el\",\n        \"settingsPin\": \"4711\"\n    },\n"
           "    \"mqtt\": {\n        \"host\": \"localhost\",\n        \"password\": \"pw\"\n    }\n}"
        << "{\n    \"gui\": {\n        \"locale\": \"el\",\n        \"settingsPin\": \"****\"\n    },\n"
           "    \"mqtt\": {\n        \"host\": \"localhost\",\n        \"password\": \"****\"\n    }\n}";
    QTest::newRow("grouped JSON inside a longer line")
        << R"(Data : {"mqtt":{"password":"pw","user":"u"}} end)"
        << R"(Data : {"mqtt":{"password":"****","user":"u"}} end)";
    QTest::newRow("password member of another group stays")
        << R"({"esb":{"password":"x"},"mqtt":{"nested":{"password":"y"},"password":"z"}})"
        << R"({"esb":{"password":"x"},"mqtt":{"nested":{"password":"y"},"password":"****"}})";
    QTest::newRow("INI sections")
        << "[gui]\nsettingsPin=1234\n[other]\npassword=keep\n[mqtt]\nhost=h\npassword = pw\n"
        << "[gui]\nsettingsPin=****\n[other]\npassword=keep\n[mqtt]\nhost=h\npassword = ****\n";
    QTest::newRow("URL password")
        << "GET https://user:pa55@10.0.0.1:8443/api?x=1 failed"
        << "GET https://user:****@10.0.0.1:8443/api?x=1 failed";
    QTest::newRow("URL with empty user")
        << "http://:pw@host/" << "http://:****@host/";
    QTest::newRow("several URLs in a JSON body")
        << R"({"cameras/alpr1":"http://root:pass@127.0.0.2","cameras/ccr1":"http://a:b@127.0.0.4/x"})"
        << R"({"cameras/alpr1":"http://root:****@127.0.0.2","cameras/ccr1":"http://a:****@127.0.0.4/x"})";
    QTest::newRow("key spelled with more separators")
        << "mqtt/password/ : s3cr3t\n/gui//settingsPin = 4711" << "mqtt/password/ : ****\n/gui//settingsPin = ****";
    QTest::newRow("spelled JSON member names")
        << R"({"mqtt//password": "a", "/mqtt/": {"password/": "b"}})"
        << R"({"mqtt//password": "****", "/mqtt/": {"password/": "****"}})";
    QTest::newRow("URL value of a secret key")
        << "mqtt/password = http://u:p@h" << "mqtt/password = ****";
}

void TestLogText::masks()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(LogText::safe(text), expected);
}

void TestLogText::otherTextUnchanged_data()
{
    QTest::addColumn<QString>("text");

    // The secret's value elsewhere in the text is not searched for: a PIN of
    // 1234 must not blank an unrelated 1234.
    QTest::newRow("numbers") << "card 1234 written, port 1234";
    QTest::newRow("URL without password") << "http://user@host:8080/path and https://host/x";
    QTest::newRow("host and port, no scheme") << "connecting to broker:1883 as user";
    QTest::newRow("key name as a word") << "the mqtt/passwordless setting, gui/settingsPinned";
    QTest::newRow("group object without the member") << R"({"mqtt":{"host":"h"},"password":"top"})";
    QTest::newRow("empty") << "";
    QTest::newRow("unbalanced JSON") << R"({"mqtt":{"host":"h")";
}

void TestLogText::otherTextUnchanged()
{
    QFETCH(QString, text);
    QCOMPARE(LogText::safe(text), text);
}

void TestLogText::oneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("line breaks") << "a\nb\r\nc" << "a\\nb\\r\\nc";
    QTest::newRow("tab and other controls")
        << QStringLiteral("a\tb") + QChar(0x1b) + QStringLiteral("[2J") + QChar(0) + QChar(0x7f)
        << "a\\tb\\x1b[2J\\x00\\x7f";
    QTest::newRow("C1 control and Unicode line separator")
        << QStringLiteral("a") + QChar(0x85) + QChar(0x2028) + QStringLiteral("b")
        << "a\\x85\\u2028b";
    QTest::newRow("paragraph separator alone") << QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b") << "a\\u2029b";
    QTest::newRow("printable text unchanged") << "Αθήνα {\"k\": \"v\\\\w\"}" << "Αθήνα {\"k\": \"v\\\\w\"}";
    QTest::newRow("masked before escaping")
        << "gui/settingsPin = 4711\nnext" << "gui/settingsPin = ****\\nnext";
}

void TestLogText::oneLine()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const QString out = LogText::line(text);
    QCOMPARE(out, expected);
    for (const QChar c : out)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(out));
}

// A key and its value: a secret's value is masked whole, line breaks and all.
void TestLogText::entry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("secret with a line break")
        << "mqtt/password" << "abc\nTAILSECRET" << "mqtt/password : ****";
    QTest::newRow("secret, key padded")
        << "gui/settingsPin   " << "12\r\nTAILSECRET" << "gui/settingsPin    : ****";
    QTest::newRow("secret key spelled with more separators")
        << "/mqtt//password/" << "TAILSECRET" << "/mqtt//password/ : ****";
    QTest::newRow("other value, escaped") << "gui/locale" << "el\nTAIL" << "gui/locale : el\\nTAIL";
    QTest::newRow("URL password in a value")
        << "esb/url" << "https://u:TAILSECRET@127.0.0.1/x" << "esb/url : https://u:****@127.0.0.1/x";
}

void TestLogText::entry()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(LogText::entry(key, value), expected);
}

// A payload is shown parsed: secret members masked by their names as parsed,
// whatever escapes spelled them.
void TestLogText::payload_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("escaped member name in its group")
        << QByteArray(R"({"mqtt": {"pass\u0077ord": "abc\nTAILSECRET", "port": 1}})")
        << R"({"mqtt":{"password":"****","port":1}})";
    QTest::newRow("escaped PIN name")
        << QByteArray(R"({"gui":{"settings\u0050in":"TAILSECRET"}})") << R"({"gui":{"settingsPin":"****"}})";
    QTest::newRow("escaped flat key, number value")
        << QByteArray(R"({"mqtt\/pass\u0077ord": 12345})") << R"({"mqtt/password":"****"})";
    QTest::newRow("array of documents")
        << QByteArray(R"([{"mqtt":{"password":"TAILSECRET"}}])") << R"([{"mqtt":{"password":"****"}}])";
    QTest::newRow("value with a line break") << QByteArray(R"({"a":"x\ny"})") << R"({"a":"x\ny"})";
    // Not JSON: its text is not shown, only its length and why it does not parse.
    QTest::newRow("not JSON, a secret in plain text")
        << QByteArray("gui/settingsPin = TAILSECRET\nnext\x01") << "(34 bytes, not JSON: illegal value at offset 1)";
    QTest::newRow("not JSON, trailing comma after an escaped name")
        << QByteArray(R"({"mqtt": {"pass\u0077ord": "TAILSECRET"},})")
        << "(42 bytes, not JSON: object is missing after a comma at offset 42)";
    QTest::newRow("not JSON, truncated")
        << QByteArray(R"({"mqtt": {"pass\u0077ord": "TAILSECRET)")
        << "(38 bytes, not JSON: unterminated string at offset 39)";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("spelled member names")
        << QByteArray(R"({"mqtt":{"/password":"TAILSECRET","password/":"TAILSECRET"},"/gui/":{"settingsPin":1},)"
                      R"("mqtt//password":"TAILSECRET"})")
        << R"({"/gui/":{"settingsPin":"****"},"mqtt":{"/password":"****","password/":"****"},"mqtt//password":"****"})";
    QTest::newRow("too long, shortened after masking")
        << QByteArray(R"({"mqtt":{"password":"TAILSECRET"},"z":")") + QByteArray(3000, 'a') + QByteArray(R"("})")
        << R"({"mqtt":{"password":"****"},"z":")" + QString(2048 - 33, 'a') + "... (3041 bytes)";
}

void TestLogText::payload()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    const QString out = LogText::payload(data);
    QCOMPARE(out, expected);
    QVERIFY(!out.contains("TAILSECRET"));
    for (const QChar c : out)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(out));
}

QTEST_APPLESS_MAIN(TestLogText)
#include "tst_logtext.moc"
