// The simulated lane's truck on its loops, as the terminal reads them. The
// lane runs with its own objects; the test plays its terminal: its status
// documents on the lane's broker, the open command and the reads over the
// barrier controller's link, the lane's loop from the GPIO file.

#include "Lane.h"
#include "LaneOptions.h"
#include "LanePeers.h"
#include "MosquittoLink.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QModbusTcpClient>
#include <QSettings>
#include <QtTest>

#include <utility>

namespace {

constexpr int Timeout = 30000;

// What one read of the controller shows: the boom and loop B.
struct ControllerRead
{
    bool ok = false;
    BarrierSimulator::Boom boom = BarrierSimulator::Closed;
    bool loopB = false;
};

} // namespace

class TestTruckLoops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void offTheLanesLoopAsItDrivesOntoLoopB();

private:
    // The lane's loop as the GPIO file has it now; -1 when unreadable.
    int lanesLoop() const;

    TlsFixture tls;
    TempFolder folder;
};

void TestTruckLoops::initTestCase()
{
    QVERIFY2(tls.create(), qPrintable(tls.lastError()));
    folder.makeDir("certs");
    for (const char *name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"})
        QVERIFY(QFile::copy(tls.dir() + "/" + name, folder.filePath(QStringLiteral("certs/") + name)));
    folder.writeFile("ids/customsId", "12\n");
    // The terminal's process: a stand-in that stays until it is ended.
    folder.writeFile("terminal", "#!/bin/sh\nexec sleep 600\n");
    QFile(folder.filePath("terminal")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

int TestTruckLoops::lanesLoop() const
{
    const QByteArray pins = folder.readFile("gpio");
    return pins.size() >= 2 && (pins.at(1) == '0' || pins.at(1) == '1') ? pins.at(1) - '0' : -1;
}

// A truck leaves the lane's loop, which lies before the boom, as it drives
// onto loop B. Kept on it until the boom closes behind it, it stands on the
// lane's loop in every read of loop B and of the closing: a terminal reading
// the boom closed with it there opens again for a truck that has crossed.
// Every read of the controller from the crossing until the boom is closed
// again finds the lane's loop already free. A read is served and its reply
// taken on the lane's own thread, after the lane's tick that made the
// crossing, so the order holds however slow the machine; a passage whose
// crossing no read fell on (the process held up for its whole length) is
// followed by the next truck.
void TestTruckLoops::offTheLanesLoopAsItDrivesOntoLoopB()
{
    constexpr int Trucks = 3;
    LaneOptions options;
    options.runDir = folder.path();
    options.terminal = folder.filePath("terminal");
    options.exitLane = true;
    options.trucks = Trucks;
    options.seed = 1;
    options.txWaitMs = 0;
    Lane lane(options);
    QSignalSpy finished(&lane, &Lane::finished);
    QVERIFY(lane.start());

    const QSettings conf(folder.filePath("gui.conf"), QSettings::IniFormat);
    const quint16 brokerPort = quint16(conf.value("mqtt/port").toUInt());
    const QStringList controllerAt = conf.value("barrier/url").toString().split(':');
    QCOMPARE(controllerAt.size(), 2);

    sim::MosquittoLink terminal(QStringLiteral("stand-in-terminal"));
    QVERIFY2(terminal.open(QStringLiteral("127.0.0.1"), brokerPort, {}), qPrintable(terminal.lastError()));
    // Ready, with a passage open for the truck on the lane or none.
    auto report = [&](bool passageOpen) {
        const QJsonObject status{{"service", true}, {"state", "Ready"}, {"occupied", passageOpen}};
        return terminal.publish(LanePeers::TerminalBase + "/status", QJsonDocument(status).toJson(), 1, true);
    };

    QModbusTcpClient controller;
    controller.setConnectionParameter(QModbusDevice::NetworkAddressParameter, controllerAt.at(0));
    controller.setConnectionParameter(QModbusDevice::NetworkPortParameter, controllerAt.at(1).toInt());
    controller.setTimeout(5000);
    controller.setNumberOfRetries(0);
    QVERIFY(controller.connectDevice());
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QModbusDevice::ConnectedState, Timeout);
    // Waits for a reply to come; true when it brought no error.
    auto answered = [](QModbusReply *reply) {
        if (reply && !reply->isFinished())
            QSignalSpy(reply, &QModbusReply::finished).wait(Timeout);
        return reply && reply->isFinished() && reply->error() == QModbusDevice::NoError;
    };
    // The status word (registers 1-2) and the loops (5-6) in one read.
    auto read = [&] {
        ControllerRead seen;
        QModbusReply *reply = controller.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 1, 6), 1);
        if (answered(reply)) {
            const QModbusDataUnit unit = reply->result();
            const quint32 word = quint32(unit.value(0)) << 16 | unit.value(1);
            using B = BarrierSimulator;
            for (const auto &[bit, boom] : {std::pair{B::OpeningBit, B::Opening}, std::pair{B::OpenBit, B::Open},
                                            std::pair{B::ClosingBit, B::Closing}}) {
                if (word & (1u << bit))
                    seen.boom = boom;
            }
            seen.loopB = unit.value(5) & B::LoopOccupied;
            seen.ok = true;
        }
        if (reply)
            reply->deleteLater();
        return seen;
    };

    bool crossingRead = false;
    for (int truck = 1; truck <= Trucks && !crossingRead; ++truck) {
        // The passage before (if any) over, the next truck on the lane's loop.
        QVERIFY(report(false));
        QVERIFY2(QTest::qWaitFor([&] { return lanesLoop() == 1; }, Timeout), "no truck came onto the lane's loop");
        QVERIFY(report(true));
        QModbusReply *open =
            controller.sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QVector<quint16>{1}), 1);
        QVERIFY2(answered(open), "the controller did not take the open");
        open->deleteLater();

        // Read after read (each one after the last one's reply) until the
        // boom is closed again: read moving since the open, or read closed
        // with the truck off the lane's loop (the whole crossing and closing
        // fell between two reads).
        bool moved = false;
        const QDeadlineTimer deadline(Timeout);
        for (;;) {
            const ControllerRead seen = read();
            const int loop = lanesLoop();
            QVERIFY2(seen.ok, "the controller did not answer a read");
            QVERIFY2(!deadline.hasExpired(), "the boom did not open and close again for the truck");
            const bool closedAgain = seen.boom == BarrierSimulator::Closed && (moved || loop == 0);
            if (seen.loopB || seen.boom == BarrierSimulator::Closing || closedAgain) {
                QVERIFY2(loop == 0, qPrintable(QStringLiteral("truck %1: the lane's loop reads %2 with loop B %3 and the boom %4")
                                                   .arg(truck)
                                                   .arg(loop)
                                                   .arg(seen.loopB ? "occupied" : "free")
                                                   .arg(QMetaEnum::fromType<BarrierSimulator::Boom>().valueToKey(seen.boom))));
            }
            crossingRead = crossingRead || seen.loopB;
            moved = moved || seen.boom != BarrierSimulator::Closed;
            if (closedAgain)
                break;
        }
    }
    QVERIFY2(crossingRead, "no read fell on a truck's crossing of loop B");

    controller.disconnectDevice();
    terminal.close();
    lane.requestStop(QStringLiteral("test over"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(lanesLoop(), 0);
}

QTEST_GUILESS_MAIN(TestTruckLoops)
#include "tst_truckloops.moc"
