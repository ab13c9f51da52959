/*
 * Holds a card as a uid, a type, a template name and a JSON data object, and converts it from and
 * to one document form. The template name decides whether the data is reported, so a blank card's
 * document has null data whatever m_data holds. create() replaces the data with a fresh layout,
 * which write() then updates piece by piece.
 */
#include "SimCard.h"

#include <QJsonValue>

SimCard::SimCard(const QString &uid, int type)
    : m_uid(uid)
    , m_type(type)
{
}

SimCard SimCard::fromDocument(const QJsonObject &doc)
{
    // A missing or mistyped member becomes an empty string, 0 or an empty object, so a document
    // without a template gives a blank card.
    SimCard card(doc.value(QStringLiteral("uid")).toString(), doc.value(QStringLiteral("type")).toInt());
    card.m_template = doc.value(QStringLiteral("template")).toString();
    card.m_data = doc.value(QStringLiteral("data")).toObject();
    return card;
}

QJsonObject SimCard::document(int usageLogs) const
{
    QJsonObject data = m_data;
    if (usageLogs >= 0 && data.contains(QStringLiteral("usageLog"))) {
        const QJsonArray log = data.value(QStringLiteral("usageLog")).toArray();
        QJsonArray tail;
        // With 5 records and usageLogs 2, copying starts at index 3; with usageLogs 9, qMax holds
        // the start at 0.
        for (int i = qMax(0, log.size() - usageLogs); i < log.size(); ++i)
            tail.append(log.at(i));
        data.insert(QStringLiteral("usageLog"), tail);
    }
    return QJsonObject{
        {QStringLiteral("uid"), m_uid},
        {QStringLiteral("type"), m_type},
        {QStringLiteral("template"), m_template},
        {QStringLiteral("data"), m_template.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(data)},
    };
}

void SimCard::create(const QString &templateName)
{
    m_template = templateName;
    m_data = QJsonObject{
        {QStringLiteral("info"), QJsonObject{{QStringLiteral("version"), 0},
                                             {QStringLiteral("customsId"), 0},
                                             {QStringLiteral("status"), QStringLiteral("available")}}},
        {QStringLiteral("usageCounter"), 0},
        {QStringLiteral("usageLog"), QJsonArray()},
    };
}

void SimCard::write(const QJsonObject &data)
{
    if (data.contains(QStringLiteral("info")))
        m_data.insert(QStringLiteral("info"), data.value(QStringLiteral("info")));
    if (data.contains(QStringLiteral("usageCounter")))
        m_data.insert(QStringLiteral("usageCounter"), data.value(QStringLiteral("usageCounter")));
    // This is a copy, so the extended log must be inserted back below.
    QJsonArray log = m_data.value(QStringLiteral("usageLog")).toArray();
    for (const QJsonValue &record : data.value(QStringLiteral("usageLog")).toArray())
        log.append(record);
    m_data.insert(QStringLiteral("usageLog"), log);
}
