/*
 * Reaches through a Deferred handle to the data behind it, for reading its state and records or
 * for registering zero-argument callbacks. The two readers take the data's mutex themselves, so a
 * caller must not already hold it unless that mutex is recursive.
 */
#pragma once

#include "Deferred.h"

// Lets the tests look into a deferred's shared state and use the
// zero-argument registrations that only chains and joins use.
struct DeferredAccess
{
    template<class... T>
    static DeferredData<T...> *data(const Deferred<T...> &d)
    {
        return d.m_data.data();
    }

    // 0 pending, 1 resolved, 2 rejected.
    template<class... T>
    static int state(const Deferred<T...> &d)
    {
        // The lock ends with the return, so while other threads use the deferred the answer may
        // already be out of date.
        DeferredLocker lock(data(d)->m_mutex);
        return data(d)->m_state;
    }

    template<class... T>
    static bool hasRecordFor(const Deferred<T...> &d, QThread *thread)
    {
        DeferredLocker lock(data(d)->m_mutex);
        for (auto *record = data(d)->m_records; record; record = record->next) {
            if (record->thread == thread)
                return true;
        }
        return false;
    }

    template<class... T>
    static void doneZero(const Deferred<T...> &d, const std::function<void()> &callback,
                         Qt::ConnectionType type = Qt::AutoConnection)
    {
        data(d)->doneZero(callback, type);
    }

    template<class... T>
    static void failZero(const Deferred<T...> &d, const std::function<void()> &callback,
                         Qt::ConnectionType type = Qt::AutoConnection)
    {
        data(d)->failZero(callback, type);
    }
};
