// Whole passages on the simulated lane, as the driver sees them: the screens
// the window shows, in order, with their message, while a truck comes in,
// the driver gets (entry lane) or hands back (exit lane) a card and drives
// through the barrier.

#include "LaneFixture.h"
#include "ScreenLane.h"

#include <QtTest>

#include <memory>

namespace {

// What the window shows (screen and message), each time it settles after a
// change of the screen model; the same sight twice in a row is kept once.
class Sights : public QObject
{
public:
    explicit Sights(ScreenLane &lane)
        : m_lane(lane)
    {
        GUIManager *manager = lane.manager();
        for (auto signal : { &GUIManager::screenChanged, &GUIManager::messageChanged })
            connect(manager, signal, this, &Sights::sample, Qt::QueuedConnection);
        sample();
    }

    QStringList seen;

private:
    void sample()
    {
        QQuickItem *screen = m_lane.screenItem(m_lane.shownScreen());
        if (!screen || !ScreenLane::isShown(screen))
            return;
        const QString sight = m_lane.shownScreen() + "|" + m_lane.manager()->message();
        if (seen.isEmpty() || seen.last() != sight)
            seen << sight;
    }

    ScreenLane &m_lane;
};

} // namespace

class TestScreenPassage : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    std::unique_ptr<ScreenLane> lane;

    bool make(const QString &model)
    {
        ScreenLane::Options options;
        options.model = model;
        options.locale = QStringLiteral("en_US");
        lane = std::make_unique<ScreenLane>(env, options);
        return lane->start();
    }

    // The container block shows on the idle screen only at an exit lane.
    bool containerShown(const QString &screen) const
    {
        return ScreenLane::isShown(lane->findItem("containerBlock", lane->screenItem(screen)));
    }

private slots:
    void initTestCase() { QVERIFY(env.start()); }

    void cleanup()
    {
        if (lane) {
            const QStringList warnings = lane->shutDown();
            lane.reset();
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        }
    }

    void entryPassage()
    {
        QVERIFY(make(CardMachineSimulator::ModelIssue));
        QVERIFY(lane->waitShown("DispenseScreen"));
        QVERIFY(!containerShown("DispenseScreen"));
        // The card for the next truck is made ready on the reader first.
        QVERIFY(QTest::qWaitFor([this] { return lane->machine->cardPlace() == CardMachineSimulator::Place::RfPosition; },
                                ScreenLane::Timeout));

        Sights sights(*lane);
        lane->setLoop(true);
        QVERIFY(lane->waitSession(Session::WaitUser));
        lane->pressButton();
        QVERIFY(lane->takeCard());
        QVERIFY(lane->waitSession(Session::Exit));
        QVERIFY(lane->driveThroughBarrier());
        QVERIFY(lane->waitSession(Session::Idle));
        QVERIFY(lane->waitShown("DispenseScreen"));
        const QStringList expected{ "DispenseScreen|", "Busy|Please wait", "Success|Please collect your card",
                                    "Success|Thank you", "DispenseScreen|" };
        QTRY_VERIFY2_WITH_TIMEOUT(sights.seen == expected, qPrintable(sights.seen.join(", ")), ScreenLane::Timeout);
    }

    void exitPassage()
    {
        QVERIFY(make(CardMachineSimulator::ModelCollect));
        QVERIFY(lane->waitShown("CollectScreen"));
        QVERIFY(containerShown("CollectScreen"));
        QVERIFY(QTest::qWaitFor([this] { return lane->machine->acceptEnabled(); }, ScreenLane::Timeout));

        Sights sights(*lane);
        lane->setLoop(true);
        QVERIFY(lane->waitSession(Session::WaitUser));
        const QString customsId = lane->terminal()->customsId();
        QVERIFY(lane->insertCard(LaneFixture::issuedCardDocument("04A1B2C3D4E5F6", customsId.toInt())));
        QVERIFY(lane->waitSession(Session::Exit));
        QVERIFY(lane->driveThroughBarrier());
        QVERIFY(lane->waitSession(Session::Idle));
        QVERIFY(lane->waitShown("CollectScreen"));
        const QStringList expected{ "CollectScreen|", "Busy|Please wait", "Success|Thank you", "CollectScreen|" };
        QTRY_VERIFY2_WITH_TIMEOUT(sights.seen == expected, qPrintable(sights.seen.join(", ")), ScreenLane::Timeout);
    }
};

VT_SCREEN_TEST_MAIN(TestScreenPassage)

#include "tst_screens_passage.moc"
