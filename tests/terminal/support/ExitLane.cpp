/*
 * Drives a collect engine through a driver's visit on a lane fixture. start() has to succeed
 * before the steps are used, since it brings up the lane and then attaches and starts the engine.
 * The waiting steps run the event loop through the fixture, so simulators and engine make progress
 * in this same thread while a test waits.
 */
#include "ExitLane.h"

#include <QJsonArray>
#include <QtTest>

const QString ExitLane::CardUid = QStringLiteral("04AABBCCDD0001");
const QString ExitLane::SecondUid = QStringLiteral("04AABBCCDD0002");

ExitLane::ExitLane(const LaneFixture::Options &options)
    : lane(LaneFixture::Exit, options)
    , engine(std::make_unique<CollectEngine>(&lane.host))
{
}

bool ExitLane::start()
{
    if (!lane.start())
        return false;
    // Attached before the engine starts, so its first sessionStarted already reaches the host.
    lane.attach(*engine);
    engine->start();
    // Idle alone is not enough: a card inserted before the machine accepts cards would come too
    // early.
    if (!lane.waitState(Session::Idle) || !LaneFixture::waitFor([this] { return machine().acceptEnabled(); }, Timeout)) {
        qWarning("exit lane: engine not idle with card acceptance on");
        return false;
    }
    return true;
}

bool ExitLane::insertCard(const QString &uid, int usageCounter)
{
    // The card carries customs id 1234; with usageCounter 1 its entry record holds 0, one less.
    return lane.insertCard(LaneFixture::issuedCardDocument(uid, 1234, usageCounter));
}

bool ExitLane::insertBlankCard()
{
    // The document has no template and no data, unlike an issued card.
    return lane.insertCard(QJsonObject{{"uid", "04BADBADBAD001"}, {"type", 4}});
}

bool ExitLane::waitCardInSession(const QString &uid)
{
    return LaneFixture::waitFor([this, uid] { return session()->cardId() == uid; }, Timeout);
}

Backend::Transaction::Ptr ExitLane::transaction(int index)
{
    // Index 0 needs one transaction, index 2 needs three; a time-out gives a null pointer.
    if (!lane.waitTransactions(index + 1))
        return Backend::Transaction::Ptr();
    return lane.transactions().value(index);
}

bool ExitLane::waitPlace(CardMachineSimulator::Place place, int msec)
{
    return LaneFixture::waitFor([this, place] { return lane.machine->cardPlace() == place; }, msec);
}

QJsonArray ExitLane::cardLog() const
{
    // A card without a usage log gives an empty array.
    return lane.machine->card().data().value(QStringLiteral("usageLog")).toArray();
}

QStringList ExitLane::engineLines(const LogCapture &log) const
{
    static const QString prefix = QStringLiteral("[CollectEngine] ");
    QStringList out;
    for (const QString &text : log.texts()) {
        if (text.startsWith(prefix))
            out << text.mid(prefix.size());
    }
    return out;
}

sim::ServiceBusSimulator::Decision ExitLane::decision(const QString &code, bool cardReturn, const QString &descr)
{
    sim::ServiceBusSimulator::Decision d;
    d.code = code;
    // An empty description counts as none given.
    d.descr = !descr.isEmpty() ? descr
              : code == QLatin1String("OPEN") ? QStringLiteral("Passage granted")
                                              : QStringLiteral("Held by customs");
    d.cardReturn = cardReturn;
    return d;
}

LaneFixture::Options ExitLane::withSettings(const QMap<QString, QVariant> &settings)
{
    LaneFixture::Options options;
    options.settings = settings;
    return options;
}

bool ExitLane::truckWithCard(const QString &uid)
{
    lane.loopOn();
    // The card goes in only after WaitUser is reached; a failed step skips the rest.
    return lane.waitState(Session::WaitUser) && insertCard(uid) && waitCardInSession(uid);
}
