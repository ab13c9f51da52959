#pragma once

#include "Transaction.h"

#include <QString>

class Session;
class Zone;

// What a lane engine is given by the terminal that runs it: the passage
// record, the zone, the terminal's identity, and the card back-office client
// that takes the closing transaction of each passage over.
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

protected:
    ~EngineHost() = default;
};
