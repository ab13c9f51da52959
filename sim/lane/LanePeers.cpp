/*
 * Plays everything the terminal talks to on a lane: barrier, cameras, back office, service bus,
 * weighing server, card machine and the services on the broker. The direct listeners come up first
 * and settle the ports; these then go into the configuration file the terminal reads, together
 * with the topic names that the simulators use themselves. The broker's clients are connected and
 * publish their documents once a broker port is known. Apart from this, the terminal's database
 * can be held locked to make its writes fail, through a connection shared by name between the lock
 * and release methods. Steps that can fail return false, most leaving their reason in one error
 * text.
 */
#include "LanePeers.h"

#include "HeldPorts.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslKey>

// These roots and bases are handed to the simulators and, the GPS one excepted, also written to
// the terminal's configuration. Sharing the constants is what makes both sides meet on the same
// topics.
const QString LanePeers::RfidRoot = QStringLiteral("orvo/rfid");
const QString LanePeers::DispenserRoot = QStringLiteral("orvo/dispenser");
const QString LanePeers::NetworkRoot = QStringLiteral("orvo/network");
const QString LanePeers::UpdateRoot = QStringLiteral("orvo/update");
const QString LanePeers::InspectorRoot = QStringLiteral("orvo/inspector");
const QString LanePeers::GpsRoot = QStringLiteral("orvo/gps");
const QString LanePeers::TerminalBase = QStringLiteral("orvo/ui");
// Differs from TerminalBase because the peer terminal and the real one are on the same broker and
// must not write to each other's topics.
const QString LanePeers::PeerBase = QStringLiteral("orvo-peer/ui");
const QString LanePeers::ApiKey = QStringLiteral("lane-api-key");
// The names do three jobs: keys of the cameras map, part of the configuration keys, and, by the
// prefix "alpr", the choice of the camera's kind. Their position gives the loopback address.
const QStringList LanePeers::Cameras = {QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1")};

namespace {

// A file that is missing or cannot be opened reads as empty, with no error; callers that need the
// content have to test for that, as listen() does with the certificates.
QByteArray readAll(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString StoreLock = QStringLiteral("lane-store-lock");

} // namespace

quint16 LanePeers::freePort()
{
    // Held for the lane's whole run: the terminal and the broker listen on
    // them later, and no other lane or test may take them in between.
    return HeldPorts::take();
}

LanePeers::LanePeers(const QString &runDir, bool exitLane, int timeoutScale)
    : network(NetworkRoot)
    , update(UpdateRoot)
    , inspector(InspectorRoot)
    , gps(GpsRoot)
    , peer(PeerBase)
    , m_runDir(runDir)
    , m_exitLane(exitLane)
    , m_timeoutScale(timeoutScale)
{
}

LanePeers::~LanePeers()
{
    releaseStore();
    disconnect();
}

// Holds the terminal's store against writing until releaseStore(). After a false result the
// connection is still registered; the next lockStore(), releaseStore() or the destructor clears
// it.
bool LanePeers::lockStore()
{
    releaseStore();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), StoreLock);
    db.setDatabaseName(path(QStringLiteral("terminal.db")));
    // Waits a while for a write of the terminal's that is under way.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
    // first write. The transaction belongs to the connection, so it outlives the temporary query.
    return db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
}

void LanePeers::releaseStore()
{
    if (!QSqlDatabase::contains(StoreLock))
        return;
    {
        // The inner block makes sure that db and the query are gone before removeDatabase(), which
        // must not run while a connection is still in use. The false keeps database() from opening
        // a closed connection just to close it.
        QSqlDatabase db = QSqlDatabase::database(StoreLock, false);
        if (db.isOpen())
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(StoreLock);
}

QString LanePeers::path(const QString &name) const
{
    return QDir(m_runDir).filePath(name);
}

bool LanePeers::failed(const QString &text)
{
    m_error = text;
    return false;
}

QString LanePeers::customsId() const
{
    return QString::fromUtf8(readAll(path(QStringLiteral("ids/customsId")))).trimmed();
}

// Has to succeed before writeConfiguration(), which asks the simulators for their ports and
// addresses and takes every camera from the map filled here.
bool LanePeers::listen()
{
    barrier.setTravelTime(500);
    bool barrierUp = false;
    // Each attempt takes a new port, up to five, and the first success ends the loop.
    for (int attempt = 0; attempt < 5 && !barrierUp; ++attempt)
        barrierUp = barrier.start(freePort());
    if (!barrierUp)
        return failed(QStringLiteral("the barrier controller cannot listen"));

    // Chosen before the cameras because each one gets it as the target of its pushes; the same
    // number goes to the terminal as cameras/serverPort.
    cameraServerPort = freePort();
    for (int index = 0; index < Cameras.size(); ++index) {
        const QString name = Cameras.at(index);
        // Each camera on a loopback address of its own: the terminal tells them apart by sender.
        auto camera = std::make_shared<CameraSimulator>(
            name.startsWith(QLatin1String("alpr")) ? CameraSimulator::PlateCamera : CameraSimulator::ContainerCamera,
            QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + index)));
        if (!camera->listen())
            return failed(QStringLiteral("camera %1 cannot listen").arg(name));
        camera->setPushTarget(QHostAddress::LocalHost, cameraServerPort);
        cameras.insert(name, camera);
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(readAll(path(QStringLiteral("certs/server.crt"))), QSsl::Pem));
    tls.setPrivateKey(QSslKey(readAll(path(QStringLiteral("certs/server.key"))), QSsl::Rsa, QSsl::Pem));
    tls.setCaCertificates(QSslCertificate::fromData(readAll(path(QStringLiteral("certs/ca.crt"))), QSsl::Pem));
    // The other side must show a certificate signed by the lane's CA; writeConfiguration() points
    // the terminal to client.crt and client.key for this.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (tls.localCertificate().isNull() || tls.privateKey().isNull() || tls.caCertificates().isEmpty())
        return failed(QStringLiteral("certificates missing in %1").arg(path(QStringLiteral("certs"))));
    backOffice.setTls(tls);
    // The key handed out at registration, and accepted at once from a settings
    // home that kept it from an earlier run.
    backOffice.setRegistration(QStringLiteral("1"), ApiKey);
    backOffice.setApiKey(ApiKey);
    if (!backOffice.listen())
        return failed(QStringLiteral("the back-office cannot listen"));
    if (!bus.listen())
        return failed(QStringLiteral("the service bus cannot listen"));
    if (!weighing.listen())
        return failed(QStringLiteral("the weighing server cannot listen"));
    return true;
}

// Needs a running broker. When one service cannot start, those before it stay started until
// disconnect().
bool LanePeers::connect(quint16 brokerPort)
{
    const QString host = QStringLiteral("127.0.0.1");
    machineClient.setHostname(host);
    machineClient.setPort(brokerPort);
    machineClient.setClientId(QStringLiteral("lane-card-machine"));
    machine = std::make_unique<CardMachineSimulator>(machineClient, RfidRoot, DispenserRoot);
    machine->setModel(m_exitLane ? CardMachineSimulator::ModelCollect : CardMachineSimulator::ModelIssue);
    machine->setCartridge(1000, 1000);
    machineClient.connect();

    for (sim::MqttServiceSimulator *service : std::initializer_list<sim::MqttServiceSimulator *>{
             &network, &update, &inspector, &gps, &peer}) {
        if (!service->start(host, brokerPort))
            return failed(QStringLiteral("%1: %2").arg(service->root(), service->lastError()));
    }
    // The peer is the opposite kind of terminal: a vending machine for an exit lane, a collection
    // machine for an entry lane. It shares the customs id file with the terminal.
    peer.setIdentity(m_exitLane ? QStringLiteral("CARD_VENDING_MACHINE") : QStringLiteral("CARD_COLLECTION_MACHINE"),
                     QStringLiteral("VT-PEER-0002"), customsId(), QStringLiteral("Customs"), QStringLiteral("4"),
                     QStringLiteral("Gate"));
    publishDocuments();
    return true;
}

void LanePeers::publishDocuments()
{
    network.publishInfo(QJsonObject{{"service", QJsonObject{{"version", "1.0.0"}}}});
    network.publishStatus(sim::NetworkSimulator::defaultStatus());
    network.publishEthernetState();
    network.publishEthernetConfig();
    inspector.publishInfo(QStringLiteral("1.0.0"));
    inspector.publishStatus(true);
    update.publishStatus();
    gps.publishInfo(QJsonObject{{"service", QJsonObject{{"version", "1.0.0"}}}});
    peer.publishInfo();
    peer.publishStatus();
    // There is no machine before connect(), and connect() does not check that its client got
    // through, so its documents are left out until the client is connected.
    if (machine && machineClient.isConnected())
        machine->publishAll();
}

bool LanePeers::writeConfiguration(quint16 brokerPort)
{
    // The terminal keeps the back-office's API key in a settings store of its
    // own: a lane starts as a terminal registered before. Without the file
    // the terminal registers itself first.
    QSettings keyStore(path(QStringLiteral("config/orvo/vexa-card-bo.conf")), QSettings::IniFormat);
    if (keyStore.value(QStringLiteral("apiKey")).toString().isEmpty())
        keyStore.setValue(QStringLiteral("apiKey"), ApiKey);
    keyStore.sync();

    const QString file = path(QStringLiteral("gui.conf"));
    // QSettings merges with what a file already holds, so without the removal keys from an earlier
    // run would live on.
    QFile::remove(file);
    QSettings conf(file, QSettings::IniFormat);
    // Device and service time-outs grow with the scale: at 4 the barrier gets 4000 and the bus
    // 12000. The card collection time-out does not.
    const QMap<QString, QVariant> values{
        {"log/syslog", false},
        {"log/stderr", true},
        {"mqtt/host", "127.0.0.1"},
        {"mqtt/port", brokerPort},
        {"mqtt/base", TerminalBase},
        {"topics/rfid", RfidRoot},
        {"topics/dispenser", DispenserRoot},
        {"topics/network", NetworkRoot},
        {"topics/update", UpdateRoot},
        {"topics/inspector", InspectorRoot},
        {"terminal/deviceId", path(QStringLiteral("ids/serialnumber"))},
        {"terminal/customsId", path(QStringLiteral("ids/customsId"))},
        {"terminal/locationId", path(QStringLiteral("ids/locationId"))},
        {"terminal/collectTimeoutSec", 15},
        {"terminal/storageBoxCapacity", 250},
        {"barrier/url", QStringLiteral("127.0.0.1:%1").arg(barrier.port())},
        {"barrier/timeout", 1000 * m_timeoutScale},
        {"barrier/retries", 1},
        {"cameras/serverPort", cameraServerPort},
        {"cameras/triggerRespTimeoutMsec", 3000 * m_timeoutScale},
        {"cameras/numberOfRetries", 1},
        {"cameras/cameraPostTimeoutMsec", 3000 * m_timeoutScale},
        {"card-bo/url", backOffice.url().toString()},
        {"card-bo/ignoreSslErrors", false},
        {"card-bo/rootCA", path(QStringLiteral("certs/ca.crt"))},
        {"card-bo/pubCert", path(QStringLiteral("certs/client.crt"))},
        {"card-bo/privKey", path(QStringLiteral("certs/client.key"))},
        {"esb/url", bus.url(QStringLiteral("/")).toString()},
        {"esb/responseTimeoutMsec", 3000 * m_timeoutScale},
        {"local/url", weighing.url(QStringLiteral("/")).toString()},
        {"local/scaleId", "SCALE-1"},
        {"local/responseTimeoutMsec", 3000 * m_timeoutScale},
        {"zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(brokerPort).arg(PeerBase)},
    };
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        conf.setValue(it.key(), it.value());
    for (const QString &name : Cameras) {
        conf.setValue("cameras/" + name, cameras.value(name)->url().toString());
        conf.setValue("cameras/" + name + "Mode", QStringLiteral("signaled"));
    }
    // sync() writes the file now, before the terminal reads it, and only then does status() tell
    // of a failed write.
    conf.sync();
    if (conf.status() != QSettings::NoError)
        return failed(QStringLiteral("cannot write %1").arg(file));
    return true;
}

void LanePeers::disconnect()
{
    for (sim::MqttServiceSimulator *service : std::initializer_list<sim::MqttServiceSimulator *>{
             &network, &update, &inspector, &gps, &peer})
        service->stop();
    if (machine)
        machineClient.disconnect();
}
