/*
 * Checks how a card tag names its type and converts to and from JSON. Type values are single bits,
 * and the text lookup accepts only an exact known value, while reading JSON keeps any whole number
 * in int range. Members that are missing or of the wrong kind become an empty uid or type 0
 * instead of making the conversion fail.
 */
#include "Tag.h"

#include <QJsonDocument>
#include <QtTest>

class TestTag : public QObject
{
    Q_OBJECT

private slots:
    void typeText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << 0 << "Unknown";
        QTest::newRow("4A") << 1 << "ISO14443-4A";
        QTest::newRow("4B") << 2 << "ISO14443-4B";
        QTest::newRow("classic 1k") << 4 << "MIFARE Classic 1K";
        QTest::newRow("classic 4k") << 8 << "MIFARE Classic 4K";
        QTest::newRow("plus 2k") << 16 << "MIFARE Plus 2K";
        QTest::newRow("plus 4k") << 32 << "MIFARE Plus 4K";
        QTest::newRow("ultralight") << 64 << "MIFARE Ultralight";
        QTest::newRow("mini") << 128 << "MIFARE Mini";
        QTest::newRow("desfire") << 256 << "MIFARE DESFire";
        QTest::newRow("emv") << 512 << "EMV";
        // Other is 1 << 15, apart from the run of bits that ends at 512. The next row, 1 << 10,
        // guards against treating every unlisted bit as Other.
        QTest::newRow("other is bit 15") << 32768 << "Other";
        QTest::newRow("next free bit is not other") << 1024 << "Unknown";
        // 3 is 1 | 2; a combination is not split into its parts and has no name.
        QTest::newRow("two bits") << 3 << "Unknown";
        QTest::newRow("negative") << -1 << "Unknown";
    }
    void typeText()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QCOMPARE(Tag::typeToStr(Tag::Type(type)), text);
    }

    void fromJson_data()
    {
        QTest::addColumn<QByteArray>("doc");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<int>("type");
        QTest::newRow("found card") << QByteArray(R"({"uid":"04A1B2C3","type":4})") << "04A1B2C3" << 4;
        QTest::newRow("empty object") << QByteArray("{}") << "" << 0;
        // The number survives reading although typeToStr has no text for it.
        QTest::newRow("combined bits kept") << QByteArray(R"({"uid":"x","type":3})") << "x" << 3;
        // Only whole numbers count: 1.5 becomes 0, not 1, while 8.0 below is read as 8.
        QTest::newRow("fraction") << QByteArray(R"({"uid":"x","type":1.5})") << "x" << 0;
        QTest::newRow("integral double") << QByteArray(R"({"uid":"x","type":8.0})") << "x" << 8;
        QTest::newRow("text type") << QByteArray(R"({"uid":"x","type":"1"})") << "x" << 0;
        // 1e12 exceeds the int maximum of 2147483647 and becomes 0 instead of being truncated to
        // some other type.
        QTest::newRow("out of int range") << QByteArray(R"({"uid":"x","type":1e12})") << "x" << 0;
        // The members are judged separately, so a bad uid does not discard the type.
        QTest::newRow("uid not text") << QByteArray(R"({"uid":12,"type":1})") << "" << 1;
    }
    void fromJson()
    {
        QFETCH(QByteArray, doc);
        QFETCH(QString, uid);
        QFETCH(int, type);
        // Text that does not parse would give an empty object here, so the rows must hold valid
        // JSON.
        const Tag::Ptr tag = Tag::fromJson(QJsonDocument::fromJson(doc).object());
        QVERIFY(tag);
        QCOMPARE(tag->uid(), uid);
        QCOMPARE(int(tag->type()), type);
    }

    void toJsonWritesUidAndTypeValue()
    {
        const Tag tag(QStringLiteral("04A1"), Tag::Other);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(tag.toJson(), (QJsonObject{{"uid", "04A1"}, {"type", 32768}}));
        // A default tag still writes both members.
        QCOMPARE(Tag().toJson(), (QJsonObject{{"uid", ""}, {"type", 0}}));
    }
};

QTEST_GUILESS_MAIN(TestTag)
#include "tst_tag.moc"
