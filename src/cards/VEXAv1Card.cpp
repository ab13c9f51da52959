/*
 * Translates one card template between JSON and an object whose counter and usage log can be
 * changed. fromJson() builds the card and setData() fills it, putting the log entries found into
 * m_usageRead. New entries go to m_usageNew, and data() writes those alone, so entries already on
 * the card are not sent again. The two lists are never merged.
 */
#include "VEXAv1Card.h"

#include "JsonRead.h"

#include <QJsonArray>
#include <limits>

const QString VEXAv1Card::Name = QStringLiteral("VEXAv1");
const QString VEXAv1Card::TimestampFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss");

QJsonObject VEXAv1Card::_Usage::toJson() const
{
    return QJsonObject{
        {QStringLiteral("timestamp"), timestamp.toString(TimestampFormat)},
        {QStringLiteral("type"), type},
        {QStringLiteral("usageCounter"), usageCounter},
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("locationId"), locationId},
    };
}

VEXAv1Card::_Usage &VEXAv1Card::_Usage::fromJson(const QJsonObject &obj)
{
    // Text in another format gives an invalid timestamp; the entry itself is kept.
    timestamp = QDateTime::fromString(obj.value(QStringLiteral("timestamp")).toString(), TimestampFormat);
    type = obj.value(QStringLiteral("type")).toString();
    usageCounter = JsonRead::toInt(obj.value(QStringLiteral("usageCounter")));
    deviceId = obj.value(QStringLiteral("deviceId")).toString();
    locationId = obj.value(QStringLiteral("locationId")).toString();
    return *this;
}

VEXAv1Card::VEXAv1Card()
{
    // Gives a card made from scratch its template name, which RFID::writeCard() sends along.
    setName(Name);
}

VEXAv1Card::~VEXAv1Card() = default;

void VEXAv1Card::incrUsageCounter(int n)
{
    // A counter read from a card may hold anything up to INT_MAX: saturate
    // rather than overflow.
    const qint64 sum = qint64(m_usageCounter) + n;
    // A negative n lowers the counter, so both ends of the range need a limit.
    if (sum > std::numeric_limits<int>::max())
        m_usageCounter = std::numeric_limits<int>::max();
    else if (sum < std::numeric_limits<int>::min())
        m_usageCounter = std::numeric_limits<int>::min();
    else
        m_usageCounter = int(sum);
}

const VEXAv1Card::_Usage *VEXAv1Card::lastUsage() const
{
    // Last in the order of the document, not by timestamp. The pointer leads into m_usageRead, so
    // don't keep it beyond the next setData() or the card's life.
    return m_usageRead.isEmpty() ? nullptr : &m_usageRead.last();
}

void VEXAv1Card::addUsageLog(const _Usage &usage)
{
    m_usageNew.append(usage);
}

void VEXAv1Card::addUsageLog(const QString &type, const QString &deviceId, const QString &locationId)
{
    _Usage usage;
    usage.type = type;
    usage.deviceId = deviceId;
    usage.locationId = locationId;
    usage.timestamp = QDateTime::currentDateTime();
    // Takes the counter as it is now: to log a use with its new value, call incrUsageCounter()
    // first. From 7, that logs 8; the other order logs 7.
    usage.usageCounter = m_usageCounter;
    m_usageNew.append(usage);
}

QJsonObject VEXAv1Card::data() const
{
    const QJsonObject info{
        {QStringLiteral("version"), 0},
        {QStringLiteral("customsId"), m_customsId},
        {QStringLiteral("status"), m_status},
    };
    QJsonArray log;
    for (const _Usage &usage : m_usageNew)
        log.append(usage.toJson());
    return QJsonObject{
        {QStringLiteral("info"), info},
        {QStringLiteral("usageCounter"), m_usageCounter},
        {QStringLiteral("usageLog"), log},
    };
}

void VEXAv1Card::setData(const QJsonObject &data)
{
    const QJsonObject info = data.value(QStringLiteral("info")).toObject();
    m_customsId = JsonRead::toInt(info.value(QStringLiteral("customsId")));
    m_status = info.value(QStringLiteral("status")).toString();
    m_usageCounter = JsonRead::toInt(data.value(QStringLiteral("usageCounter")));
    const QJsonArray log = data.value(QStringLiteral("usageLog")).toArray();
    // Entries are appended to those already read, so a second call on the same card extends the
    // list.
    for (const QJsonValue &entry : log) {
        _Usage usage;
        m_usageRead.append(usage.fromJson(entry.toObject()));
    }
}

QSharedPointer<VEXAv1Card> VEXAv1Card::fromJson(const QJsonObject &doc)
{
    auto card = QSharedPointer<VEXAv1Card>::create();
    card->setUid(doc.value(QStringLiteral("uid")).toString());
    // Replaces the name set by the constructor, even with an empty text if the key is absent;
    // RFID::cardFactory() checks the template beforehand.
    card->setName(doc.value(QStringLiteral("template")).toString());
    card->setType(Tag::Type(JsonRead::toInt(doc.value(QStringLiteral("type")))));
    card->setData(doc.value(QStringLiteral("data")).toObject());
    return card;
}
