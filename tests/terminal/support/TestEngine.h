#pragma once

#include "Config.h"
#include "Deferred.h"
#include "Engine.h"
#include "EngineHost.h"
#include "Session.h"
#include "TempFolder.h"
#include "Zone.h"

#include <QList>

// The terminal as an engine sees it, with a recording back-office client: every
// transaction handed over is kept, in order.
class RecordingHost : public EngineHost
{
public:
    RecordingHost();
    ~RecordingHost();

    Session *session() const override { return m_session; }
    Zone *zone() const override { return m_zone; }
    QString type() const override { return m_type; }
    QString serialNum() const override { return m_serialNum; }
    QString customsId() const override { return m_customsId; }
    QString locationId() const override { return m_locationId; }
    void sendTransaction(const Backend::Transaction::Ptr &transaction) override { m_sent << transaction; }

    // The skeleton engine drives no device.
    Config &config() const override { return m_config; }
    manager::CardIssuer *cardIssuer() const override { return nullptr; }
    manager::Loop *loop() const override { return nullptr; }
    manager::Button *button() const override { return nullptr; }
    manager::Barrier *barrier() const override { return nullptr; }
    manager::CameraManager *cameraManager() const override { return nullptr; }
    Backend::ESB *esb() const override { return nullptr; }
    Backend::LocalServerLane *localServerLane() override { return nullptr; }

    QList<Backend::Transaction::Ptr> sent() const { return m_sent; }

    QString m_type = QStringLiteral("CARD_VENDING_MACHINE");
    QString m_serialNum = QStringLiteral("VT-000123");
    QString m_customsId = QStringLiteral("12");
    QString m_locationId = QStringLiteral("4");

private:
    TempFolder m_folder;
    mutable Config m_config;
    Session *m_session;
    Zone *m_zone;
    QList<Backend::Transaction::Ptr> m_sent;
};

// A lane engine reduced to the passage skeleton that the real engines share:
// Idle resets, DataCollect opens, PostExit closes with success and an issuance,
// Error closes with failure and an error report. The simulation hooks drive it:
// the loop starts a passage, the button completes it, the loop freed early fails it.
class TestEngine : public Engine
{
    Q_OBJECT

public:
    explicit TestEngine(EngineHost *host, QObject *parent = nullptr);

    // Work of the engine that settles later (a card operation, a capture):
    // when it resolves, an engine still alive fails the passage in progress.
    void armLateWork(Deferred<> work);

    int starts = 0;
    int stops = 0;
    int lateWorkDone = 0;

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simLoopFree() override;
    void simButtonPressed() override;

protected:
    void onStateChanged(Session::State prev, Session::State curr) override;
};
