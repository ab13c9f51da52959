#pragma once

#include "DeferredData.h"

#include <cstdint>
#include <type_traits>

template<class R> struct IsDeferred : std::false_type {};
template<class... U> struct IsDeferred<Deferred<U...>> : std::true_type {};

// A deferred result carrying the values T... once settled. The handle is a
// shared pointer: copies refer to the same result, so an operation returns it
// by value and whoever keeps a copy may settle it.
//
// Callbacks run on the thread that registered them (Qt::AutoConnection), on
// the settling thread (Qt::DirectConnection) or always through the
// registering thread's event loop (Qt::QueuedConnection). A callback
// registered on a result that already has the matching outcome runs at once.
// Empty callbacks are ignored.
template<class... T>
class Deferred
{
    // A callable that a std::function<void(T...)> would take, other than
    // that std::function itself.
    template<class F, class D = std::decay_t<F>>
    using IsCallback = std::integral_constant<
        bool, !std::is_same<D, std::function<void(T...)>>::value && std::is_invocable<D &, T...>::value
                  && std::is_copy_constructible<D>::value>;

    // Calls the callable with copies of the values, as a std::function<void(T...)>
    // would: no callback can change what later callbacks see.
    template<class F>
    struct WithCopies
    {
        F f;
        void operator()(T &...values) { f(T(values)...); }
    };

public:
    using Data = DeferredData<T...>;

    Deferred() : m_data(new Data) {}
    // Declared so that a "moved-from" handle still points to its result.
    Deferred(const Deferred &other) = default;
    Deferred &operator=(const Deferred &other) = default;
    ~Deferred() = default;

    // The callback is kept as given (moved, not copied); it receives copies
    // of the values of its own. Registering through a handle that the caller
    // keeps gives that handle back; through a temporary, a copy of it.
    const Deferred &done(std::function<void(T...)> callback,
                         const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        m_data->done(std::move(callback), type);
        return *this;
    }

    Deferred done(std::function<void(T...)> callback,
                 const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->done(std::move(callback), type); // *this is an lvalue here
    }

    // The same for any other callable taking the values: kept as it is, with
    // no std::function around it.
    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    const Deferred &done(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        if (!deferredIsEmpty(callback))
            m_data->done(WithCopies<std::decay_t<F>>{std::forward<F>(callback)}, type);
        return *this;
    }

    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    Deferred done(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->done(std::forward<F>(callback), type); // *this is an lvalue here
    }

    const Deferred &fail(std::function<void(T...)> callback,
                         const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        m_data->fail(std::move(callback), type);
        return *this;
    }

    Deferred fail(std::function<void(T...)> callback,
                 const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->fail(std::move(callback), type); // *this is an lvalue here
    }

    // The same for any other callable taking the values: kept as it is, with
    // no std::function around it.
    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    const Deferred &fail(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        if (!deferredIsEmpty(callback))
            m_data->fail(WithCopies<std::decay_t<F>>{std::forward<F>(callback)}, type);
        return *this;
    }

    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    Deferred fail(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->fail(std::forward<F>(callback), type); // *this is an lvalue here
    }

    // Progress callbacks never run at once: only notifications made after the
    // registration reach them.
    const Deferred &progress(std::function<void(T...)> callback,
                             const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        m_data->progress(std::move(callback), type);
        return *this;
    }

    Deferred progress(std::function<void(T...)> callback,
                 const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->progress(std::move(callback), type); // *this is an lvalue here
    }

    // The same for any other callable taking the values: kept as it is, with
    // no std::function around it.
    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    const Deferred &progress(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &
    {
        if (!deferredIsEmpty(callback))
            m_data->progress(WithCopies<std::decay_t<F>>{std::forward<F>(callback)}, type);
        return *this;
    }

    template<class F, std::enable_if_t<IsCallback<F>::value, int> = 0>
    Deferred progress(F &&callback, const Qt::ConnectionType &type = Qt::AutoConnection) const &&
    {
        return this->progress(std::forward<F>(callback), type); // *this is an lvalue here
    }

    // A callback running now may drop every handle of this result, this one
    // included: the shared state then lives on to the end of the call.
    void resolve(T... values) const { m_data->resolve(values...); }

    void reject(T... values) const { m_data->reject(values...); }

    // Fails without values: only zero-argument failure handlers (chains and
    // joins built on this result) learn of it; value-taking fail callbacks
    // never run.
    void rejectZero() const { m_data->rejectZero(); }

    void notify(T... values) const { m_data->notify(values...); }

    // Runs step with the values once this result resolves; the returned
    // result then follows the one that step returned (values, failure with or
    // without values, progress). A failure of this result fails the returned
    // one without values.
    template<class... U>
    Deferred<U...> thenAlias(std::function<Deferred<U...>(T...)> step,
                             const Qt::ConnectionType &type = Qt::AutoConnection) const
    {
        Deferred<U...> chained;
        if (!step)
            return chained;

        // The callbacks hold the chained state itself: moved into place, not copied.
        using Chained = DeferredStatePointer<DeferredData<U...>>;
        // One hold of the lock for both registrations (and for the four below).
        DeferredSection section(m_data.data());
        m_data->done(
            [step = std::move(step), c = Chained(chained.m_data)](T &...values) {
                const Deferred<U...> inner = step(values...);
                DeferredData<U...> *innerData = inner.m_data.data();
                DeferredSection innerSection(innerData);
                // An inner result settled already is followed at once: its
                // other outcomes and progress can no longer come.
                switch (innerData->m_state.load(std::memory_order_relaxed)) {
                case DeferredData<U...>::Resolved:
                    innerData->callWithValues([&c](U &...v) { c->resolve(v...); });
                    return;
                case DeferredData<U...>::Rejected:
                    if (innerData->hasFinishedFunction())
                        innerData->callWithValues([&c](U &...v) { c->reject(v...); });
                    else
                        c->rejectZero();
                    return;
                default:
                    break;
                }
                innerData->done([c](U &...v) { c->resolve(v...); }, Qt::AutoConnection);
                innerData->fail([c](U &...v) { c->reject(v...); }, Qt::AutoConnection);
                innerData->progress([c](U &...v) { c->notify(v...); }, Qt::AutoConnection);
                // A failure of the inner result without values fails the chain
                // the same way, so that nothing waits on it for ever. The inner
                // state outlives this callback: it holds the list it sits in.
                innerData->failZero(
                    [c, innerData]() {
                        if (!innerData->hasFinishedFunction())
                            c->rejectZero();
                    },
                    Qt::AutoConnection);
            },
            type);
        m_data->failZero([c = Chained(chained.m_data)]() { c->rejectZero(); }, type);
        return chained;
    }

    // The same for any callable returning a Deferred, e.g. a lambda.
    template<class F, class R = std::invoke_result_t<F &, T...>,
             std::enable_if_t<IsDeferred<R>::value, int> = 0>
    R thenAlias(F step, const Qt::ConnectionType &type = Qt::AutoConnection) const
    {
        return thenAlias(std::function<R(T...)>(std::move(step)), type);
    }

    // Joins the results of a container (QList, QVector, std::vector...): the
    // joined result resolves when every input has resolved (at once for no
    // inputs) and is rejected at the first failure of an input.
    template<template<class...> class C, class... U, class... Rest>
    static Deferred<> when(const C<Deferred<U...>, Rest...> &inputs)
    {
        static_assert(sizeof...(T) == 0, "when is a member of Deferred<>");
        Deferred<> joined;
        const int count = int(inputs.size());
        if (count == 0) {
            joined.resolve();
            return joined;
        }
        JoinEntry::start(joined.m_data.data(), count);
        for (const Deferred<U...> &input : inputs)
            join(joined, input, count);
        JoinEntry::arrive(joined.m_data.data(), count);
        return joined;
    }

    // Joins results given as separate arguments.
    template<class... D, std::enable_if_t<(IsDeferred<D>::value && ...), int> = 0>
    static Deferred<> when(D... inputs)
    {
        static_assert(sizeof...(T) == 0, "when is a member of Deferred<>");
        Deferred<> joined;
        constexpr int count = int(sizeof...(D));
        if (count == 0) {
            joined.resolve();
            return joined;
        }
        JoinEntry::start(joined.m_data.data(), count);
        (join(joined, inputs, count), ...);
        JoinEntry::arrive(joined.m_data.data(), count);
        return joined;
    }

private:
    template<class...> friend class Deferred;
    template<class...> friend class DeferredData;
    friend struct DeferredAccess;

    Deferred(Data *data, typename DeferredStatePointer<Data>::Adopt adopt) : m_data(data, adopt) {}

    // An input's entry of a join. The entries hold one reference to the
    // joined state together; the last of them to go gives it back. The
    // registration itself counts as one more input, which resolves when it
    // is through: the joined result cannot resolve before, and whichever
    // resolves it last still holds its share.
    class JoinEntry
    {
    public:
        static constexpr std::uint64_t OneResolved = std::uint64_t(1) << 32;
        static constexpr std::uint64_t Entries = OneResolved - 1;

        // Its share is counted already (see start).
        JoinEntry(DeferredData<> *joined, int count) : m_joined(joined), m_count(count) {}
        JoinEntry(const JoinEntry &other) : m_joined(other.m_joined), m_count(other.m_count)
        {
            if (m_joined)
                m_joined->m_when.fetch_add(1, std::memory_order_relaxed);
        }
        JoinEntry(JoinEntry &&other) noexcept : m_joined(other.m_joined), m_count(other.m_count)
        {
            other.m_joined = nullptr;
        }
        JoinEntry &operator=(const JoinEntry &) = delete;
        ~JoinEntry()
        {
            if (m_joined)
                leave(m_joined, 1);
        }

        // Runs once; the share goes with it.
        void operator()(bool resolved)
        {
            DeferredData<> *joined = m_joined;
            m_joined = nullptr;
            if (resolved) {
                arrive(joined, m_count);
                return;
            }
            {
                DeferredSection section(joined);
                if (joined->isPending())
                    joined->reject();
            }
            leave(joined, 1);
        }

        // One more input resolved, and its share given up, in one step.
        static void arrive(DeferredData<> *joined, int count)
        {
            const std::uint64_t before = joined->m_when.fetch_add(OneResolved - 1, std::memory_order_acq_rel);
            if (int(before >> 32) + 1 == count + 1)
                joined->resolve(); // every other share is gone: this one still holds the reference
            if ((before & Entries) == 1)
                joined->release();
        }

        // Counts the entries to come (and one share for the registration
        // itself) on a new joined state, with the reference they share.
        static void start(DeferredData<> *joined, int count)
        {
            joined->m_when.store(std::uint64_t(count) + 1, std::memory_order_relaxed);
            joined->ref.ref();
        }

        // Gives up n shares; the last one gives back the reference.
        static void leave(DeferredData<> *joined, std::uint64_t n)
        {
            if ((joined->m_when.fetch_sub(n, std::memory_order_acq_rel) & Entries) == n)
                joined->release();
        }

    private:
        DeferredData<> *m_joined;
        int m_count;
    };

    // One entry on the input for both outcomes.
    template<class... U>
    static void join(const Deferred<> &joined, const Deferred<U...> &input, int count)
    {
        input.m_data->settled(JoinEntry(joined.m_data.data(), count), Qt::AutoConnection);
    }

    DeferredStatePointer<Data> m_data;
};

// A handle is one pointer and may be moved in memory as it is: containers
// keep it in place.
template<class... T>
Q_DECLARE_TYPEINFO_BODY(Deferred<T...>, Q_MOVABLE_TYPE);
