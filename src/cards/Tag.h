#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// A contactless card as the RFID reader service reports it: its uid and its
// technology. Cards and tags are always shared through Tag::Ptr / Card::Ptr.
class Tag
{
public:
    // Single-bit values; the wire form is the integer itself. Any other value,
    // a combination of bits included, is kept as it came and reads "Unknown".
    enum Type : int {
        Unknown = 0,
        Iso14443_4A = 1,
        Iso14443_4B = 2,
        MifareClassic1K = 4,
        MifareClassic4K = 8,
        MifarePlus2K = 16,
        MifarePlus4K = 32,
        MifareUltralight = 64,
        MifareMini = 128,
        MifareDesfire = 256,
        Emv = 512,
        Other = 32768,
    };

    using Ptr = QSharedPointer<Tag>;

    Tag() = default;
    Tag(const QString &uid, Type type);
    virtual ~Tag();

    virtual QJsonObject toJson() const;

    QString uid() const { return m_uid; }
    Type type() const { return m_type; }
    void setUid(const QString &uid) { m_uid = uid; }
    void setType(Type type) { m_type = type; }

    // A plain tag from {"uid", "type"}; nothing is validated.
    static Ptr fromJson(const QJsonObject &obj);
    static QString typeToStr(Type type);

private:
    QString m_uid;
    Type m_type = Unknown;
};

Q_DECLARE_METATYPE(Tag::Ptr)
