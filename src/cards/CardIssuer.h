#pragma once

#include "Deferred.h"
#include "Tag.h"
#include "Card.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace manager {

class RFID;
class Dispenser;

// Sequences every card move of the card machine: the dispenser moves cards
// between the cartridge, the RF position, the mouth and the storage box; the
// RFID reader finds, reads and writes the card on the RF position. Each
// operation returns a deferred result that settles exactly once.
//
// The readiness state follows the two services' status only; operations in
// progress do not change it.
class CardIssuer : public QObject
{
    Q_OBJECT

public:
    enum State {
        Init = 0,
        Busy = 1,
        Ready = 2,
        Error = 3,
    };

    struct Result
    {
        Tag::Ptr tag;
        QString error;
    };

    CardIssuer(RFID *rfid, Dispenser *dispenser, QObject *parent = nullptr);

    static QString stateToStr(int state);

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    Tag::Ptr currCard() const { return m_currCard; }
    int failCount() const { return m_failCount; }
    RFID *rfid() const { return m_rfid; }
    Dispenser *dispenser() const { return m_dispenser; }
    // An inserted card is being read, to be signalled by cardInserted.
    bool readingInserted() const { return m_insertedReads > 0; }

    void setCurrCard(Tag::Ptr card);

    // Failed issues since the last reset; at most 4, which blocks preparing.
    void incrFailCount();
    void resetFailCount();

    // Cards on the RF position.
    Deferred<Result> prepareCard();
    Deferred<Result> issueCard(Card::Ptr card);
    Deferred<Result> returnCard(Card::Ptr card);
    Deferred<Result> readCard();
    Deferred<Result> readCardUid();
    Deferred<Result> moveCardOnRfid();
    Deferred<Result> createCard(Card::Ptr card);
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> dispose(bool counted);

    // Cards in the mouth; every int is a time-out in seconds.
    Deferred<Result> eject();
    Deferred<Result> retract();
    Deferred<Result> presentCard(int sec);
    Deferred<Result> waitRemoved(int sec);
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int sec);
    Deferred<Result> waitCardInRfid(int sec);
    Deferred<Result> waitInserted(int sec);
    Deferred<Result> collectCard();

    // Diagnostic sequences, one card each.
    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

    // How long testAcceptDispose waits for a card to be inserted (60 s).
    void setTestAcceptTimeout(int sec) { m_testAcceptTimeoutSec = sec; }

    // Card work of a lane that must end before a diagnostic sequence (or the
    // acceptance it starts with) moves a card: a card being handed back to
    // its driver, a card being prepared (held by prepareCard itself). Held
    // until the deferred settles; the sequences asked for meanwhile start then.
    void hold(const Deferred<> &work);
    bool isHeld() const { return m_held > 0; }
    // Resolved once no lane work is held (at once when none is).
    Deferred<> whenFree();

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    void cardPrepared(Tag::Ptr card);
    void cardDisposed(Tag::Ptr card);
    void cardEjected(Tag::Ptr card);
    void cardRemoved(Tag::Ptr card);

private:
    void connectSignals();
    void checkState();
    void setState(State state, const QString &reason);
    void onCardFound(Tag::Ptr card);
    void onCardRemoved();
    void onCardDisposed();
    void onCardInserted();

    void reject(const Deferred<Result> &result, const QString &text);
    void resolve(const Deferred<Result> &result, Tag::Ptr card);
    void disableFailed(const QString &error);
    // readCardUid's search: RF on, the card found, RF off.
    void searchCardUid(const Deferred<Result> &result);
    // The operation once no lane work is held.
    Deferred<Result> afterHold(const std::function<Deferred<Result>()> &operation);
    void release();

    RFID *m_rfid;
    Dispenser *m_dispenser;
    State m_state = Init;
    QString m_reason;
    Tag::Ptr m_currCard;
    int m_failCount = 0;
    int m_insertedReads = 0;
    int m_testAcceptTimeoutSec = 60;
    int m_held = 0;
    QList<std::function<void()>> m_afterHold;
};

} // namespace manager
