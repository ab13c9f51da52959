#pragma once

#include <QJsonObject>
#include <QString>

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

    // What the document reads from the store, as its last publication had it.
    struct StoreReads
    {
        bool valid = false;
        QString blacklist;
        int pending = 0;
        int failed = 0;
    };

    // sessions may be null (no maintenance login known yet): "technician" is then false.
    // With last, the store's values of the publication before: reused while
    // another process holds the store locked (each read would wait the busy
    // bound), otherwise read and kept there.
    static QJsonObject build(Terminal &terminal, const SessionManager *sessions, StoreReads *last = nullptr);
};
