#include "Diagnostics.h"
#include "tst_diagnostics/DiagnosticsFakeHost.h"

#include "../cards/CardIssuerFixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

// Card tests on a simulated card machine: the modes, progress, cancel,
// failures and refusals, and the pause and resume of the lane around them.
class tst_CardTests : public QObject
{
    Q_OBJECT

private:
    BrokerFixture m_broker;

    struct Bench
    {
        explicit Bench(const BrokerFixture &broker) : lane(broker)
        {
            host.issuer = lane.issuer.get();
            host.rfidProxy = lane.rfid.get();
            diagnostics = std::make_unique<Diagnostics>(host);
            QObject::connect(diagnostics.get(), &Diagnostics::testFinished, diagnostics.get(),
                             [this](const Test &) { resumesAtEnd << host.resumes; });
        }
        // Waits, playing the technician who inserts a card whenever the
        // machine accepts one and has none, until the condition holds.
        bool feedUntil(const std::function<bool()> &condition, int msec = 40000)
        {
            return QTest::qWaitFor(
                [&] {
                    const Place place = lane.sim->cardPlace();
                    if (lane.sim->acceptEnabled() && place != Place::Mouth && place != Place::RfPosition)
                        lane.sim->driverInsertsCard(QJsonObject());
                    return condition();
                },
                msec);
        }
        int requests(const QString &method) const { return lane.sim->requests(Service::Dispenser, method).size(); }

        IssuerLane lane;
        DiagnosticsFakeHost host;
        std::unique_ptr<Diagnostics> diagnostics;
        QList<int> resumesAtEnd;
    };

    static QList<int> percents(const QSignalSpy &spy)
    {
        QList<int> out;
        for (const auto &args : spy)
            out << args.at(0).value<Test>().percent();
        return out;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Test>();
        QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
    }

    void modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("cards");
        QTest::addColumn<QList<int>>("progress");
        QTest::newRow("dispense") << "dispense" << 2 << QList<int>{50, 100};
        QTest::newRow("acceptEject") << "acceptEject" << 2 << QList<int>{50, 100};
        QTest::newRow("acceptDispose") << "acceptDispose" << 3 << QList<int>{33, 66, 100};
        QTest::newRow("acceptDiscard") << "acceptDiscard" << 2 << QList<int>{50, 100};
    }

    // Each mode moves exactly the cards asked for, reports each one to the
    // signals and the requester, passes, and resumes the lane 1000 ms later.
    void modes()
    {
        QFETCH(QString, mode);
        QFETCH(int, cards);
        QFETCH(QList<int>, progress);

        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        if (mode == "acceptEject") {
            QVERIFY(bench.lane.prepared());
            QVERIFY(settled(bench.lane.issuer->eject())->resolved);
            QVERIFY(bench.lane.sensors(false, true));
        }
        bench.lane.sim->clearRequests();
        QSignalSpy started(bench.diagnostics.get(), &Diagnostics::testStarted);
        QSignalSpy progressed(bench.diagnostics.get(), &Diagnostics::testProgress);
        QSignalSpy finished(bench.diagnostics.get(), &Diagnostics::testFinished);
        QList<int> notified;
        bool resolved = false;
        Test outcome;
        bench.diagnostics->performTest(mode, cards, "call-7")
            .progress([&](Test t) { notified << t.percent(); })
            .done([&](Test t) {
                resolved = true;
                outcome = t;
            });
        QCOMPARE(bench.host.pauses, 1);
        QCOMPARE(started.count(), 1);

        QVERIFY(bench.feedUntil([&] { return finished.count() == 1; }));
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        QVERIFY(resolved);
        QVERIFY2(outcome.result, qPrintable(outcome.error));
        QCOMPARE(outcome.id, QString("call-7"));
        QCOMPARE(outcome.currCardIndex, cards);
        QCOMPARE(outcome.percent(), 100);
        if (mode == "dispense")
            QCOMPARE(outcome.cardId(), bench.lane.sim->card().uid());
        QCOMPARE(percents(progressed), progress);
        QCOMPARE(notified, progress);
        QCOMPARE(bench.diagnostics->testPercent(), QString("100"));

        if (mode == "dispense")
            QCOMPARE(bench.requests("/issue"), cards);
        else if (mode == "acceptEject")
            QCOMPARE(bench.requests("/eject"), cards);
        else
            QCOMPARE(bench.requests("/dispose"), cards);

        QCOMPARE(bench.resumesAtEnd, QList<int>{0});
        QTRY_COMPARE_WITH_TIMEOUT(bench.host.resumes, 1, 5000);
        QVERIFY2(sinceEnd.elapsed() >= 900, qPrintable(QString::number(sinceEnd.elapsed())));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("cards");
        QTest::addColumn<int>("session");
        QTest::addColumn<QString>("error");
        QTest::newRow("passage") << "dispense" << 1 << int(Session::WaitUser) << "A session is in progress";
        QTest::newRow("unknown mode") << "eject" << 1 << int(Session::Idle) << "Unknown test mode";
        QTest::newRow("letter case") << "Dispense" << 1 << int(Session::Stopped) << "Unknown test mode";
        QTest::newRow("no mode") << "" << 1 << int(Session::Idle) << "Unknown test mode";
        QTest::newRow("0 cards") << "dispense" << 0 << int(Session::Idle) << "Invalid number of cards";
        QTest::newRow("negative") << "acceptDispose" << -3 << int(Session::Idle) << "Invalid number of cards";
    }

    // A refused request is answered at once and leaves the lane and the
    // machine as they were: no pause, no start, no card moved.
    void refusals()
    {
        QFETCH(QString, mode);
        QFETCH(int, cards);
        QFETCH(int, session);
        QFETCH(QString, error);

        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        bench.host.state = Session::State(session);
        bench.lane.sim->clearRequests();
        QSignalSpy started(bench.diagnostics.get(), &Diagnostics::testStarted);
        QSignalSpy finished(bench.diagnostics.get(), &Diagnostics::testFinished);

        // The check a remote request makes before it pauses the lane or
        // changes the screen tells the refusal and does nothing else.
        QCOMPARE(bench.diagnostics->testRefusal(mode, cards), error);
        QCOMPARE(finished.count() + started.count() + bench.host.pauses, 0);
        QCOMPARE(bench.host.state, Session::State(session));

        auto out = watch(bench.diagnostics->performTest(mode, cards, "9"));
        QVERIFY(out->resolved);
        QCOMPARE(out->value.result, false);
        QCOMPARE(out->value.error, error);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(started.count(), 0);
        QCOMPARE(bench.host.pauses, 0);
        QVERIFY(!bench.diagnostics->currentTest().inProgress());
        // Nothing reaches the machine, and no resume follows later.
        QVERIFY(!QTest::qWaitFor([&] { return bench.host.resumes > 0 || bench.requests("/issue") > 0; }, 1500));
        QCOMPARE(bench.diagnostics->testRefusal("dispense", 1), bench.host.state == Session::WaitUser
                                                                       ? QString("A session is in progress")
                                                                       : QString());
    }

    // A second request while a test runs is refused; the running test goes on
    // and ends as asked. Cancel ends a test at its next decision; with nothing
    // running it answers false.
    void secondRequestAndCancel()
    {
        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        QVERIFY(!bench.diagnostics->cancelTest());

        QSignalSpy progressed(bench.diagnostics.get(), &Diagnostics::testProgress);
        auto first = watch(bench.diagnostics->performTest("acceptDispose", 5));
        auto second = watch(bench.diagnostics->performTest("dispense", 1, "x"));
        QVERIFY(second->resolved);
        QCOMPARE(second->value.error, QString("Another test is already in progress"));
        QCOMPARE(bench.host.pauses, 1);

        QVERIFY(bench.feedUntil([&] { return progressed.count() == 1; }));
        QVERIFY(bench.diagnostics->cancelTest());
        QVERIFY(bench.feedUntil([&] { return first->settled; }));
        QCOMPARE(first->value.result, false);
        QCOMPARE(first->value.error, QString("Cancelled"));
        QVERIFY(first->value.currCardIndex >= 1 && first->value.currCardIndex < 5);
        QTRY_COMPARE_WITH_TIMEOUT(bench.host.resumes, 1, 5000);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("issuer");
        QTest::addColumn<QString>("error");
        QTest::newRow("issue jammed") << "/issue" << true << "Issue failed : Card jammed";
        QTest::newRow("eject jammed") << "/eject" << true << "Failed to eject card : Card jammed";
        QTest::newRow("no card issuer") << "" << false << "No cardIssuer instance";
    }

    // A failing cycle ends the test with its error, once: a disposal report
    // that comes after the end only logs, and the lane resumes once.
    void failures()
    {
        QFETCH(QString, method);
        QFETCH(bool, issuer);
        QFETCH(QString, error);

        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        if (!issuer)
            bench.host.issuer = nullptr;
        if (!method.isEmpty())
            bench.lane.sim->refuseNext(Service::Dispenser, method, 3, "Card jammed");
        QSignalSpy finished(bench.diagnostics.get(), &Diagnostics::testFinished);
        auto out = watch(bench.diagnostics->performTest("dispense", 3));
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 20000);
        QCOMPARE(out->value.result, false);
        QCOMPARE(out->value.error, error);
        QCOMPARE(out->value.currCardIndex, 0);

        LogCapture log;
        emit bench.lane.issuer->cardDisposed(Tag::Ptr());
        QCOMPARE(log.count("[Diagnostics] WARN: Test defer has already been resolved"), issuer ? 1 : 0);
        QCOMPARE(finished.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(bench.host.resumes, 1, 5000);
        QVERIFY(!QTest::qWaitFor([&] { return bench.host.resumes > 1; }, 1500));
        QCOMPARE(finished.count(), 1);
    }

    // A test accepted right after another one ended keeps the lane paused
    // until its own end (the old test's resume is skipped), keeps its
    // disposal link and ends; the lane is then resumed once.
    void backToBack()
    {
        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        std::shared_ptr<Outcome<Test>> second;
        QObject::connect(bench.diagnostics.get(), &Diagnostics::testFinished, bench.diagnostics.get(),
                         [&](const Test &test) {
                             if (test.name == "acceptDispose")
                                 QTimer::singleShot(0, [&] { second = watch(bench.diagnostics->performTest("dispense", 2)); });
                         });
        auto first = watch(bench.diagnostics->performTest("acceptDispose", 1));
        QVERIFY(bench.feedUntil([&] { return second && second->settled; }));
        QVERIFY(first->value.result);
        QVERIFY2(second->value.result, qPrintable(second->value.error));
        QCOMPARE(second->value.currCardIndex, 2);
        QCOMPARE(bench.host.pauses, 2);
        QCOMPARE(bench.resumesAtEnd, (QList<int>{0, 0}));
        QTRY_COMPARE_WITH_TIMEOUT(bench.host.resumes, 1, 5000);
        QVERIFY(!QTest::qWaitFor([&] { return bench.host.resumes > 1; }, 1500));
    }

    // The machine reports the card in the bin before the cycle's success:
    // the next cycle's timer finds the count reached and moves no more cards.
    void disposalBeforeSuccess()
    {
        Bench bench(m_broker);
        QVERIFY(bench.lane.ready());
        // Only the early report reaches the issuer.
        QObject::disconnect(bench.lane.dispenser.get(), &Dispenser::cardDisposed, bench.lane.issuer.get(), nullptr);
        CardIssuer *issuer = bench.lane.issuer.get();
        QObject::connect(bench.lane.sim.get(), &CardMachineSimulator::requestReceived, issuer,
                         [issuer](const CardMachineSimulator::Request &request) {
                             if (request.method == "/dispose")
                                 emit issuer->cardDisposed(Tag::Ptr());
                         });
        bench.lane.sim->clearRequests();
        auto out = watch(bench.diagnostics->performTest("dispense", 1));
        QTRY_VERIFY_WITH_TIMEOUT(out->settled, 20000);
        QVERIFY2(out->value.result, qPrintable(out->value.error));
        QCOMPARE(out->value.currCardIndex, 1);
        QTRY_COMPARE_WITH_TIMEOUT(bench.host.resumes, 1, 5000);
        QCOMPARE(bench.requests("/issue"), 1);
    }
};

QTEST_MAIN(tst_CardTests)
#include "tst_cardtests.moc"
