#pragma once

// An exit lane on the lane fixture with its collect engine attached and
// started, and the steps of a driver at such a lane.

#include "CollectEngine.h"
#include "LaneFixture.h"
#include "LogCapture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class ExitLane
{
public:
    static constexpr int Timeout = LaneFixture::Timeout;
    static const QString CardUid;
    // Another driver's card.
    static const QString SecondUid;

    explicit ExitLane(const LaneFixture::Options &options = LaneFixture::Options());

    // Starts the lane's peers and then the engine; true once the session is Idle
    // with card acceptance on.
    bool start();

    LaneFixture lane;
    std::unique_ptr<CollectEngine> engine;
    Session *session() const { return lane.session.get(); }
    CardMachineSimulator &machine() { return *lane.machine; }

    // The driver inserts an issued card with that usage counter; true once the
    // card machine took it.
    bool insertCard(const QString &uid = CardUid, int usageCounter = 1);
    // A card the reader cannot read as a card document (a blank one).
    bool insertBlankCard();
    // Waits for the engine to have taken the card in (the session carries it).
    bool waitCardInSession(const QString &uid = CardUid);

    // The n-th transaction handed over (from 0), once there are that many.
    Backend::Transaction::Ptr transaction(int index = 0);
    // Waits for the card machine's card to reach that place.
    bool waitPlace(CardMachineSimulator::Place place, int msec = Timeout);

    // The usage records written onto the simulated card since it was inserted.
    QJsonArray cardLog() const;

    // A service bus answer to a permission request; without a description,
    // "Passage granted" for "OPEN" and "Held by customs" for any other code.
    static sim::ServiceBusSimulator::Decision decision(const QString &code, bool cardReturn,
                                                       const QString &descr = QString());
    // Lane options with these settings laid over the fixture's.
    static LaneFixture::Options withSettings(const QMap<QString, QVariant> &settings);

    // A truck on the loop and its driver's card in the machine once the
    // readings are in; true once the engine has taken the card in.
    bool truckWithCard(const QString &uid = CardUid);

    // The engine's own log lines (their text after the class prefix).
    QStringList engineLines(const LogCapture &log) const;
};
