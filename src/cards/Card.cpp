/*
 * Builds a card's JSON by adding the template name and the subclass's data() to what Tag::toJson()
 * returns.
 */
#include "Card.h"

Card::Card(const QString &uid, Tag::Type type)
    : Tag(uid, type)
{
}

Card::~Card() = default;

QJsonObject Card::toJson() const
{
    QJsonObject doc = Tag::toJson();
    doc.insert(QStringLiteral("template"), m_name);
    const QJsonObject d = data();
    doc.insert(QStringLiteral("data"), d.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(d));
    return doc;
}
