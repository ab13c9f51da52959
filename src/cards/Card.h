#pragma once

#include "Tag.h"

// A tag that carries a card document: a template name and the template's data.
class Card : public Tag
{
public:
    using Ptr = QSharedPointer<Card>;

    Card() = default;
    Card(const QString &uid, Tag::Type type);
    ~Card() override;

    // {"uid", "type", "template", "data"}; "data" is null when data() is empty.
    QJsonObject toJson() const override;
    virtual QJsonObject data() const = 0;
    virtual void setData(const QJsonObject &data) = 0;

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

private:
    QString m_name;
};

Q_DECLARE_METATYPE(Card::Ptr)
