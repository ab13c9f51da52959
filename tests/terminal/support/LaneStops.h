#pragma once

// What the stop tables of both lanes share: how the lane lets its engine go
// (a stop or pause, started again later; or a type change, which stops the
// engine and deletes it in one call, a new engine taking over), and when
// (once the state's entry action has run, or in the same turn as the change,
// before its queued entry).

#include "Engine.h"
#include "Session.h"
#include "Transaction.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace stops {

enum class How { Stop, TypeChange };
enum class When { InState, AtEntry };

inline const char *text(How how) { return how == How::Stop ? "stop" : "type change"; }
inline const char *text(When when) { return when == When::InState ? "in" : "at the entry of"; }

// Lets the engine go the first time the session enters the state: at once
// (AtEntry: inside the change, before its queued entry), or right after the
// entry action ran (InState). TypeChange deletes the engine after its stop,
// as the terminal drops it. Sets `done` afterwards.
inline void letGoOnEnter(Session *session, Session::State state, When when, How how,
                         std::unique_ptr<Engine> &engine, bool &done)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    const auto letGo = [&engine, how, &done] {
        if (!engine)
            return;
        engine->stop();
        if (how == How::TypeChange)
            engine.reset();
        done = true;
    };
    *connection = QObject::connect(session, &Session::stateChanged, session,
                                   [connection, state, when, letGo, session](Session::State, Session::State curr) {
                                       if (curr != state)
                                           return;
                                       QObject::disconnect(*connection);
                                       if (when == When::AtEntry)
                                           letGo();
                                       else
                                           // Queued after the entry, which was queued first.
                                           QTimer::singleShot(0, session, letGo);
                                   });
}

// The transactions of one passage.
inline QList<Backend::Transaction::Ptr> of(const QList<Backend::Transaction::Ptr> &all, const QString &uuid)
{
    QList<Backend::Transaction::Ptr> out;
    for (const auto &t : all) {
        if (t->uuid() == uuid)
            out << t;
    }
    return out;
}

// The passage's record that a program killed at the moment of the stop would
// leave in the store: the last open record kept for it, the very record the
// stop gives (none where the stop gives none).
inline bool openRecordAsStop(const QList<Backend::Transaction::Ptr> &kept, const QString &uuid, int type,
                             const QString &error, const QString &cardUid)
{
    const QList<Backend::Transaction::Ptr> records = of(kept, uuid);
    if (type < 0)
        return records.isEmpty();
    return !records.isEmpty() && int(records.last()->type()) == type && records.last()->errorDetails() == error
           && records.last()->cardUid() == cardUid;
}

} // namespace stops
