#pragma once

#include "CardIssuer.h"
#include "Deferred.h"
#include "Engine.h"
#include "Session.h"
#include "Tag.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

class VEXAv1Card;

namespace Backend {
class LocalServer;
}

// The engine of an entry lane: keeps a blank card prepared on the RF position
// while the lane is idle, opens a passage when a truck arrives, joins the
// camera readings with the prepared card, reports the passage to the weighing
// server and the service bus, waits for the driver's button and a free zone,
// writes and issues the card, presents it until the driver takes it, opens the
// barrier and closes the passage with an issuance transaction once the barrier
// has closed behind the truck.
//
// Work that outlives its moment is bound to the passage that started it: a
// device or back-end answer only acts while the session still carries the uuid
// it was started under and is in the state that waits for it.
class IssueEngine : public Engine
{
    Q_OBJECT

public:
    static constexpr int PrepareRetryMsec = 1000;

    explicit IssueEngine(EngineHost *host, QObject *parent = nullptr);
    ~IssueEngine() override;

    Backend::LocalServer *localServer() const { return m_localServer; }
    bool preparationInProgress() const { return m_preparationInProgress; }

    // Passage reports: the weighing server's record, then the service bus's
    // front-camera record. Their outcome is logged and never changes the session.
    void sendCollectedData();
    void sendDataToLocalServer();

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simLoopFree() override;
    void simButtonPressed() override;

private slots:
    void onVehiclePresent();
    void onVehicleLeft();
    void onButtonPressed();
    void onCardDisposed(Tag::Ptr card);
    void onCardCollected(Tag::Ptr card);
    void onBarrierClosed();

protected:
    void onStateChanged(Session::State prev, Session::State curr) override;
    // The card has left the machine (or is being handed out): a stop must
    // not drop the passage without a record.
    bool cardCommitted(Session::State state) const override;
    void releaseLane(Session::State state, bool entered) override;

private:
    void prepareCard();
    void prepareCardAttempt(Deferred<> d);
    void scheduleNextAttempt(Deferred<> d);
    void collectData();
    void requestEntry();
    QSharedPointer<VEXAv1Card> createCard() const;
    void issueCard();
    void presentCard();

    // Keeps track of the card operation under way; returns it.
    Deferred<manager::CardIssuer::Result> followCardOperation(const Deferred<manager::CardIssuer::Result> &operation);
    void ignoreInCurrentState();
    void fail(const QString &error);

    Deferred<> m_preparation;
    bool m_preparationInProgress = false;
    quint64 m_preparationSerial = 0;
    Backend::LocalServer *m_localServer;
    // Settles when the card operation last started (issue, presentation) settles.
    Deferred<> m_cardOperation;

    // A failed preparation waits here for its next attempt, which runs only
    // while the engine runs; a stop leaves the attempt to the next start.
    QTimer m_prepareRetry;
    bool m_prepareAttemptDue = false;
};
