#pragma once

#include <QJsonObject>

class SessionManager;
class Terminal;

// The terminal's live status as one JSON document: back-office client,
// cameras, barrier, button, loop, storage box, service bus, zone, card level,
// uptime, state, occupancy and whether a technician is logged in. Rebuilt
// from the live objects each time; it holds nothing of its own.
class StatusDocument
{
public:
    // The will the broker publishes in place of the status when the process is gone.
    static const QByteArray Will;

    // sessions may be null (no maintenance login known yet): "technician" is then false.
    static QJsonObject build(Terminal &terminal, const SessionManager *sessions);
};
