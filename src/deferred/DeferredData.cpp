#include "DeferredData.h"

#include <QDebug>
#include <QMutexLocker>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Constructed in this order at start, destroyed in reverse order at exit.
QMutex DeferredDataBase::s_mutex;
QMap<QThread *, DeferredProxyObject *> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;
bool DeferredDataBase::s_isFirstTime = true;
QMap<QThread *, DeferredThreadState *> DeferredDataBase::s_states;

thread_local DeferredStateMemory::Cache DeferredStateMemory::t_cache{};

void DeferredStateMemory::poison(void *p, std::size_t c)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + sizeof(void *), classBytes(c) - sizeof(void *));
#else
    Q_UNUSED(p);
    Q_UNUSED(c);
#endif
}

void DeferredStateMemory::unpoison(void *p, std::size_t c)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, classBytes(c));
#else
    Q_UNUSED(p);
    Q_UNUSED(c);
#endif
}

// At the thread's end the cached memory goes back to the heap; states that
// end later (held by other thread-local objects) go there directly.
void DeferredStateMemory::registerDrain()
{
    struct Drain
    {
        ~Drain()
        {
            Cache &cache = t_cache;
            cache.closed = true;
            for (std::size_t c = 0; c < Classes; ++c) {
                while (void *p = cache.head[c]) {
                    unpoison(p, c);
                    cache.head[c] = *static_cast<void **>(p);
                    ::operator delete(p);
                }
                cache.count[c] = 0;
            }
        }
    };
    static thread_local Drain drain;
    t_cache.drainRegistered = true;
    (void)drain;
}

DeferredProxyEvent::DeferredProxyEvent() : QEvent(QEvent::Type(EventType)) {}

DeferredProxyEvent::~DeferredProxyEvent() = default;

DeferredProxyObject::DeferredProxyObject() : QObject(nullptr) {}

bool DeferredProxyObject::event(QEvent *e)
{
    if (e->type() == DeferredProxyEvent::EventType) {
        auto *proxyEvent = static_cast<DeferredProxyEvent *>(e);
        if (proxyEvent->delivery)
            proxyEvent->delivery();
        return true;
    }
    return QObject::event(e);
}

// The kernel waits on the word itself.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the lock word must be a plain int");

void DeferredFutex::lockContended(int seen)
{
    // From here on the word says 2 while held, so that unlock wakes a sleeper.
    if (seen != 2)
        seen = m_word.exchange(2, std::memory_order_acquire);
    const timespec timeout{0, WaitTimeoutNs};
    while (seen != 0) {
        syscall(SYS_futex, reinterpret_cast<int *>(&m_word), FUTEX_WAIT_PRIVATE, 2, &timeout, nullptr, 0);
        seen = m_word.exchange(2, std::memory_order_acquire);
    }
}

void DeferredFutex::wakeOne()
{
    syscall(SYS_futex, reinterpret_cast<int *>(&m_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

DeferredThreadState::DeferredThreadState(QThread *t, DeferredProxyObject *p)
    : thread(t), proxy(p),
      m_tracksRecords(!QCoreApplication::instance() || QCoreApplication::instance()->thread() != t)
{
    m_head.prevInThread = &m_head;
    m_head.nextInThread = &m_head;
}

DeferredThreadState::~DeferredThreadState() = default;

DeferredThreadState *DeferredThreadState::createForCurrentThread()
{
    QThread *thread = deferredCurrentThread();
    DeferredThreadState *state = nullptr;
    {
        QMutexLocker lock(&DeferredDataBase::s_mutex);
        if (DeferredDataBase::s_isFirstTime) {
            QObject::connect(&DeferredDataBase::s_objExitCleaner, &QObject::destroyed,
                             &DeferredDataBase::s_objExitCleaner,
                             []() { qDebug("DeferredDataBase was deleted."); }, Qt::DirectConnection);
            DeferredDataBase::s_isFirstTime = false;
        }
        state = DeferredDataBase::s_states.value(thread, nullptr);
        if (!state) {
            // Once the thread has finished, its records go no further and
            // its proxy object goes.
            QObject::connect(
                thread, &QThread::finished, thread,
                [thread]() {
                    DeferredThreadState *finished = nullptr;
                    {
                        QMutexLocker finishedLock(&DeferredDataBase::s_mutex);
                        finished = DeferredDataBase::s_states.take(thread);
                        DeferredDataBase::s_threadMap.remove(thread);
                    }
                    if (finished)
                        finished->finish();
                },
                Qt::DirectConnection);
            state = new DeferredThreadState(thread, new DeferredProxyObject);
            DeferredDataBase::s_states.insert(thread, state);
            DeferredDataBase::s_threadMap.insert(thread, state->proxy);
        }
    }
    deferredThreadLocal().state = state;
    return state;
}

// Runs on the finishing thread. Every deferred that still has a record of
// this thread loses it now; the records' callbacks go with the thread object.
void DeferredThreadState::finish()
{
    DeferredThreadLocal &local = deferredThreadLocal();
    if (local.state == this)
        local.state = nullptr;
    // Records of the main thread are not kept in the list (it does not end
    // while the program runs): should it end all the same, they stay where
    // they are, and so do this state and the proxy object they post to.
    if (!m_tracksRecords)
        return;

    std::vector<DeferredRecordLink *> records;
    {
        std::lock_guard<DeferredSpinLock> lock(m_mutex);
        for (DeferredRecordLink *r = m_head.nextInThread; r != &m_head; r = r->nextInThread) {
            if (r->owner->tryRef()) {
                records.push_back(r);
            } else if (!r->pinsState) {
                // Its deferred is being destroyed and takes the record out
                // itself; until then this state stays.
                r->pinsState = true;
                m_holds.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // Each deferred's lock is taken without ours: a deferred's lock comes first.
    for (DeferredRecordLink *r : records) {
        DeferredStateBase *owner = r->owner;
        owner->detachFinishedThread(r);
        owner->release();
    }

    proxy->deleteLater();
    QObject::connect(
        thread, &QObject::destroyed, thread,
        [this]() {
            std::vector<DeferredRecordLink *> kept;
            {
                std::lock_guard<DeferredSpinLock> lock(m_mutex);
                kept.swap(m_kept);
            }
            for (DeferredRecordLink *record : kept)
                delete record;
            release();
        },
        Qt::DirectConnection);
}

void DeferredThreadState::keep(DeferredRecordLink *record)
{
    std::lock_guard<DeferredSpinLock> lock(m_mutex);
    m_kept.push_back(record);
}

DeferredProxyObject *DeferredDataBase::getObjectForThread(QThread *thread)
{
    {
        QMutexLocker lock(&s_mutex);
        auto it = s_threadMap.constFind(thread);
        if (it != s_threadMap.constEnd())
            return it.value();
        // A proxy object belongs to the thread that creates it, so only a
        // thread itself can make its own. Another thread asking for one that
        // is gone (its thread has finished) gets none.
        if (thread != deferredCurrentThread())
            return nullptr;
    }
    return DeferredThreadState::createForCurrentThread()->proxy;
}
