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
    static constexpr int BarrierRetryMsec = 1000;
    // The session's error of a passage closed because its lane was stopped.
    static const QString LaneStoppedError;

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
    void onStateChanged(Session::State prev, Session::State curr);

private:
    void enableAccept();
    void disableAccept();
    void collectData();
    void requestPermission();
    bool shouldReturnCard();
    void processCard();
    void presentCard();
    Deferred<> returnCard();
    void openBarrier();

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

    // Presents the card lying in the machine for the collect time-out; a card
    // the driver leaves is dropped into the storage box, so that the card path
    // is empty for the next truck. Always resolves.
    Deferred<> handBackCard();
    // At an Idle entry: a card lying on the reader that no insertion or
    // hand-back accounts for goes into the storage box, so that the card path
    // is empty for the next truck.
    void collectCardFound();
    // Closes a passage dropped by a stop after its card was taken in hand.
    void closeStoppedPassage();
    // Closes the failed passage with its error report.
    void closeFailed();
    void ignore() const;
    int collectTimeout() const;
    // True while the session is still the passage of that uuid in that state.
    bool stillIn(const QString &uuid, Session::State state) const;

    QTimer m_barrierRetry;
    // Card work in hand (a hand-back, armed or running, or a collection of a
    // card found): shared with that work, which may outlive the engine.
    std::shared_ptr<int> m_cardInHand = std::make_shared<int>(0);
    // The failed passage whose card is being handed back before its close.
    QString m_unclosedUuid;
};
