#pragma once

#include "BackOfficeSimulator.h"
#include "BarrierSimulator.h"
#include "CameraSimulator.h"
#include "CardMachineSimulator.h"
#include "GpsSimulator.h"
#include "InspectorSimulator.h"
#include "MqttClient.h"
#include "NetworkSimulator.h"
#include "PeerTerminalSimulator.h"
#include "ServiceBusSimulator.h"
#include "UpdateSimulator.h"
#include "WeighingServerSimulator.h"

#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>

// Everything around the terminal on one simulated lane, on loopback: the card
// machine, the barrier controller, the cameras, the back-office (HTTPS with a
// client certificate), the service bus, the weighing server, the network,
// update, inspector and GPS services and a peer terminal. Also writes the
// terminal's configuration file pointing at all of them.
class LanePeers
{
public:
    // Topic roots as on a real board; each lane has a broker of its own.
    static const QString RfidRoot;
    static const QString DispenserRoot;
    static const QString NetworkRoot;
    static const QString UpdateRoot;
    static const QString InspectorRoot;
    static const QString GpsRoot;
    static const QString TerminalBase;
    static const QString PeerBase;
    static const QString ApiKey;
    static const QStringList Cameras;

    // A port for a server told its port before it listens, held while the lane runs.
    static quint16 freePort();

    // The terminal's device and service time-outs are multiplied by timeoutScale.
    LanePeers(const QString &runDir, bool exitLane, int timeoutScale = 1);
    ~LanePeers();

    // The listening simulators (barrier, cameras, back-ends). False with error().
    bool listen();
    // The broker's clients, once the broker runs. False with error().
    bool connect(quint16 brokerPort);
    // Publishes the services' documents again (a restarted broker kept none).
    void publishDocuments();
    // The terminal's configuration file, "gui.conf" in the run folder.
    bool writeConfiguration(quint16 brokerPort);
    void disconnect();

    // Another process's write lock on the terminal's store ("BEGIN IMMEDIATE"
    // kept open on a connection of the lane's own): the terminal's reads go
    // on, its writes are refused. False when the lock could not be taken.
    bool lockStore();
    void releaseStore();

    QString error() const { return m_error; }
    QString customsId() const;

    manager::MqttClient machineClient;
    std::unique_ptr<CardMachineSimulator> machine;
    BarrierSimulator barrier;
    QMap<QString, std::shared_ptr<CameraSimulator>> cameras;
    BackOfficeSimulator backOffice;
    sim::ServiceBusSimulator bus;
    sim::WeighingServerSimulator weighing;
    sim::NetworkSimulator network;
    sim::UpdateSimulator update;
    sim::InspectorSimulator inspector;
    sim::GpsSimulator gps;
    sim::PeerTerminalSimulator peer;
    quint16 cameraServerPort = 0;

    // A file of the run folder.
    QString path(const QString &name) const;

private:
    bool failed(const QString &text);

    QString m_runDir;
    bool m_exitLane;
    int m_timeoutScale;
    QString m_error;
};
