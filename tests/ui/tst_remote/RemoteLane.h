#pragma once

// A terminal on its simulators (broker with the card machine, barrier
// controller, back-office over HTTPS) with the remote interface served over
// the terminal's own MQTT client, and a recording stand-in for the rest of
// the application. Shared by the remote interface and status document tests.
// Configuration changes get no reaction here: the application object's own
// reaction is tested with the application object (tst_remoteconfig).

#include "BackOfficeSimulator.h"
#include "BarrierSimulator.h"
#include "BrokerFixture.h"
#include "CardBO.h"
#include "CardMachineSimulator.h"
#include "Config.h"
#include "Database.h"
#include "GUIManager.h"
#include "../../terminal/support/LaneSettings.h"
#include "MqttClient.h"
#include "Net.h"
#include "RemoteHost.h"
#include "RemoteInterface.h"
#include "SessionManager.h"
#include "StorageBox.h"
#include "TempFolder.h"
#include "TerminalFixture.h"
#include "Terminal.h"
#include "TlsFixture.h"

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace remote {
constexpr int Timeout = 15000;
}

// Records what the remote side asked of the application.
class RecordingRemoteHost : public RemoteHost
{
public:
    void setIdleScreen() override { calls << "idle"; }
    void setOutOfOrderScreen(const QString &message) override { calls << "outOfOrder:" + message; }
    void setMessage(const QString &message) override { calls << "message:" + message; }
    void setScreen(const QString &screen) override { calls << "screen:" + screen; }
    void audioPlay(const QString &file) override { calls << "audio:" + file; }
    void systemReboot() override { calls << "reboot"; }
    void exitRequest() override { calls << "exit"; }
    Diagnostics *diagnostics() override { return diag; }

    QStringList calls;
    Diagnostics *diag = nullptr;
};

struct RemoteLane
{
    RemoteLane(BrokerFixture &broker, const TlsFixture &tls, const QString &model = CardMachineSimulator::ModelIssue,
               const QMap<QString, QVariant> &extra = {})
    {
        static int serial = 0;
        ++serial;
        previousDir = QDir::currentPath();
        QDir::setCurrent(folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
        StorageBox::setSettingsFile(folder.filePath("box.ini"));

        bo.setTls(tls.serverConfiguration(true));
        bo.listen();
        barrierSim.setTravelTime(50);
        barrierPort = Net::startOnFreePort([this](quint16 port) { return barrierSim.start(port); });

        root = QStringLiteral("rlane%1").arg(serial);
        QMap<QString, QVariant> settings =
            laneSettings(root, folder, barrierPort, Net::freePort(), bo.url(), tls);
        settings["mqtt/host"] = broker.host();
        settings["mqtt/port"] = broker.port();
        settings["mqtt/base"] = root + "/ui";
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            settings[it.key()] = it.value();
        config = std::make_unique<Config>(folder.filePath("gui.conf"), settings);

        writeLaneIds(folder);

        simClient.setHostname(broker.host());
        simClient.setPort(broker.port());
        simClient.setClientId(QStringLiteral("rmachine-%1").arg(serial));
        machine = std::make_unique<CardMachineSimulator>(simClient, root + "/rfid", root + "/dispenser");
        machine->setModel(model);
        bo.setApiKey(QStringLiteral("key-1"));

        terminal = std::make_unique<Terminal>(*config, client);
        terminal->database()->setParam("apiKey", QStringLiteral("key-1"));
        terminal->barrier()->setStatusInterval(20);
        terminal->barrier()->setReconnectInterval(100);
        terminal->board()->setPollInterval(3600 * 1000);
        sessions = std::make_unique<SessionManager>(*config);
        remote = std::make_unique<RemoteInterface>(*config, client, *terminal, host);
        remote->setSessionManager(sessions.get());
        simClient.connect();
    }

    ~RemoteLane()
    {
        remote.reset();
        sessions.reset();
        terminal.reset();
        QDir::setCurrent(previousDir);
    }

    QString base() const { return config->get("mqtt/base").toString(); }

    // Connected through the remote interface, and the terminal started.
    bool start()
    {
        QSignalSpy connected(&client, &manager::MqttClient::connected);
        remote->initMqtt();
        if (!client.isConnected() && !connected.wait(remote::Timeout))
            return false;
        terminal->start();
        return QTest::qWaitFor([this] { return terminal->barrier()->active(); }, remote::Timeout);
    }

    TempFolder folder;
    QString previousDir;
    QString root;
    BackOfficeSimulator bo;
    BarrierSimulator barrierSim;
    quint16 barrierPort = 0;
    std::unique_ptr<Config> config;
    manager::MqttClient simClient;
    manager::MqttClient client;
    std::unique_ptr<CardMachineSimulator> machine;
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<SessionManager> sessions;
    RecordingRemoteHost host;
    std::unique_ptr<RemoteInterface> remote;
};

// The broker and the TLS material every lane of a test shares.
using RemoteEnvironment = LaneEnvironment;
