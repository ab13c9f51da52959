#pragma once

// An entry lane on the lane fixture with its issue engine, and the steps and
// records the issue engine tests share.

#include "IssueEngine.h"
#include "LaneFixture.h"
#include "NullReadings.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

using Place = CardMachineSimulator::Place;

// An entry lane with its issue engine (whose captures may add null readings).
struct EntryLane
{
    LaneFixture lane;
    std::unique_ptr<IssueEngine> owned;
    IssueEngine &engine;
    Session *s = lane.session.get();
    // The card the driver took in the last passage().
    SimCard taken;

    explicit EntryLane(const LaneFixture::Options &options = LaneFixture::Options(),
                       const QStringList &nullReadings = QStringList())
        : lane(LaneFixture::Entry, options)
        , owned(nullReadings.isEmpty() ? std::make_unique<IssueEngine>(&lane.host)
                                       : std::make_unique<NullReadings<IssueEngine>>(&lane.host, nullReadings))
        , engine(*owned)
    {
        lane.attach(engine);
    }

    bool start() { return lane.start() && startEngine(); }

    // Starts the engine and waits for the idle lane with a card prepared.
    bool startEngine()
    {
        const QString before = s->uuid();
        engine.start();
        return idleAgain(before);
    }

    // The Idle entry after the passage of that uuid has run (a new uuid) and a card is prepared.
    bool idleAgain(const QString &uuid)
    {
        return LaneFixture::waitFor([this, uuid] { return s->uuid() != uuid; }, LaneFixture::Timeout) && prepared();
    }

    bool prepared()
    {
        return LaneFixture::waitFor(
                [this] {
                    return s->state() == Session::Idle && !engine.preparationInProgress() && !s->cardId().isEmpty()
                           && lane.machine->cardPlace() == Place::RfPosition;
                },
                LaneFixture::Timeout);
    }

    // The truck arrives, the button is pressed once the data are in, the
    // driver takes the card and drives through: true once the issuance
    // transaction is handed over and the lane is idle again.
    bool passage()
    {
        const int sent = lane.transactions().size();
        lane.loopOn();
        if (!lane.waitState(Session::WaitUser))
            return false;
        const QString uuid = s->uuid();
        lane.pressButton();
        if (!lane.takeCard() || !lane.waitState(Session::Exit))
            return false;
        taken = lane.machine->card();
        return lane.leaveThroughBarrier() && lane.waitTransactions(sent + 1) && idleAgain(uuid);
    }
};

// Runs f once, synchronously, when the session enters the state.
inline void onEnter(Session *session, Session::State state, const std::function<void()> &f)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(session, &Session::stateChanged, session,
                                   [connection, state, f](Session::State, Session::State curr) {
                                       if (curr != state)
                                           return;
                                       QObject::disconnect(*connection);
                                       f();
                                   });
}

inline QList<QJsonObject> weighingBodies(const LaneFixture &lane)
{
    QList<QJsonObject> out;
    for (const auto &r : lane.weighing.requests())
        out << r.body;
    return out;
}

inline QList<QJsonObject> frontRecords(const LaneFixture &lane)
{
    QList<QJsonObject> out;
    for (const auto &r : lane.bus.requests(sim::ServiceBusSimulator::TruckAlprFront))
        out << r.body;
    return out;
}

// A camera whose push comes late, so that DataCollect lasts a while.
inline void delayPush(CameraSimulator &camera, const QString &plate, int msec)
{
    camera.setTriggerPushes({{QStringLiteral("/plate"), CameraSimulator::plateMessage(plate), msec}});
}

inline int openCommands(const LaneFixture &lane)
{
    return lane.barrierSim.commands().count(1);
}
