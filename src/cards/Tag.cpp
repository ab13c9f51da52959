/*
 * Builds tags from the reader's JSON, writes them back and names their technology for display.
 * fromJson() and toJson() use the same two keys, so uid and type survive a round trip.
 */
#include "Tag.h"

#include "JsonRead.h"

#include <QMap>

Tag::Tag(const QString &uid, Type type)
    : m_uid(uid)
    , m_type(type)
{
}

Tag::~Tag() = default;

QJsonObject Tag::toJson() const
{
    return QJsonObject{{QStringLiteral("uid"), m_uid}, {QStringLiteral("type"), int(m_type)}};
}

Tag::Ptr Tag::fromJson(const QJsonObject &obj)
{
    // An absent or fractional type becomes 0, Unknown; other integers are cast without a check
    // against the enum.
    return Ptr::create(obj.value(QStringLiteral("uid")).toString(),
                       Type(JsonRead::toInt(obj.value(QStringLiteral("type")))));
}

QString Tag::typeToStr(Type type)
{
    using Table = QMap<int, QString>;
    // Built once, on the first call, and shared by later ones.
    static const Table table{
        {Unknown, QStringLiteral("Unknown")},
        {Iso14443_4A, QStringLiteral("ISO14443-4A")},
        {Iso14443_4B, QStringLiteral("ISO14443-4B")},
        {MifareClassic1K, QStringLiteral("MIFARE Classic 1K")},
        {MifareClassic4K, QStringLiteral("MIFARE Classic 4K")},
        {MifarePlus2K, QStringLiteral("MIFARE Plus 2K")},
        {MifarePlus4K, QStringLiteral("MIFARE Plus 4K")},
        {MifareUltralight, QStringLiteral("MIFARE Ultralight")},
        {MifareMini, QStringLiteral("MIFARE Mini")},
        {MifareDesfire, QStringLiteral("MIFARE DESFire")},
        {Emv, QStringLiteral("EMV")},
        {Other, QStringLiteral("Other")},
    };
    // The lookup needs an exact match: 4 gives "MIFARE Classic 1K", but 5 (4 + 1) is not in the
    // table.
    return table.value(int(type), QStringLiteral("Unknown"));
}
