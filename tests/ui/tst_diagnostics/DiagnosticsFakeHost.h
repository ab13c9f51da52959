#pragma once

// A terminal as the diagnostics see it: a session state the test sets, counts
// of the lane's pauses and resumes, and the parts the test hands in.

#include "DiagnosticsHost.h"

class DiagnosticsFakeHost : public DiagnosticsHost
{
public:
    Session::State sessionState() const override { return state; }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    manager::CardIssuer *cardIssuer() const override { return issuer; }
    manager::RFID *rfid() const override { return rfidProxy; }
    manager::Network *network() const override { return networkProxy; }
    QString serialNum() const override { return serial; }
    QString boardFirmware() const override { return firmware; }

    Session::State state = Session::Idle;
    int pauses = 0;
    int resumes = 0;
    manager::CardIssuer *issuer = nullptr;
    manager::RFID *rfidProxy = nullptr;
    manager::Network *networkProxy = nullptr;
    QString serial = QStringLiteral("VT-0042");
    QString firmware = QStringLiteral("MIO 2.1");
};
