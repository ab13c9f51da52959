// The application object's wiring on a simulated lane, as remote operators
// meet it: the status document is published, retained, at each change the
// terminal and its parts tell (the broker connection, the terminal, the
// button, the loop, the barrier, the service bus, the back-office, the
// cameras, the storage box, the zone and the maintenance login), once per
// change; and a remote card test that fails on an in-service lane shows its
// failure and sounds it.

#include "BackOfficeSimulator.h"
#include "CameraManager.h"
#include "CameraSimulator.h"
#include "CardBO.h"
#include "Diagnostics.h"
#include "ESB.h"
#include "InspectorSimulator.h"
#include "MqttPeer.h"
#include "PeerTerminalSimulator.h"
#include "ScreenLane.h"
#include "SessionManager.h"
#include "StatusDocument.h"
#include "StorageBox.h"
#include "Zone.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Reads a value of a status document by a path of keys ("barrier/isOpen").
QJsonValue at(const QJsonObject &document, const QString &path)
{
    QJsonValue value = document;
    for (const QString &key : path.split('/'))
        value = value.toObject().value(key);
    return value;
}

} // namespace

class TestGUIManagerWiring : public QObject
{
    Q_OBJECT

private:
    LaneEnvironment env;
    std::unique_ptr<ScreenLane> lane;

    // Every signal the status publication hangs on, counted.
    struct Counted
    {
        QString name;
        std::unique_ptr<QSignalSpy> spy;
    };
    std::vector<Counted> counted;

    std::unique_ptr<MqttPeer> peer;
    QString statusTopic;
    QString markTopic;
    int marks = 0;
    int seenMessages = 0;
    int emittedAtLastMark = 0;

    ScreenLane *startLane()
    {
        lane.reset();
        lane = std::make_unique<ScreenLane>(env);
        return lane->start() ? lane.get() : nullptr;
    }

    template<class Sender, class Signal>
    void count(const QString &name, Sender *sender, Signal signal)
    {
        counted.push_back({ name, std::make_unique<QSignalSpy>(sender, signal) });
    }

    int emitted() const
    {
        int total = 0;
        for (const Counted &c : counted)
            total += c.spy->count();
        return total;
    }

    int emitted(const QString &name) const
    {
        for (const Counted &c : counted) {
            if (c.name == name)
                return c.spy->count();
        }
        return -1;
    }

    QString emissions() const
    {
        QStringList parts;
        for (const Counted &c : counted)
            parts << QStringLiteral("%1=%2").arg(c.name).arg(c.spy->count());
        return parts.join(", ");
    }

    // A mark published by the application's own client after whatever it
    // has published so far: the status documents received before it, since
    // the last mark, are those of the changes in between.
    QList<QJsonObject> documentsUpToMark()
    {
        ++marks;
        const QByteArray mark = QByteArray::number(marks);
        lane->manager()->mqtt()->publish(mark, markTopic);
        QList<QJsonObject> documents;
        const bool arrived = QTest::qWaitFor(
            [&] {
                const QList<MqttPeer::Message> all = peer->messages();
                for (int i = seenMessages; i < all.size(); ++i) {
                    if (all[i].topic == markTopic && all[i].payload == mark) {
                        for (int j = seenMessages; j < i; ++j) {
                            if (all[j].topic == statusTopic)
                                documents << QJsonDocument::fromJson(all[j].payload).object();
                        }
                        seenMessages = i + 1;
                        return true;
                    }
                }
                return false;
            },
            ScreenLane::Timeout);
        if (!arrived)
            ScreenLane::tell(QStringLiteral("mark %1 did not arrive").arg(marks));
        return documents;
    }

    // The counts at a mark about to be published: what is emitted from now
    // on is published after it.
    void countAtMark()
    {
        emittedAtLastMark = emitted();
        for (const Counted &c : counted)
            counts[c.name] = c.spy->count();
    }

    // A mark that counts nothing: what changed before it (a lane still
    // settling, a device that a loaded machine made late) is left out.
    void startSegment()
    {
        countAtMark();
        documentsUpToMark();
    }

    // The documents since the last mark: one per emission of the counted
    // signals, the named ones among them, the last one telling the change.
    // Where the connection was taken over, the broker may publish the will
    // of the one it dropped among them.
    enum Will { NoWill, WillMayCome };
    bool checkSegment(const QString &what, const QStringList &signalNames, const QString &path, const QJsonValue &value,
                      int extra = 0, Will will = NoWill)
    {
        const int expected = emitted() - emittedAtLastMark + extra;
        for (const QString &name : signalNames) {
            if (emitted(name) <= counts.value(name)) {
                ScreenLane::tell(QStringLiteral("%1: no %2 (%3)").arg(what, name, emissions()));
                return false;
            }
        }
        countAtMark();
        QList<QJsonObject> documents = documentsUpToMark();
        if (will == WillMayCome)
            documents.removeAll(QJsonDocument::fromJson(StatusDocument::Will).object());
        if (documents.size() != expected) {
            QStringList texts;
            for (const QJsonObject &document : documents)
                texts << QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
            ScreenLane::tell(QStringLiteral("%1: %2 status documents for %3 changes (%4)\n%5")
                                 .arg(what)
                                 .arg(documents.size())
                                 .arg(expected)
                                 .arg(emissions(), texts.join('\n')));
            return false;
        }
        if (!path.isEmpty() && (documents.isEmpty() || at(documents.last(), path) != value)) {
            const QJsonValue last = documents.isEmpty() ? QJsonValue() : at(documents.last(), path);
            ScreenLane::tell(QStringLiteral("%1: %2 is %3")
                                 .arg(what, path,
                                      documents.isEmpty()
                                          ? QStringLiteral("<none>")
                                          : QString::fromUtf8(QJsonDocument(QJsonArray{ last }).toJson(QJsonDocument::Compact))));
            return false;
        }
        return true;
    }
    QMap<QString, int> counts;

private slots:
    void initTestCase()
    {
        ScreenLane::installLogHandlers();
        QVERIFY(env.start());
    }

    void cleanup()
    {
        counted.clear();
        peer.reset();
        const QStringList warnings = lane ? lane->shutDown() : QStringList();
        lane.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void statusFollowsTheLane()
    {
        QVERIFY(startLane());
        Terminal *terminal = lane->terminal();
        GUIManager *manager = lane->manager();
        const QString base = lane->config().get("mqtt/base").toString();
        statusTopic = base + "/status";
        markTopic = lane->root + "/mark";
        peer = std::make_unique<MqttPeer>();
        QVERIFY(peer->connect(env.broker.host(), env.broker.port()));
        QVERIFY(peer->subscribe(statusTopic, 0));
        QVERIFY(peer->subscribe(markTopic, 0));
        seenMessages = 0;
        marks = 0;

        count("terminal state", terminal, &Terminal::stateChanged);
        count("occupied", terminal, &Terminal::isOccupiedChanged);
        count("card level", terminal, &Terminal::cardLevelPercentChanged);
        count("button", terminal->button(), &manager::Button::isPressedChanged);
        count("loop", terminal->loop(), &manager::Loop::isOccupiedChanged);
        count("barrier open", terminal->barrier(), &manager::Barrier::isOpenChanged);
        count("barrier priority", terminal->barrier(), &manager::Barrier::isPriorityChanged);
        count("barrier state", terminal->barrier(), &manager::Barrier::stateChanged);
        count("service bus", terminal->esb(), &Backend::ESB::stateChanged);
        count("back-office", terminal->cardBO(), &Backend::CardBO::stateChanged);
        count("cameras", terminal->cameras(), &manager::CameraManager::cameraStatusChanged);
        count("box", terminal->storageBox(), &StorageBox::countChanged);
        count("zone", terminal->zone(), &Zone::isOccupiedChanged);
        count("login", manager->sessionManager(), &SessionManager::sessionActiveChanged);

        // What came before the first mark (the retained document among it) is not counted.
        startSegment();

        // The broker connection: the document follows each (re)connection.
        // What changed before it went down was published, what changed while
        // it was down was not.
        manager::MqttClient *client = manager->mqtt();
        int emittedAtConnection = -1;
        const QMetaObject::Connection snapshot = connect(client, &manager::MqttClient::connected, this,
                                                         [&] { emittedAtConnection = emitted(); });
        const int publishedBefore = emitted() - emittedAtLastMark;
        client->disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(!client->isConnected(), ScreenLane::Timeout);
        client->connect();
        QTRY_VERIFY_WITH_TIMEOUT(emittedAtConnection >= 0, ScreenLane::Timeout);
        disconnect(snapshot);
        emittedAtLastMark = emittedAtConnection - publishedBefore;
        QVERIFY(checkSegment("connection", {}, "service", true, 1, WillMayCome));

        // The terminal's barrier in error, then well again; a loaded machine
        // may have made it late once already: it starts from a ready lane.
        QTRY_VERIFY_WITH_TIMEOUT(terminal->barrier()->state() == 2 && terminal->state() == Terminal::Ready,
                                 ScreenLane::Timeout);
        startSegment();
        lane->barrierSim.setStatusBit(BarrierSimulator::ErrorBit, true);
        QTRY_COMPARE_WITH_TIMEOUT(terminal->barrier()->state(), 3, ScreenLane::Timeout);
        QVERIFY(checkSegment("barrier error", { "barrier state" }, "barrier/state", "Error"));
        lane->barrierSim.setStatusBit(BarrierSimulator::ErrorBit, false);
        QTRY_COMPARE_WITH_TIMEOUT(terminal->barrier()->state(), 2, ScreenLane::Timeout);
        QVERIFY(checkSegment("barrier ready", { "barrier state" }, "barrier/state", "Ready"));

        // Opened with priority: the barrier open, its priority on, the lane out of service.
        terminal->barrier()->open(true);
        QTRY_VERIFY_WITH_TIMEOUT(terminal->barrier()->isOpen() && terminal->barrier()->isPriority()
                                     && terminal->state() == Terminal::Error,
                                 ScreenLane::Timeout);
        QVERIFY(checkSegment("priority open", { "barrier open", "barrier priority", "terminal state" }, "state", "Error"));
        terminal->barrier()->close();
        QTRY_VERIFY_WITH_TIMEOUT(!terminal->barrier()->isOpen() && !terminal->barrier()->isPriority()
                                     && terminal->state() == Terminal::Ready,
                                 ScreenLane::Timeout);
        QVERIFY(checkSegment("closed", { "barrier open", "barrier priority", "terminal state" }, "barrier/isOpen", false));

        // The dispenser's cartridge at half.
        const int before = terminal->cardLevelPercent();
        lane->machine->setCartridge(51, 100);
        QTRY_VERIFY_WITH_TIMEOUT(terminal->cardLevelPercent() != before, ScreenLane::Timeout);
        QVERIFY(checkSegment("cartridge", { "card level" }, "cardLevel%", terminal->cardLevelPercent()));

        // Cards into the storage box.
        terminal->storageBox()->incrCount(3);
        QVERIFY(checkSegment("box", { "box" }, "box/count", terminal->storageBox()->count()));

        // With the lane's engine paused (its passage stopped), the push
        // button pressed and released, and the loop taken and freed, start
        // no passage; the passage comes back when the lane goes on.
        terminal->pause();
        QTRY_VERIFY_WITH_TIMEOUT(terminal->isOccupied(), ScreenLane::Timeout);
        QVERIFY(checkSegment("paused", { "occupied" }, "occupied", true));
        lane->pressButton();
        QVERIFY(checkSegment("button", { "button" }, "button/isPressed", false));
        lane->setLoop(true);
        QVERIFY(checkSegment("loop taken", { "loop" }, "loop/isOccupied", true));
        lane->setLoop(false);
        QVERIFY(checkSegment("loop freed", { "loop" }, "loop/isOccupied", false));
        terminal->resume();
        QTRY_VERIFY_WITH_TIMEOUT(!terminal->isOccupied(), ScreenLane::Timeout);
        QVERIFY(checkSegment("resumed", { "occupied" }, "occupied", false));

        // The service bus lost (no address), then found again.
        QTRY_COMPARE_WITH_TIMEOUT(terminal->esb()->state(), Backend::ESB::Online, ScreenLane::Timeout);
        QVERIFY(checkSegment("bus online", {}, QString(), QJsonValue()));
        const QVariant busUrl = lane->config().get("esb/url");
        lane->config().set("esb/url", QString());
        QTRY_COMPARE_WITH_TIMEOUT(terminal->esb()->state(), Backend::ESB::Stopped, ScreenLane::Timeout);
        QVERIFY(checkSegment("bus stopped", { "service bus" }, "esb/state", "Stopped"));
        // Back online at its next check, counted wherever it lands.
        lane->config().set("esb/url", busUrl);

        // The back-office client stopped and started again.
        terminal->cardBO()->stop();
        QVERIFY(checkSegment("back-office stopped", { "back-office" }, "cardBo/state", "Stopped"));
        terminal->cardBO()->start();
        QVERIFY(checkSegment("back-office started", { "back-office" }, "cardBo/state", "Init"));

        // A camera configured, which answers: it comes on.
        CameraSimulator camera(CameraSimulator::PlateCamera, QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(camera.listen());
        lane->config().set("cameras/alpr1", camera.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(StatusDocument::build(*terminal, manager->sessionManager())
                                      .value("cameras").toArray().at(0).toObject().value("state").toString(),
                                  QStringLiteral("on"), ScreenLane::Timeout);
        QVERIFY(checkSegment("camera on", { "cameras" }, "cameras", QJsonArray{ QJsonObject{
                { "name", "alpr1" }, { "type", "alpr" }, { "state", "on" }, { "lastTrigger", QJsonValue() },
                { "lastPlate", QJsonValue() } } }));

        // The next zone taken and freed by the peer terminal.
        sim::PeerTerminalSimulator other(lane->root + "/peer/ui");
        QVERIFY(other.start(env.broker.host(), env.broker.port()));
        QVERIFY(other.setOccupied(false));
        lane->config().set("zone/terminal",
                           QStringLiteral("127.0.0.1:%1/%2").arg(env.broker.port()).arg(lane->root + "/peer/ui"));
        QTRY_VERIFY_WITH_TIMEOUT(terminal->zone()->isEnabled(), ScreenLane::Timeout);
        QVERIFY(other.setOccupied(true));
        QTRY_VERIFY_WITH_TIMEOUT(terminal->zone()->isOccupied(), ScreenLane::Timeout);
        QVERIFY(checkSegment("zone taken", { "zone" }, "zone/isOccupied", true));
        QVERIFY(other.setOccupied(false));
        QTRY_VERIFY_WITH_TIMEOUT(!terminal->zone()->isOccupied(), ScreenLane::Timeout);
        QVERIFY(checkSegment("zone freed", { "zone" }, "zone/isOccupied", false));

        // A maintenance login and its end.
        manager->settingsLoginRequest(lane->config().get("gui/settingsPin").toString());
        QVERIFY(manager->sessionManager()->sessionActive());
        QVERIFY(checkSegment("login", { "login" }, "technician", true));
        manager->settingsLogoutRequest();
        QVERIFY(!manager->sessionManager()->sessionActive());
        QVERIFY(checkSegment("logout", { "login" }, "technician", false));

        // The document on the broker is the last one, retained.
        MqttPeer reader;
        QVERIFY(reader.connect(env.broker.host(), env.broker.port()));
        QVERIFY(reader.subscribe(statusTopic, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!reader.messages(statusTopic).isEmpty(), ScreenLane::Timeout);
        const MqttPeer::Message retained = reader.messages(statusTopic).first();
        QVERIFY(retained.retain);
        QCOMPARE(QJsonDocument::fromJson(retained.payload).object().value("technician"), QJsonValue(false));
        QCOMPARE(QJsonDocument::fromJson(retained.payload).object().value("zone").toObject().value("isEnabled"),
                 QJsonValue(true));
    }

    // A remote card test that fails on a lane in service: the result
    // document, then the error screen with "Failed <done> of <asked>
    // (<percent>%)" and the error on its second line, and the error sound.
    void remoteCardTestFails()
    {
        Diagnostics::SoundsPath = QStringLiteral("/srv/lane-sounds/");
        QVERIFY(startLane());
        sim::InspectorSimulator inspector(lane->root + "/inspector");
        QVERIFY(inspector.start(env.broker.host(), env.broker.port()));
        Terminal *terminal = lane->terminal();
        QCOMPARE(terminal->state(), Terminal::Ready);
        const manager::CardIssuer *issuer = terminal->cardIssuer();
        QTRY_VERIFY_WITH_TIMEOUT(issuer->state() == manager::CardIssuer::Ready
                                     || (issuer->state() == manager::CardIssuer::Busy && issuer->currCard()),
                                 ScreenLane::Timeout);

        // The second card jams on its way out.
        int ejects = 0;
        CardMachineSimulator *machine = lane->machine.get();
        connect(machine, &CardMachineSimulator::requestReceived, this,
                [&](const CardMachineSimulator::Request &request) {
                    if (request.method == "/eject" && ++ejects == 2)
                        machine->refuseNext(CardMachineSimulator::Service::Dispenser, "/eject", 3, "Card jammed");
                });
        // What the window showed when the error screen came.
        QString errorShown;
        connect(lane->manager(), &GUIManager::screenChanged, this, [&] {
            if (lane->manager()->screen() == "ErrorScreen")
                errorShown = lane->find("ErrorMessage", lane->screenItem("ErrorScreen"))->property("text").toString();
        });

        MqttPeer operatorPeer;
        QVERIFY(operatorPeer.connect(env.broker.host(), env.broker.port()));
        const QString base = lane->config().get("mqtt/base").toString();
        QVERIFY(operatorPeer.subscribe(base + "/test/response/#", 0));
        QVERIFY(operatorPeer.publish(base + "/test/request/jam1", R"({"mode": "dispense", "numberOfCards": 2})", 0));

        QTRY_VERIFY_WITH_TIMEOUT(!operatorPeer.messages(base + "/test/response/jam1").isEmpty(), 60000);
        const QJsonObject result =
            QJsonDocument::fromJson(operatorPeer.messages(base + "/test/response/jam1").first().payload).object();
        QCOMPARE(result.value("result"), QJsonValue(false));
        const QString error = QStringLiteral("Failed to eject card : Card jammed");
        QCOMPARE(result.value("error").toString(), error);

        const QString message = QStringLiteral("Failed 1 of 2 (50%)\n") + error;
        QTRY_COMPARE_WITH_TIMEOUT(errorShown, message, ScreenLane::Timeout);
        QCOMPARE(lane->manager()->message(), message);
        QTRY_COMPARE_WITH_TIMEOUT(inspector.playedFiles(), QStringList{ "/srv/lane-sounds/Invalid.wav" },
                                  ScreenLane::Timeout);
        disconnect(machine, nullptr, this, nullptr);
        disconnect(lane->manager(), nullptr, this, nullptr);
    }
};

VT_SCREEN_TEST_MAIN(TestGUIManagerWiring)

#include "tst_guimanager_wiring.moc"
