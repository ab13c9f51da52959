#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QSharedData>
#include <QThread>

#include <functional>
#include <memory>

template<class... T> class Deferred;
class DeferredProxyObject;
struct DeferredAccess;

namespace GCC_DEF_FIX {

// Calls a value-taking callback with values held elsewhere (bound into a
// deferred's finished function).
template<class... T>
void finishedFunctionTemplate(const std::function<void(T&...)>& callback, T&... values)
{
    callback(values...);
}

} // namespace GCC_DEF_FIX

// Carries one delivery of a deferred callback to the thread that registered it.
class DeferredProxyEvent : public QEvent
{
public:
    static constexpr int EventType = 1123;

    DeferredProxyEvent();
    ~DeferredProxyEvent() override;

    std::function<void()> delivery;
};

// One per registering thread; lives in that thread and runs the deliveries
// posted to it.
class DeferredProxyObject : public QObject
{
    Q_OBJECT

public:
    DeferredProxyObject();

    bool event(QEvent *e) override;
};

// What every deferred of every value list shares: the proxy object of each
// registering thread.
class DeferredDataBase
{
public:
    // The proxy object of the given thread. Created when missing, but only for
    // the calling thread (an object made here lives in the calling thread);
    // for another thread without one, returns nullptr.
    static DeferredProxyObject *getObjectForThread(QThread *thread);

    // Posts a delivery to the proxy object of the given thread. Returns false
    // (and destroys the event) when that thread has no proxy object any more
    // because it has finished.
    static bool postToThread(QThread *thread, DeferredProxyEvent *event);

    static QMutex s_mutex;
    static QMap<QThread *, DeferredProxyObject *> s_threadMap;
    static QObject s_objExitCleaner;

protected:
    enum class Route { Now, Post, Skip };

    static Route route(QThread *target, QThread *current, Qt::ConnectionType type)
    {
        switch (type) {
        case Qt::AutoConnection:
            return target == current ? Route::Now : Route::Post;
        case Qt::DirectConnection:
            return Route::Now;
        case Qt::QueuedConnection:
            return Route::Post;
        default:
            return Route::Skip;
        }
    }

    static bool post(QThread *thread, std::function<void()> delivery)
    {
        auto *event = new DeferredProxyEvent;
        event->delivery = std::move(delivery);
        return postToThread(thread, event);
    }

private:
    static bool s_isFirstTime;
};

// The shared state of a deferred: settlement, settled values, callbacks of
// every registering thread. All copies of one Deferred point to one of these.
template<class... T>
class DeferredData : public QSharedData, public DeferredDataBase
{
public:
    using Handle = Deferred<T...>;
    using Callback = std::function<void(T &...)>;
    using CallbackZero = std::function<void()>;

    struct CallbackData
    {
        Callback callback;
        Qt::ConnectionType type;
    };

    struct CallbackDataZero
    {
        CallbackZero callback;
        Qt::ConnectionType type;
    };

    struct DeferredAllCallbacks
    {
        QList<CallbackData> done;
        QList<CallbackData> fail;
        QList<CallbackData> progress;
        QList<CallbackDataZero> doneZero;
        QList<CallbackDataZero> failZero;
    };

    DeferredData() : m_guard(std::make_shared<Guard>(this)) {}

    ~DeferredData()
    {
        // From now on a proxy object that goes away no longer reaches us; a
        // handler already running finishes before we go on.
        {
            QMutexLocker guardLock(&m_guard->mutex);
            m_guard->owner = nullptr;
        }
        for (DeferredAllCallbacks *record : qAsConst(m_threadMap))
            delete record;
        for (const QMetaObject::Connection &connection : qAsConst(m_connections))
            QObject::disconnect(connection);
        m_threadMap.clear();
    }

    DeferredData(const DeferredData &) = delete;
    DeferredData &operator=(const DeferredData &) = delete;

    // The calling thread's record, created (with the thread's proxy object
    // when it has none) on the first registration of that thread.
    DeferredAllCallbacks *getCallbacksForThread()
    {
        QMutexLocker lock(&m_mutex);
        QThread *thread = QThread::currentThread();
        auto it = m_threadMap.constFind(thread);
        if (it != m_threadMap.constEnd())
            return it.value();

        DeferredProxyObject *proxy = DeferredDataBase::getObjectForThread(thread);
        std::shared_ptr<Guard> guard = m_guard;
        m_connections.append(QObject::connect(proxy, &QObject::destroyed,
                                              [guard, thread]() { proxyDestroyed(guard, thread); }));
        auto *record = new DeferredAllCallbacks;
        m_threadMap.insert(thread, record);
        return record;
    }

    void done(const Callback &callback, const Qt::ConnectionType &type)
    {
        if (!callback)
            return;
        QMutexLocker lock(&m_mutex);
        if (m_state == Resolved)
            m_finishedFunction(callback);
        else
            getCallbacksForThread()->done.append(CallbackData{callback, type});
    }

    void fail(const Callback &callback, const Qt::ConnectionType &type)
    {
        if (!callback)
            return;
        QMutexLocker lock(&m_mutex);
        if (m_finishedFunction && m_state == Rejected)
            m_finishedFunction(callback);
        else
            getCallbacksForThread()->fail.append(CallbackData{callback, type});
    }

    void progress(const Callback &callback, const Qt::ConnectionType &type)
    {
        if (!callback)
            return;
        QMutexLocker lock(&m_mutex);
        getCallbacksForThread()->progress.append(CallbackData{callback, type});
    }

    void doneZero(const CallbackZero &callback, const Qt::ConnectionType &type)
    {
        if (!callback)
            return;
        QMutexLocker lock(&m_mutex);
        if (m_state == Resolved)
            callback();
        else
            getCallbacksForThread()->doneZero.append(CallbackDataZero{callback, type});
    }

    void failZero(const CallbackZero &callback, const Qt::ConnectionType &type)
    {
        if (!callback)
            return;
        QMutexLocker lock(&m_mutex);
        if (m_state == Rejected)
            callback();
        else
            getCallbacksForThread()->failZero.append(CallbackDataZero{callback, type});
    }

    void resolve(Handle handle, T &...values)
    {
        settleWithValues(handle, Resolved, "Cannot resolve already processed deferred object.",
                         &DeferredAllCallbacks::done, &DeferredAllCallbacks::doneZero, values...);
    }

    void reject(Handle handle, T &...values)
    {
        settleWithValues(handle, Rejected, "Cannot reject already processed deferred object.",
                         &DeferredAllCallbacks::fail, &DeferredAllCallbacks::failZero, values...);
    }

    void rejectZero(Handle handle)
    {
        QMutexLocker lock(&m_mutex);
        if (m_state != Pending) {
            qWarning("Cannot reject already processed deferred object.");
            return;
        }
        m_state = Rejected;

        const QMap<QThread *, DeferredAllCallbacks *> threads = m_threadMap;
        QThread *current = QThread::currentThread();
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
            QThread *thread = it.key();
            runZeroList(handle, thread, current, &DeferredAllCallbacks::failZero);
            if (DeferredAllCallbacks *record = m_threadMap.value(thread, nullptr)) {
                record->doneZero.clear();
                record->failZero.clear();
            }
        }
    }

    void notify(Handle handle, T &...values)
    {
        QMutexLocker lock(&m_mutex);
        if (m_state != Pending) {
            qWarning("Cannot notify already processed deferred object.");
            return;
        }
        const std::function<void(Callback)> bound =
            std::bind(&GCC_DEF_FIX::finishedFunctionTemplate<T...>, std::placeholders::_1, values...);

        const QMap<QThread *, DeferredAllCallbacks *> threads = m_threadMap;
        QThread *current = QThread::currentThread();
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it)
            runValueList(handle, it.key(), current, &DeferredAllCallbacks::progress, &bound);
    }

    bool isPending() const { return m_state == Pending; }
    bool hasFinishedFunction() const { return bool(m_finishedFunction); }

    enum State { Pending = 0, Resolved = 1, Rejected = 2 };

    int m_whenCounter = 0;
    std::function<void(Callback)> m_finishedFunction;
    QMap<QThread *, DeferredAllCallbacks *> m_threadMap;
    int m_state = Pending;
    mutable QMutex m_mutex{QMutex::Recursive};
    QList<QMetaObject::Connection> m_connections;

private:
    // Lets a proxy object's destruction on one thread reach this shared state
    // safely while another thread may be destroying it.
    struct Guard
    {
        explicit Guard(DeferredData *o) : owner(o) {}
        QMutex mutex;
        DeferredData *owner;
    };

    static void proxyDestroyed(const std::shared_ptr<Guard> &guard, QThread *thread)
    {
        QMutexLocker guardLock(&guard->mutex);
        DeferredData *self = guard->owner;
        if (!self)
            return;
        DeferredAllCallbacks *record = nullptr;
        {
            QMutexLocker lock(&self->m_mutex);
            record = self->m_threadMap.take(thread);
        }
        // The thread's callbacks go with its thread object, not with us.
        if (record)
            QObject::connect(thread, &QObject::destroyed, thread, [record]() { delete record; },
                             Qt::DirectConnection);
    }

    // Settles with values: keeps them in the finished function, runs each
    // registering thread's value list then its zero-argument list, and
    // empties the done and fail lists, which can never run after this.
    void settleWithValues(const Handle &handle, State state, const char *alreadySettled,
                          QList<CallbackData> DeferredAllCallbacks::*valueList,
                          QList<CallbackDataZero> DeferredAllCallbacks::*zeroList, T &...values)
    {
        QMutexLocker lock(&m_mutex);
        if (m_state != Pending) {
            qWarning("%s", alreadySettled);
            return;
        }
        m_state = state;
        m_finishedFunction = std::bind(&GCC_DEF_FIX::finishedFunctionTemplate<T...>,
                                       std::placeholders::_1, values...);

        const QMap<QThread *, DeferredAllCallbacks *> threads = m_threadMap;
        QThread *current = QThread::currentThread();
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
            QThread *thread = it.key();
            runValueList(handle, thread, current, valueList, nullptr);
            runZeroList(handle, thread, current, zeroList);
            if (DeferredAllCallbacks *record = m_threadMap.value(thread, nullptr)) {
                record->done.clear();
                record->fail.clear();
                record->doneZero.clear();
                record->failZero.clear();
            }
        }
    }

    // Dispatches one thread's value-taking list. The list is read afresh at
    // every step: callbacks that run now may append to it. Without a bound
    // function of its own (progress), a callback gets the settled values
    // through the finished function; a posted delivery then reads it on the
    // registering thread, where it no longer changes.
    void runValueList(const Handle &handle, QThread *thread, QThread *current,
                      QList<CallbackData> DeferredAllCallbacks::*list,
                      const std::function<void(Callback)> *bound)
    {
        for (int i = 0;; ++i) {
            DeferredAllCallbacks *record = m_threadMap.value(thread, nullptr);
            if (!record || i >= (record->*list).size())
                return;
            const CallbackData entry = (record->*list).at(i);
            switch (route(thread, current, entry.type)) {
            case Route::Now:
                if (bound)
                    (*bound)(entry.callback);
                else
                    m_finishedFunction(entry.callback);
                break;
            case Route::Post:
                if (bound) {
                    post(thread, [handle, call = *bound, callback = entry.callback]() { call(callback); });
                } else {
                    post(thread, [handle, self = this, callback = entry.callback]() {
                        self->m_finishedFunction(callback);
                    });
                }
                break;
            case Route::Skip:
                break;
            }
        }
    }

    void runZeroList(const Handle &handle, QThread *thread, QThread *current,
                     QList<CallbackDataZero> DeferredAllCallbacks::*list)
    {
        for (int i = 0;; ++i) {
            DeferredAllCallbacks *record = m_threadMap.value(thread, nullptr);
            if (!record || i >= (record->*list).size())
                return;
            const CallbackDataZero entry = (record->*list).at(i);
            switch (route(thread, current, entry.type)) {
            case Route::Now:
                entry.callback();
                break;
            case Route::Post:
                post(thread, [handle, callback = entry.callback]() { callback(); });
                break;
            case Route::Skip:
                break;
            }
        }
    }

    std::shared_ptr<Guard> m_guard;
};
