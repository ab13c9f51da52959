#pragma once

#include "Transaction.h"

#include <QString>

class Config;
class Session;
class Zone;

namespace manager {
class Barrier;
class Button;
class CameraManager;
class CardIssuer;
class Loop;
} // namespace manager

namespace Backend {
class ESB;
class LocalServerLane;
} // namespace Backend

// What a lane engine is given by the terminal that runs it: the passage
// record, the zone, the terminal's identity, the lane's devices and clients,
// and the card back-office client that takes the closing transaction of each
// passage over. Everything it hands out lives as long as the terminal.
class EngineHost
{
public:
    virtual Session *session() const = 0;
    virtual Zone *zone() const = 0;
    virtual QString type() const = 0;
    virtual QString serialNum() const = 0;
    virtual QString customsId() const = 0;
    virtual QString locationId() const = 0;
    // Hands the transaction to the back-office client, which stores, sends and re-sends it.
    virtual void sendTransaction(const Backend::Transaction::Ptr &transaction) = 0;
    // Keeps in the store the record that a passage in progress would close
    // with, should the program end before it closes; its own record, once
    // stored or sent, replaces it. False when the store refused it.
    virtual bool keepOpenRecord(const Backend::Transaction::Ptr &) { return true; }
    // Whether a statement waited out another process's lock on the store, and
    // no check found it sound since: a write would wait as long again.
    virtual bool storeLocked() const { return false; }

    virtual Config &config() const = 0;
    virtual manager::CardIssuer *cardIssuer() const = 0;
    virtual manager::Loop *loop() const = 0;
    virtual manager::Button *button() const = 0;
    virtual manager::Barrier *barrier() const = 0;
    virtual manager::CameraManager *cameraManager() const = 0;
    virtual Backend::ESB *esb() const = 0;
    // What the weighing-server client of an entry lane reads of the lane.
    virtual Backend::LocalServerLane *localServerLane() = 0;

protected:
    ~EngineHost() = default;
};
