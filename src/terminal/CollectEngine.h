#pragma once

#include "Card.h"
#include "CardIssuer.h"
#include "Deferred.h"
#include "Engine.h"
#include "Session.h"
#include "Tag.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// Drives the passage of an exit lane: the driver's card is taken in, the next
// zone checked, the back cameras' readings and a permission request sent to
// the service bus, then the card is written and handed back or kept in the
// storage box, the barrier opens, and the closed barrier ends the passage with
// a scan transaction. A failed passage hands the card back before it is closed.
//
// Work that outlives its moment is tied to the passage it was started for: a
// capture, a bus answer or a card operation counts only while the session
// still carries the uuid it was started under and is in the state that asked.
class CollectEngine : public Engine
{
    Q_OBJECT

public:
    // Delay before a failed passage's card is handed back.
    static constexpr int ReturnCardDelayMsec = 1000;
    // How long a card dropped into the box is followed for the machine's
    // report of it, which the box count follows.
    static constexpr int DisposalReportMsec = 2000;
    // A failed enabling of card acceptance is tried again after this delay,
    // twice as long after each failure, up to the longest.
    static constexpr int AcceptRetryMsec = 1000;
    static constexpr int AcceptRetryMaxMsec = 30000;
    // Error details of the record of a card that no passage accounts for,
    // dropped into the box after its driver left it in the mouth.
    static const QString LeftCardError;
    // The same, for a card whose uid could not be read (a damaged card).
    static const QString UnreadLeftCardError;
    // A card on the reader whose uid read fails is read again, this many
    // times in all, this long apart, before it moves.
    static constexpr int UidReadAttempts = 3;
    static constexpr int UidReadRetryMsec = 500;

    explicit CollectEngine(EngineHost *host, QObject *parent = nullptr);
    ~CollectEngine() override;

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simLoopFree() override;
    void simButtonPressed() override;

private slots:
    void onVehiclePresent();
    void onVehicleLeft();
    void onCardInserted(Tag::Ptr card);
    void onBarrierClosed();

protected:
    void onStateChanged(Session::State prev, Session::State curr) override;
    Backend::Transaction::Type successType() const override { return Backend::Transaction::Scan; }
    // From CardProcess on, the card has been written, kept or handed back.
    bool cardCommitted(Session::State state) const override;
    // The driver's card still in the machine goes back to him.
    void releaseLane(Session::State state, bool entered) override;

private:
    // Turns card acceptance on for the passage now in the session, and keeps
    // trying while that passage may still take a card (acceptWanted). A new
    // call replaces the attempts of an earlier one.
    void enableAccept();
    // One attempt; a failure schedules the next while acceptance is wanted.
    void requestAccept();
    // Before a card was taken in: Idle, DataCollect, WaitUser of that passage in this run.
    bool acceptWanted(const Ticket &passage) const;
    void disableAccept();
    void collectData();
    void requestPermission();
    bool shouldReturnCard();
    void processCard();
    void presentCard();
    Deferred<> returnCard();

    // Follows a card operation started in that state of the current passage:
    // on success the line with the card's uid and the next state, on failure
    // the passage fails with the card issuer's text. A result that comes after
    // the passage has moved on is only logged.
    void followCardOperation(Deferred<manager::CardIssuer::Result> operation, Session::State in,
                             const char *successLine, Session::State next);
    void failPassage(const QString &error);

    // Service bus exchange: the back cameras' record, then the permission request.
    Deferred<> sendCollectedData();
    void requestEsbPermission();

    // Presents the card lying in the machine, which no passage's record
    // accounts for, for the collect time-out; a card the driver leaves is
    // recorded and dropped into the storage box, so that the card path is
    // empty for the next truck. Always resolves.
    Deferred<> handBackCard();
    // Once the card machine is done with what it was doing (after), the card
    // still on the reader goes back to its driver, or into the box when he
    // was shown it already. Always resolves.
    Deferred<> releaseCard(const Deferred<> &after, bool shown);
    // At an Idle entry: a card lying on the reader that no insertion or
    // hand-back accounts for goes back to its driver (handBackUnowned); one
    // lying in the mouth (a hand-back cut by the last run's end) is waited
    // for as a hand-back (handBackFromMouth).
    void collectCardFound();
    // A card found in the mouth: its driver may take it for the collect
    // time-out; left, it comes back onto the reader, has its uid read and
    // goes into the box with a record of its own. Always resolves.
    Deferred<> handBackFromMouth();
    // At a stop before a passage took a card in: a card on the reader, or
    // one being inserted (once its reading is over), goes back to its driver.
    void releaseInserted();
    // Once after settles, a card still on the reader has its uid read and
    // logged after the line given, and goes back to its driver; left in the
    // mouth, it goes into the box with a record of its own. Always resolves.
    Deferred<> handBackUnowned(const Deferred<> &after, const char *line);
    // Records a card that no passage accounts for, left by its driver: by its
    // uid, or as a card whose uid could not be read.
    using CardRecord = std::function<void(const Tag::Ptr &)>;
    CardRecord leftCardRecord() const;
    void ignore() const;
    int collectTimeout() const;

    QTimer m_acceptRetry;
    int m_acceptRetryMsec = AcceptRetryMsec;
    // The passage the acceptance attempts are for.
    Ticket m_acceptPassage;
    // Settles when the card operation of the passage now under way settles.
    Deferred<> m_cardOperation;
};
