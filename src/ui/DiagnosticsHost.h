#pragma once

#include "Session.h"

#include <QString>

namespace manager {
class CardIssuer;
class Network;
class RFID;
} // namespace manager

// What the diagnostics and the card tests read of the terminal that runs
// them, and the pause and resume of its lane. Everything it hands out lives
// as long as the terminal; a null pointer means the terminal has no such part.
class DiagnosticsHost
{
public:
    // The vehicle session's state: a test runs only while it is Stopped or Idle.
    virtual Session::State sessionState() const = 0;
    // Stops the lane's engine while a card test runs, and starts it again.
    virtual void pause() = 0;
    virtual void resume() = 0;

    virtual manager::CardIssuer *cardIssuer() const = 0;
    virtual manager::RFID *rfid() const = 0;
    virtual manager::Network *network() const = 0;

    virtual QString serialNum() const = 0;
    // The I/O board's firmware text.
    virtual QString boardFirmware() const = 0;

protected:
    ~DiagnosticsHost() = default;
};
