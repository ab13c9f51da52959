#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedData>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

template<class... T> class Deferred;
class DeferredProxyObject;
class DeferredThreadState;
struct DeferredAccess;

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

// What the library keeps per thread of the calling code, without a lock.
struct DeferredThreadLocal
{
    QThread *thread = nullptr;             // QThread::currentThread(), once asked
    DeferredThreadState *state = nullptr;  // while the thread has registered and not finished
};

inline DeferredThreadLocal &deferredThreadLocal()
{
    static thread_local DeferredThreadLocal local;
    return local;
}

inline QThread *deferredCurrentThread()
{
    DeferredThreadLocal &local = deferredThreadLocal();
    if (!local.thread)
        local.thread = QThread::currentThread();
    return local.thread;
}

// A plain blocking lock with its uncontended paths inline: one atomic
// operation to take it, a plain store to give it back when nobody sleeps on
// it; waiters sleep in the kernel.
//
// Giving it back reads the word and then stores 0 without a locked
// operation. A waiter that marks the word (2) between the two is not woken
// by this unlock: it finds the lock free at the latest when its sleep times
// out (WaitTimeoutNs), and as a rule at once, since the kernel only puts it
// to sleep while the word still says 2.
class DeferredFutex
{
public:
    static constexpr long WaitTimeoutNs = 1000000;

    void lock()
    {
        int expected = 0;
        if (!m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            lockContended(expected);
    }

    void unlock()
    {
        if (m_word.load(std::memory_order_relaxed) == 1) {
            m_word.store(0, std::memory_order_release);
            return;
        }
        if (m_word.exchange(0, std::memory_order_release) == 2)
            wakeOne();
    }

private:
    void lockContended(int seen);
    void wakeOne();

    std::atomic<int> m_word{0}; // 0 free, 1 held, 2 held with sleepers
};

// A recursive lock: a callback that runs under it may use its deferred again
// from the same thread.
class DeferredMutex
{
public:
    void lock()
    {
        const void *self = &deferredThreadLocal();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        m_lock.lock();
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    void unlock()
    {
        if (--m_depth == 0) {
            m_owner.store(nullptr, std::memory_order_release);
            m_lock.unlock();
        }
    }

    // The thread holding the lock (its token), if any.
    const void *owner() const { return m_owner.load(std::memory_order_acquire); }
    // Nesting depth, for the holding thread.
    int depth() const { return m_depth; }

private:
    DeferredFutex m_lock;
    std::atomic<const void *> m_owner{nullptr};
    int m_depth = 0;
};

using DeferredLocker = std::lock_guard<DeferredMutex>;

// Guards a thread's list of records: held only for a few pointer changes,
// never while a callback runs or another lock is taken.
class DeferredSpinLock
{
public:
    void lock()
    {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            while (m_locked.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }

    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

// A callable kept in place without a heap allocation when it is small (the
// caller's std::function, or a few handles). Copied only for deliveries that
// must keep the original (progress).
template<class Signature> class DeferredFunction;

template<class... A>
class DeferredFunction<void(A...)>
{
public:
    static constexpr std::size_t Capacity = 48;

    DeferredFunction() = default;

    template<class F, class D = std::decay_t<F>,
             std::enable_if_t<!std::is_same<D, DeferredFunction>::value, int> = 0>
    explicit DeferredFunction(F &&f)
    {
        if constexpr (fitsInPlace<D>()) {
            new (m_buffer) D(std::forward<F>(f));
            m_ops = &InPlace<D>::ops;
        } else {
            *reinterpret_cast<D **>(m_buffer) = new D(std::forward<F>(f));
            m_ops = &OnHeap<D>::ops;
        }
    }

    DeferredFunction(const DeferredFunction &other) : m_ops(other.m_ops)
    {
        if (m_ops)
            m_ops->copy(m_buffer, other.m_buffer);
    }

    DeferredFunction(DeferredFunction &&other) noexcept : m_ops(other.m_ops)
    {
        if (m_ops) {
            m_ops->move(m_buffer, other.m_buffer);
            other.m_ops = nullptr;
        }
    }

    DeferredFunction &operator=(const DeferredFunction &) = delete;
    DeferredFunction &operator=(DeferredFunction &&) = delete;

    ~DeferredFunction()
    {
        if (m_ops)
            m_ops->destroy(m_buffer);
    }

    explicit operator bool() const { return m_ops != nullptr; }

    void operator()(A... args) const { m_ops->call(const_cast<unsigned char *>(m_buffer), args...); }

private:
    struct Ops
    {
        void (*call)(void *, A...);
        void (*copy)(void *, const void *);
        void (*move)(void *, void *);
        void (*destroy)(void *);
    };

    template<class D>
    static constexpr bool fitsInPlace()
    {
        return sizeof(D) <= Capacity && alignof(D) <= alignof(std::max_align_t)
               && std::is_nothrow_move_constructible<D>::value;
    }

    template<class D>
    struct InPlace
    {
        static D *get(void *p) { return std::launder(reinterpret_cast<D *>(p)); }
        static void call(void *p, A... args) { (*get(p))(args...); }
        static void copy(void *to, const void *from) { new (to) D(*get(const_cast<void *>(from))); }
        static void move(void *to, void *from)
        {
            new (to) D(std::move(*get(from)));
            get(from)->~D();
        }
        static void destroy(void *p) { get(p)->~D(); }
        static constexpr Ops ops{&call, &copy, &move, &destroy};
    };

    template<class D>
    struct OnHeap
    {
        static D *&get(void *p) { return *reinterpret_cast<D **>(p); }
        static void call(void *p, A... args) { (*get(p))(args...); }
        static void copy(void *to, const void *from)
        {
            *reinterpret_cast<D **>(to) = new D(*get(const_cast<void *>(from)));
        }
        static void move(void *to, void *from) { *reinterpret_cast<D **>(to) = get(from); }
        static void destroy(void *p) { delete get(p); }
        static constexpr Ops ops{&call, &copy, &move, &destroy};
    };

    alignas(std::max_align_t) unsigned char m_buffer[Capacity];
    const Ops *m_ops = nullptr;
};

// Memory of ended deferred states, kept per thread for the next states of
// the same size: a settled deferred's state is usually made and ended on one
// thread in quick succession. A thread keeps a few per size; the rest, and
// all of them when the thread ends, go back to the heap.
class DeferredStateMemory
{
public:
    static void *take(std::size_t size)
    {
        const std::size_t c = sizeClass(size);
        if (c < Classes) {
            Cache &cache = t_cache;
            if (void *p = cache.head[c]) {
                unpoison(p, c);
                cache.head[c] = *static_cast<void **>(p);
                --cache.count[c];
                return p;
            }
            size = classBytes(c);
        }
        return ::operator new(size);
    }

    static void give(void *p, std::size_t size)
    {
        const std::size_t c = sizeClass(size);
        if (c < Classes) {
            Cache &cache = t_cache;
            if (cache.count[c] < Kept && !cache.closed) {
                if (!cache.drainRegistered)
                    registerDrain();
                *static_cast<void **>(p) = cache.head[c];
                cache.head[c] = p;
                ++cache.count[c];
                poison(p, c);
                return;
            }
        }
        ::operator delete(p);
    }

private:
    static constexpr std::size_t Granule = 64;
    static constexpr std::size_t Classes = 16; // states of up to 1 KiB
    static constexpr unsigned Kept = 32;

    struct Cache
    {
        void *head[Classes];
        unsigned count[Classes];
        bool drainRegistered;
        bool closed; // the thread is ending: nothing more is kept
    };

    static std::size_t sizeClass(std::size_t size) { return (size - 1) / Granule; }
    static std::size_t classBytes(std::size_t c) { return (c + 1) * Granule; }

    // The link sits in the first word; the rest stays poisoned for the
    // address sanitizer while cached.
    static void poison(void *p, std::size_t c);
    static void unpoison(void *p, std::size_t c);
    static void registerDrain();

    static thread_local Cache t_cache;
};

// An empty callable (an empty std::function, a null function pointer) is
// no callback.
template<class F>
bool deferredIsEmpty(const F &callback)
{
    if constexpr (std::is_constructible<bool, const F &>::value)
        return !static_cast<bool>(callback);
    else
        return false;
}

class DeferredStateBase;

// A deferred's record of the callbacks of one registering thread. Besides
// its deferred's list, it sits in its thread's list, through which the
// thread takes its records back when it finishes.
class DeferredRecordLink
{
public:
    virtual ~DeferredRecordLink() = default;

    DeferredRecordLink *prevInThread = nullptr;
    DeferredRecordLink *nextInThread = nullptr;
    DeferredStateBase *owner = nullptr;
    DeferredThreadState *state = nullptr; // null once out of its thread's list
    QThread *thread = nullptr;
    bool pinsState = false; // its deferred was being destroyed when the thread finished
};

// What a deferred of any value list offers to a finishing thread.
class DeferredStateBase : public QSharedData
{
public:
    // Born with the reference of the handle that creates it.
    DeferredStateBase() { ref.storeRelaxed(1); }
    DeferredStateBase(const DeferredStateBase &) = delete;
    DeferredStateBase &operator=(const DeferredStateBase &) = delete;
    virtual ~DeferredStateBase() = default;

    static void *operator new(std::size_t size) { return DeferredStateMemory::take(size); }
    static void operator delete(void *p, std::size_t size) { DeferredStateMemory::give(p, size); }

    // A reference for a finishing thread, unless the last one is gone and the
    // deferred is on its way out.
    bool tryRef()
    {
        int count = ref.loadAcquire();
        while (count > 0) {
            if (ref.testAndSetOrdered(count, count + 1, count))
                return true;
        }
        return false;
    }

    void release()
    {
        if (!ref.deref())
            lastReferenceGone();
    }

    // Ends the state, unless the thread that dropped the last handle is
    // inside one of its locked sections (a callback running now dropped it):
    // then the outermost section ends it on its way out. A section of another
    // thread is waited for. Once gone, the last reference never comes back:
    // references are only ever taken from a live one, or with tryRef.
    void lastReferenceGone()
    {
        const void *holder = m_mutex.owner();
        if (holder == &deferredThreadLocal()) {
            m_orphaned = true;
            return;
        }
        if (holder) {
            m_mutex.lock();
            m_mutex.unlock();
        }
        delete this;
    }

    mutable DeferredMutex m_mutex;
    bool m_orphaned = false; // the last handle went during a locked section

    // Takes the finished thread's record out: it goes no further and is
    // handed to the thread's state, which deletes it with the thread object.
    virtual void detachFinishedThread(DeferredRecordLink *record) = 0;
};

// Holds a state's lock for one operation. Should the state's last handle go
// meanwhile, the state ends when the outermost section of its thread ends.
class DeferredSection
{
public:
    explicit DeferredSection(DeferredStateBase *state) : m_state(state) { state->m_mutex.lock(); }
    ~DeferredSection()
    {
        const bool end = m_state->m_orphaned && m_state->m_mutex.depth() == 1;
        m_state->m_mutex.unlock();
        if (end)
            delete m_state;
    }
    DeferredSection(const DeferredSection &) = delete;
    DeferredSection &operator=(const DeferredSection &) = delete;

private:
    DeferredStateBase *m_state;
};

// A handle's pointer to its shared state: a copy takes a reference, the last
// one ends the state. It takes over a new state's first reference.
template<class D>
class DeferredStatePointer
{
public:
    struct Adopt {};
    explicit DeferredStatePointer(D *d) : m_d(d) {}
    DeferredStatePointer(D *d, Adopt) : m_d(d) {} // the reference is already taken
    DeferredStatePointer(const DeferredStatePointer &other) noexcept : m_d(other.m_d)
    {
        if (m_d)
            m_d->ref.ref();
    }
    // Only the library's own callbacks move their holds; a handle never
    // does, so a handle is never empty.
    DeferredStatePointer(DeferredStatePointer &&other) noexcept : m_d(other.m_d) { other.m_d = nullptr; }
    DeferredStatePointer &operator=(const DeferredStatePointer &other) noexcept
    {
        if (other.m_d != m_d) {
            if (other.m_d)
                other.m_d->ref.ref();
            D *old = m_d;
            m_d = other.m_d;
            if (old)
                old->release();
        }
        return *this;
    }
    ~DeferredStatePointer()
    {
        if (m_d)
            m_d->release();
    }

    D *data() const { return m_d; }
    D *operator->() const { return m_d; }

private:
    D *m_d;
};

// One per registering thread: its proxy object and the records that point at
// it. Reached without a lock through the thread's own cache.
class DeferredThreadState
{
public:
    // The calling thread's state, created (with the proxy object) at first use.
    static DeferredThreadState *current()
    {
        DeferredThreadState *state = deferredThreadLocal().state;
        return state ? state : createForCurrentThread();
    }

    void link(DeferredRecordLink *record)
    {
        record->state = this;
        if (!m_tracksRecords)
            return;
        std::lock_guard<DeferredSpinLock> lock(m_mutex);
        record->prevInThread = &m_head;
        record->nextInThread = m_head.nextInThread;
        m_head.nextInThread->prevInThread = record;
        m_head.nextInThread = record;
    }

    void unlink(DeferredRecordLink *record)
    {
        bool pinned;
        {
            std::lock_guard<DeferredSpinLock> lock(m_mutex);
            record->prevInThread->nextInThread = record->nextInThread;
            record->nextInThread->prevInThread = record->prevInThread;
            record->prevInThread = record->nextInThread = nullptr;
            record->state = nullptr;
            pinned = record->pinsState;
            record->pinsState = false;
        }
        if (pinned)
            release();
    }

    void release()
    {
        if (m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // Keeps a record that a finished thread took back from its deferred,
    // until the thread object goes.
    void keep(DeferredRecordLink *record);

    QThread *const thread;
    DeferredProxyObject *const proxy;

private:
    friend class DeferredDataBase;
    friend class DeferredStateBase;

    DeferredThreadState(QThread *t, DeferredProxyObject *p);
    ~DeferredThreadState();

    static DeferredThreadState *createForCurrentThread();
    void finish();

    DeferredSpinLock m_mutex;       // guards the list and the kept records
    DeferredRecordLink m_head;      // of the list of records, circular
    std::atomic<int> m_holds{1};    // the thread object, and records of dying deferreds
    // The main thread does not finish while the program runs: its records
    // need not be found again.
    const bool m_tracksRecords;
    std::vector<DeferredRecordLink *> m_kept; // taken back at the end, deleted with the thread object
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

    // Posts a delivery to a registering thread's proxy object. The caller
    // holds the lock of the deferred whose record names the thread: while the
    // record is there, the thread has not finished and the object lives.
    static void post(DeferredThreadState *state, std::function<void()> delivery)
    {
        auto *event = new DeferredProxyEvent;
        event->delivery = std::move(delivery);
        QCoreApplication::postEvent(state->proxy, event, Qt::HighEventPriority);
    }

private:
    friend class DeferredThreadState;

    static bool s_isFirstTime;
    static QMap<QThread *, DeferredThreadState *> s_states;
};

// The shared state of a deferred: settlement, settled values, callbacks of
// every registering thread. All copies of one Deferred point to one of these.
template<class... T>
class DeferredData : public DeferredStateBase, public DeferredDataBase
{
public:
    using Handle = Deferred<T...>;
    // Value-taking callbacks get the held values by reference; the handle's
    // registrations keep the caller's function, which takes copies.
    using Callback = DeferredFunction<void(T &...)>;
    using CallbackZero = DeferredFunction<void()>;
    // Learns either outcome, without values: true when resolved.
    using CallbackSettled = DeferredFunction<void(bool)>;

    enum State { Pending = 0, Resolved = 1, Rejected = 2 };
    enum class Kind : unsigned char { Dead, Done, Fail, Progress, DoneZero, FailZero, Settled };

    struct Entry
    {
        template<Kind K, class F>
        Entry(std::integral_constant<Kind, K>, Qt::ConnectionType t, F &&f) : kind(K), type(t)
        {
            if constexpr (K == Kind::DoneZero || K == Kind::FailZero)
                new (&zero) CallbackZero(std::forward<F>(f));
            else if constexpr (K == Kind::Settled)
                new (&settled) CallbackSettled(std::forward<F>(f));
            else
                new (&value) Callback(std::forward<F>(f));
        }
        Entry(Entry &&other) noexcept : kind(other.kind), type(other.type)
        {
            if (kind == Kind::Dead)
                return;
            if (isZero(kind))
                new (&zero) CallbackZero(std::move(other.zero));
            else if (kind == Kind::Settled)
                new (&settled) CallbackSettled(std::move(other.settled));
            else
                new (&value) Callback(std::move(other.value));
        }
        ~Entry() { destroy(); }

        void destroy()
        {
            if (kind == Kind::Dead)
                return;
            if (isZero(kind))
                zero.~CallbackZero();
            else if (kind == Kind::Settled)
                settled.~CallbackSettled();
            else
                value.~Callback();
            kind = Kind::Dead;
        }

        static bool isZero(Kind k) { return k == Kind::DoneZero || k == Kind::FailZero; }

        union {
            Callback value;
            CallbackZero zero;
            CallbackSettled settled;
        };
        Kind kind;
        Qt::ConnectionType type;
    };

    // Entries in registration order, in blocks that never move: a callback
    // may run in place while later registrations are appended.
    struct Block
    {
        static constexpr int Size = 4;
        Entry *at(int i) { return std::launder(reinterpret_cast<Entry *>(storage) + i); }
        alignas(Entry) unsigned char storage[Size * sizeof(Entry)];
        int count = 0;
        Block *next = nullptr;
    };

    struct Record : DeferredRecordLink
    {
        Record() = default;
        Record(const Record &) = delete;
        Record &operator=(const Record &) = delete;
        ~Record() override { reset(); }

        template<Kind K, class F>
        void append(Qt::ConnectionType type, F &&f)
        {
            if (last->count == Block::Size) {
                last->next = new Block;
                last = last->next;
            }
            new (last->at(last->count)) Entry(std::integral_constant<Kind, K>(), type, std::forward<F>(f));
            ++last->count;
            kinds |= bit(K);
        }

        static unsigned bit(Kind k) { return 1u << unsigned(k); }
        // Whether an entry of one of the kinds may be here.
        bool mayHave(unsigned bits) const { return (kinds & bits) != 0; }

        // Ends the entries that drop(kind) names; when none is left, the
        // blocks are given back.
        template<class Drop>
        void clear(Drop drop)
        {
            bool live = false;
            for (Block *b = &first; b; b = b->next) {
                for (int i = 0; i < b->count; ++i) {
                    Entry *e = b->at(i);
                    if (e->kind != Kind::Dead && drop(e->kind))
                        e->destroy();
                    live = live || e->kind != Kind::Dead;
                }
            }
            if (!live)
                releaseBlocks();
        }

        // Gives the blocks back; every entry has ended.
        void releaseBlocks()
        {
            Block *b = first.next;
            while (b) {
                Block *next = b->next;
                delete b;
                b = next;
            }
            first.count = 0;
            first.next = nullptr;
            last = &first;
            kinds = 0;
        }

        void reset()
        {
            for (Block *b = &first; b; b = b->next) {
                for (int i = 0; i < b->count; ++i)
                    b->at(i)->~Entry();
            }
            releaseBlocks();
        }

        // Moves every live entry of another record here.
        void takeEntries(Record &other)
        {
            for (Block *b = &other.first; b; b = b->next) {
                for (int i = 0; i < b->count; ++i) {
                    Entry *e = b->at(i);
                    if (e->kind == Kind::Dead)
                        continue;
                    if (last->count == Block::Size) {
                        last->next = new Block;
                        last = last->next;
                    }
                    new (last->at(last->count)) Entry(std::move(*e));
                    ++last->count;
                    kinds |= bit(e->kind);
                }
            }
            other.reset();
        }

        Record *next = nullptr;   // in the deferred's list, by thread address
        unsigned serial = 0;      // order of creation on this deferred
        Block first;
        Block *last = &first;
        unsigned kinds = 0; // of the entries appended since the blocks were last emptied
    };

    DeferredData() = default;

    ~DeferredData() override
    {
        Record *record = m_records;
        while (record) {
            Record *next = record->next;
            if (record->prevInThread)
                record->state->unlink(record);
            if (record != &m_inline)
                delete record;
            record = next;
        }
        m_records = nullptr;
    }

    // The calling thread's record, created (with the thread's proxy object
    // when it has none) on the first registration of that thread. The caller
    // holds the lock.
    Record *getCallbacksForThread()
    {
        DeferredThreadState *state = DeferredThreadState::current();
        Record **slot = &m_records;
        for (Record *r = m_records; r; r = r->next) {
            if (r->state == state)
                return r;
            if (std::less<QThread *>()(r->thread, state->thread))
                slot = &r->next;
        }
        Record *record = m_inlineInUse ? new Record : &m_inline;
        m_inlineInUse = true;
        record->owner = this;
        record->thread = state->thread;
        record->serial = m_serial++;
        record->next = *slot;
        *slot = record;
        state->link(record);
        return record;
    }

    template<class F>
    void done(F &&callback, Qt::ConnectionType type)
    {
        if (isEmpty(callback))
            return;
        DeferredSection section(this);
        if (m_state.load(std::memory_order_relaxed) == Resolved)
            callWithValues(callback);
        else
            getCallbacksForThread()->template append<Kind::Done>(type, std::forward<F>(callback));
    }

    template<class F>
    void fail(F &&callback, Qt::ConnectionType type)
    {
        if (isEmpty(callback))
            return;
        DeferredSection section(this);
        if (m_values && m_state.load(std::memory_order_relaxed) == Rejected)
            callWithValues(callback);
        else
            getCallbacksForThread()->template append<Kind::Fail>(type, std::forward<F>(callback));
    }

    // Never runs at once: only notifications made after it reach it.
    template<class F>
    void progress(F &&callback, Qt::ConnectionType type)
    {
        if (isEmpty(callback))
            return;
        DeferredSection section(this);
        getCallbacksForThread()->template append<Kind::Progress>(type, std::forward<F>(callback));
    }

    template<class F>
    void doneZero(F &&callback, Qt::ConnectionType type)
    {
        if (isEmpty(callback))
            return;
        DeferredSection section(this);
        if (m_state.load(std::memory_order_relaxed) == Resolved)
            callback();
        else
            getCallbacksForThread()->template append<Kind::DoneZero>(type, std::forward<F>(callback));
    }

    template<class F>
    void failZero(F &&callback, Qt::ConnectionType type)
    {
        if (isEmpty(callback))
            return;
        DeferredSection section(this);
        if (m_state.load(std::memory_order_relaxed) == Rejected)
            callback();
        else
            getCallbacksForThread()->template append<Kind::FailZero>(type, std::forward<F>(callback));
    }

    // Runs on either outcome (at once when settled already), with true
    // when resolved; in the zero-argument lists' place.
    template<class F>
    void settled(F &&callback, Qt::ConnectionType type)
    {
        DeferredSection section(this);
        switch (m_state.load(std::memory_order_relaxed)) {
        case Resolved:
            callback(true);
            break;
        case Rejected:
            callback(false);
            break;
        default:
            getCallbacksForThread()->template append<Kind::Settled>(type, std::forward<F>(callback));
            break;
        }
    }

    void resolve(T &...values)
    {
        settleWithValues(Resolved, "Cannot resolve already processed deferred object.", Kind::Done,
                         Kind::DoneZero, values...);
    }

    void reject(T &...values)
    {
        settleWithValues(Rejected, "Cannot reject already processed deferred object.", Kind::Fail,
                         Kind::FailZero, values...);
    }

    void rejectZero()
    {
        DeferredSection section(this);
        if (!claim(Rejected, "Cannot reject already processed deferred object."))
            return;
        forEachRecord([&](Record *record, QThread *current) {
            runZeroList(record, current, Kind::FailZero);
            record->clear([](Kind k) { return Entry::isZero(k) || k == Kind::Settled; });
        });
    }

    void notify(T &...values)
    {
        DeferredSection section(this);
        if (m_state.load(std::memory_order_relaxed) != Pending) {
            qWarning("Cannot notify already processed deferred object.");
            return;
        }
        forEachRecord([&](Record *record, QThread *current) {
            forEach(record, Kind::Progress, [&](Entry *e) {
                switch (route(record->thread, current, e->type)) {
                case Route::Now:
                    e->value(values...);
                    break;
                case Route::Post:
                    // Its own copies of this notification's values.
                    post(record->state, [hold = holdForDelivery(), callback = e->value,
                                         held = std::tuple<T...>(values...)]() mutable {
                        std::apply([&callback](T &...v) { callback(v...); }, held);
                    });
                    break;
                case Route::Skip:
                    break;
                }
            });
        });
    }

    bool isPending() const { return m_state.load(std::memory_order_acquire) == Pending; }
    bool hasFinishedFunction() const { return m_values.has_value(); }

    // Calls a callback with the settled values (those of resolve or reject).
    template<class F>
    void callWithValues(F &&callback)
    {
        std::apply([&callback](T &...v) { callback(v...); }, *m_values);
    }

    void detachFinishedThread(DeferredRecordLink *link) override
    {
        DeferredSection section(this);
        auto *record = static_cast<Record *>(link);
        for (Record **slot = &m_records; *slot; slot = &(*slot)->next) {
            if (*slot != record)
                continue;
            *slot = record->next;
            break;
        }
        DeferredThreadState *state = record->state;
        state->unlink(record);
        if (record == &m_inline) {
            // The callbacks leave this deferred's own memory.
            auto *kept = new Record;
            kept->owner = this;
            kept->thread = record->thread;
            kept->takeEntries(*record);
            m_inlineInUse = false;
            record = kept;
        }
        record->next = nullptr;
        state->keep(record);
    }

    // Of a joined deferred: its inputs that have resolved (high half) and
    // the entries on its inputs that still exist (low half).
    std::atomic<std::uint64_t> m_when{0};
    std::optional<std::tuple<T...>> m_values; // set by resolve and reject
    std::atomic<int> m_state{Pending};
    Record *m_records = nullptr; // by ascending thread address

private:
    // A handle for a posted delivery, which keeps this state alive until it
    // has run or is dropped.
    // A handle for a posted delivery, which keeps this state alive until it
    // has run or is dropped; none when every handle is gone already (a
    // callback running now dropped the last one): nothing can reach the state
    // any more, and the delivery carries what it needs itself.
    std::optional<Handle> holdForDelivery()
    {
        if (!tryRef())
            return std::nullopt;
        return Handle(this, typename DeferredStatePointer<DeferredData>::Adopt());
    }

    // Posts a value-taking callback, to be called with the settled values.
    void postWithValues(DeferredThreadState *state, Callback &&callback)
    {
        if (std::optional<Handle> hold = holdForDelivery()) {
            post(state, [handle = std::move(*hold), callback = std::move(callback)]() {
                handle.m_data->callWithValues(callback);
            });
        } else {
            post(state, [held = *m_values, callback = std::move(callback)]() mutable {
                std::apply([&callback](T &...v) { callback(v...); }, held);
            });
        }
    }

    template<class F>
    static bool isEmpty(const F &callback)
    {
        return deferredIsEmpty(callback);
    }

    template<class F>
    static void forEach(Record *record, Kind kind, F &&f)
    {
        // The count and the next block are read afresh at every step: a
        // callback that runs now may append to the list (a kind it appends
        // is one being walked, or one the walk does not run).
        if (!record->mayHave(Record::bit(kind)))
            return;
        for (Block *b = &record->first; b; b = b->next) {
            for (int i = 0; i < b->count; ++i) {
                Entry *e = b->at(i);
                if (e->kind == kind)
                    f(e);
            }
        }
    }

    // Settles with values: keeps them, runs each registering thread's value
    // list then its zero-argument list, and empties the done and fail lists,
    // which can never run after this.
    void settleWithValues(State state, const char *alreadySettled, Kind valueKind, Kind zeroKind, T &...values)
    {
        DeferredSection section(this);
        if (!claim(state, alreadySettled))
            return;
        m_values.emplace(values...);
        forEachRecord([&](Record *record, QThread *current) {
            forEach(record, valueKind, [&](Entry *e) {
                switch (route(record->thread, current, e->type)) {
                case Route::Now:
                    callWithValues(e->value);
                    break;
                case Route::Post:
                    // The list is emptied below: the delivery takes the callback.
                    postWithValues(record->state, std::move(e->value));
                    break;
                case Route::Skip:
                    break;
                }
            });
            runZeroList(record, current, zeroKind);
            record->clear([](Kind k) { return k != Kind::Progress; });
        });
    }

    // Settles (the caller holds the lock), or warns when already settled.
    bool claim(State state, const char *alreadySettled)
    {
        if (m_state.load(std::memory_order_relaxed) != Pending) {
            qWarning("%s", alreadySettled);
            return false;
        }
        m_state.store(state, std::memory_order_release);
        return true;
    }

    // Visits the registering threads known when a walk starts, by ascending
    // thread address; a thread that registers during the walk is not visited.
    template<class F>
    void forEachRecord(F &&f)
    {
        QThread *current = deferredCurrentThread();
        const unsigned known = m_serial;
        for (Record *record = m_records; record; record = record->next) {
            if (record->serial < known)
                f(record, current);
        }
    }

    // Runs the zero-argument list of an outcome (DoneZero or FailZero) and,
    // in their registration order among them, the entries for either outcome.
    void runZeroList(Record *record, QThread *current, Kind kind)
    {
        if (!record->mayHave(Record::bit(kind) | Record::bit(Kind::Settled)))
            return;
        const bool resolved = kind == Kind::DoneZero;
        for (Block *b = &record->first; b; b = b->next) {
            for (int i = 0; i < b->count; ++i) {
                Entry *e = b->at(i);
                if (e->kind != kind && e->kind != Kind::Settled)
                    continue;
                const bool both = e->kind == Kind::Settled;
                switch (route(record->thread, current, e->type)) {
                case Route::Now:
                    if (both)
                        e->settled(resolved);
                    else
                        e->zero();
                    break;
                case Route::Post:
                    if (both) {
                        post(record->state, [hold = holdForDelivery(), resolved,
                                             callback = CallbackSettled(std::move(e->settled))]() {
                            callback(resolved);
                        });
                    } else {
                        post(record->state, [hold = holdForDelivery(), callback = CallbackZero(std::move(e->zero))]() {
                            callback();
                        });
                    }
                    break;
                case Route::Skip:
                    break;
                }
            }
        }
    }

    Record m_inline; // the first registering thread's record, without an allocation
    bool m_inlineInUse = false;
    unsigned m_serial = 0;
};
