#pragma once

#include "Deferred.h"
#include "Tag.h"

#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// One card test: what was asked, how far it got and how it ended. A value
// record; copies share the requester's deferred result (and whether it has
// been settled), so whoever holds a copy follows the same test.
class Test
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString cardId READ cardId)
    Q_PROPERTY(QString error MEMBER error)
    Q_PROPERTY(int currCardIndex MEMBER currCardIndex)
    Q_PROPERTY(int numberOfCards MEMBER numberOfCards)
    Q_PROPERTY(int percent READ percent)
    Q_PROPERTY(bool result MEMBER result)
    Q_PROPERTY(bool inProgress READ inProgress)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isCancelled READ isCancelled)

public:
    Test();

    static Test create(const QString &name, int numberOfCards, const QString &id = QString());

    QString cardId() const;
    int percent() const;
    bool isFinished() const { return finished || currCardIndex >= numberOfCards; }
    bool isCancelled() const { return cancelled; }
    bool inProgress() const { return !isFinished() && !isCancelled(); }

    void setPass();
    void setFail(const QString &text, const Tag::Ptr &card = Tag::Ptr());
    void incrCardIndex();
    Q_INVOKABLE void cancel() { cancelled = true; }

    // Whether the requester's deferred result is still unsettled.
    bool isPending() const { return !*m_settled; }
    // Notifies the requester with a copy of this record.
    void notify() const { deferred.notify(*this); }
    // Settles the requester's result with a copy of this record; once only.
    void settle() const;

    QString id;
    QString name;
    QString error;
    int currCardIndex = 0;
    int numberOfCards = 0;
    bool result = false;
    Tag::Ptr tag;
    Deferred<Test> deferred;
    bool cancelled = false;
    bool finished = false;

private:
    QSharedPointer<bool> m_settled;
};

Q_DECLARE_METATYPE(Test)
