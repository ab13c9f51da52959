#include "Test.h"

Test::Test() : m_settled(QSharedPointer<bool>::create(false)) {}

Test Test::create(const QString &name, int numberOfCards, const QString &id)
{
    Test test;
    test.id = id;
    test.name = name;
    test.numberOfCards = numberOfCards;
    return test;
}

QString Test::cardId() const
{
    return tag ? tag->uid() : QStringLiteral("<none>");
}

int Test::percent() const
{
    if (numberOfCards < 1)
        return 0;
    return int(qint64(currCardIndex) * 100 / numberOfCards);
}

void Test::setPass()
{
    result = true;
    error.clear();
    finished = true;
}

void Test::setFail(const QString &text, const Tag::Ptr &card)
{
    result = false;
    error = text;
    tag = card;
    finished = true;
}

void Test::incrCardIndex()
{
    if (currCardIndex < numberOfCards)
        ++currCardIndex;
}

void Test::settle() const
{
    if (*m_settled)
        return;
    *m_settled = true;
    deferred.resolve(*this);
}
