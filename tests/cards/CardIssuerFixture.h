#pragma once

// Shared by the card issuer tests: a simulated card machine on a broker, the
// terminal's two proxies of it and a card issuer over them, with the issuer's
// log lines recorded.

#include "CardIssuer.h"
#include "CardMachineFixture.h"
#include "VEXAv1Card.h"

#include <QJsonDocument>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

#include <functional>
#include <memory>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;
using Service = CardMachineSimulator::Service;
using Place = CardMachineSimulator::Place;
using IssuerResult = CardIssuer::Result;

// The "[CardIssuer] " lines logged while it lives, with their level (the
// prefix removed), picked from what the shared LogCapture records.
class IssuerLog
{
public:
    QList<QPair<QtMsgType, QString>> lines() const
    {
        static const QString prefix = QStringLiteral("[CardIssuer] ");
        QList<QPair<QtMsgType, QString>> out;
        for (const LogCapture::Line &line : m_all.lines()) {
            if (line.text.startsWith(prefix))
                out.append(qMakePair(line.type, line.text.mid(prefix.size())));
        }
        return out;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &line : lines())
            out << line.second;
        return out;
    }
    // The lines of the operations, without those of the readiness evaluation
    // that status changes interleave with them.
    QStringList steps() const
    {
        QStringList out;
        for (const QString &text : texts()) {
            if (!text.startsWith(QLatin1String("checkState()")) && !text.startsWith(QLatin1String("State changed")))
                out << text;
        }
        return out;
    }
    bool has(QtMsgType type, const QString &text) const { return lines().contains(qMakePair(type, text)); }
    int count(const QString &text) const { return texts().count(text); }
    void clear() { m_all.clear(); }

private:
    LogCapture m_all;
};

// A lane with a card issuer. Dispenser commands time out after 2 s here.
class IssuerLane : public Lane
{
public:
    explicit IssuerLane(const BrokerFixture &broker) : Lane(broker)
    {
        dispenser->setCommandTimeout(2000);
        issuer = std::make_unique<CardIssuer>(rfid.get(), dispenser.get());
    }

    // The machine's status is in and the issuer has evaluated it.
    bool ready()
    {
        return Lane::ready() && QTest::qWaitFor([this] { return issuer->state() == CardIssuer::Ready; }, 10000);
    }

    // Waits for the machine's sensors as the dispenser proxy reports them.
    bool sensors(bool inRfid, bool inMouth)
    {
        return QTest::qWaitFor(
            [&] { return dispenser->cardInRfid() == inRfid && dispenser->cardInMouth() == inMouth; }, 10000);
    }

    // A card from the cartridge on the RF position, its uid read by the issuer.
    bool prepared()
    {
        auto out = watch(issuer->prepareCard());
        return QTest::qWaitFor([&] { return out->settled; }, 15000) && out->resolved && sensors(true, false)
               && QTest::qWaitFor([this] { return rfid->state() == RFID::Idle; }, 10000);
    }

    std::unique_ptr<CardIssuer> issuer;
};

template<class R>
std::shared_ptr<Outcome<R>> settled(const Deferred<R> &d, int msec = 15000)
{
    auto out = watch(d);
    (void)QTest::qWaitFor([&] { return out->settled; }, msec);
    return out;
}

// A card document as a driver brings it back to an exit lane.
inline QJsonObject issuedCardDocument(const QString &uid, int customsId)
{
    QJsonObject info{{"version", 0}, {"customsId", customsId}, {"status", "active"}};
    QJsonObject usage{{"timestamp", "2024-03-05T14:07:09"}, {"type", "entry"}, {"usageCounter", 1},
                      {"deviceId", "D1"}, {"locationId", "L1"}};
    QJsonObject data{{"info", info}, {"usageCounter", 1}, {"usageLog", QJsonArray{usage}}};
    return QJsonObject{{"uid", uid}, {"type", 4}, {"template", "VEXAv1"}, {"data", data}};
}

// The card the issue engine writes on a new card.
inline QSharedPointer<VEXAv1Card> newEntryCard(int customsId = 12)
{
    auto card = QSharedPointer<VEXAv1Card>::create();
    card->setCustomsId(customsId);
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), QStringLiteral("DEV-9"), QStringLiteral("LOC-3"));
    card->incrUsageCounter(1);
    return card;
}
