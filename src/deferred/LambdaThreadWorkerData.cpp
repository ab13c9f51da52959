/*
 * Runs functions in a thread of its own by posting them as events to a worker object that lives
 * there. execInThread() counts and posts a callback; event() runs it in the worker thread and
 * takes it off the count. Loops are timers of the worker object, started and stopped by callbacks
 * posted the same way, so both loop maps are touched in the worker thread alone and need no lock.
 * quitThread() stops the loops, refuses new work and ends the event loop once the count is back at
 * zero.
 */
#include "LambdaThreadWorkerData.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QTimerEvent>

LambdaThreadWorkerDataEvent::LambdaThreadWorkerDataEvent()
    : QEvent(EventType)
{
}

LambdaThreadWorkerDataEvent::~LambdaThreadWorkerDataEvent() = default;

LambdaThreadWorkerObjectData::LambdaThreadWorkerObjectData() = default;

LambdaThreadWorkerObjectData::~LambdaThreadWorkerObjectData() = default;

bool LambdaThreadWorkerObjectData::event(QEvent *e)
{
    if (e->type() != LambdaThreadWorkerDataEvent::EventType)
        return QObject::event(e);
    auto *ev = static_cast<LambdaThreadWorkerDataEvent *>(e);
    if (ev->callback)
        ev->callback();
    // Counted down only after the callback has returned, so work it posts itself is already
    // counted and the count does not reach zero too early.
    decrementCallbackCount();
    return true;
}

int LambdaThreadWorkerObjectData::incrementCallbackCount()
{
    QMutexLocker lock(&mMutex);
    return ++mCallbackCount;
}

int LambdaThreadWorkerObjectData::decrementCallbackCount()
{
    int count;
    {
        QMutexLocker lock(&mMutex);
        count = --mCallbackCount;
    }
    // Emitted with the mutex released: a slot that runs directly and calls callbackCount() would
    // otherwise block on a lock this thread already holds.
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

int LambdaThreadWorkerObjectData::callbackCount() const
{
    QMutexLocker lock(&mMutex);
    return mCallbackCount;
}

void LambdaThreadWorkerObjectData::timerEvent(QTimerEvent *e)
{
    const auto it = mLoopFunctions.constFind(e->timerId());
    if (it != mLoopFunctions.constEnd())
        it.value()();
}

int LambdaThreadWorkerObjectData::startLoopTimer(const std::function<void()> &function, int msec)
{
    const int timerId = startTimer(msec, Qt::CoarseTimer);
    mLoopFunctions.insert(timerId, function);
    return timerId;
}

void LambdaThreadWorkerObjectData::stopLoopTimer(int timerId)
{
    mLoopFunctions.remove(timerId);
    killTimer(timerId);
}

LambdaThreadWorkerData::LambdaThreadWorkerData()
    : mThread(new QThread)
    , mWorkerObject(new LambdaThreadWorkerObjectData)
{
    QThread *thread = mThread.data();
    // Kept as text because mThread turns null once the thread object has deleted itself; the id
    // can still be asked for then.
    mThreadId = QStringLiteral("QThread(0x%1)").arg(quintptr(thread), 0, 16);
    mWorkerObject->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, mWorkerObject, &QObject::deleteLater, Qt::AutoConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::AutoConnection);
    thread->start(QThread::InheritPriority);
}

LambdaThreadWorkerData::~LambdaThreadWorkerData()
{
    // The thread and the worker object delete themselves once the thread has finished.
    if (!mQuitting && !isThreadFinished())
        mThread->quit();
}

bool LambdaThreadWorkerData::isThreadFinished() const
{
    return !mThread || mThread->isFinished();
}

bool LambdaThreadWorkerData::isOpen() const
{
    return !mQuitting && mThread && mThread->isRunning();
}

bool LambdaThreadWorkerData::execInThread(const std::function<void()> &callback, const Qt::EventPriority &priority)
{
    if (!isOpen())
        return false;
    auto *event = new LambdaThreadWorkerDataEvent;
    event->callback = callback;
    // Counted before posting: the worker may run the event at once, and the count would go from 0
    // to -1 and back to 0 without finishedProcessingCallbacks() being emitted.
    mWorkerObject->incrementCallbackCount();
    QCoreApplication::postEvent(mWorkerObject, event, priority);
    return true;
}

int LambdaThreadWorkerData::startLoopInThread(const std::function<void()> &function, const unsigned int &msec)
{
    if (!isOpen())
        return -1;
    // The loop id is handed out before the timer exists, so it is a number of its own, from 1 up,
    // which mLoops later maps to the timer id.
    const int loopId = ++mLastLoopId;
    // The callbacks hold the shared state: the last handle may go before they run.
    const Ptr self(this);
    execInThread(
        [self, function, msec, loopId]() {
            self->mLoops.insert(loopId, self->mWorkerObject->startLoopTimer(function, int(msec)));
        },
        Qt::HighEventPriority);
    return loopId;
}

Deferred<> LambdaThreadWorkerData::stopLoopInThread(const int &loopId)
{
    Deferred<> result;
    if (!isOpen()) {
        result.reject();
        return result;
    }
    const Ptr self(this);
    const int id = loopId;
    // Events of equal priority run in the order posted, so a stop asked right after the start
    // finds the loop in mLoops; both overtake waiting callbacks of normal priority.
    execInThread(
        [self, id, result]() {
            const auto it = self->mLoops.find(id);
            if (it == self->mLoops.end()) {
                qWarning().noquote() << "LambdaThreadWorker::stopLoopInThread : Invalid loop Id.";
                result.reject();
                return;
            }
            const int timerId = it.value();
            self->mLoops.erase(it);
            self->mWorkerObject->stopLoopTimer(timerId);
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

Deferred<> LambdaThreadWorkerData::stopAllLoopsInThread()
{
    Deferred<> result;
    if (!isOpen()) {
        result.reject();
        return result;
    }
    const Ptr self(this);
    execInThread(
        [self, result]() {
            while (!self->mLoops.isEmpty())
                self->mWorkerObject->stopLoopTimer(self->mLoops.take(self->mLoops.firstKey()));
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

Deferred<> LambdaThreadWorkerData::quitThread()
{
    Deferred<> result;
    if (mQuitting || isThreadFinished()) {
        result.resolve();
        return result;
    }
    QThread *thread = mThread.data();
    LambdaThreadWorkerObjectData *obj = mWorkerObject;
    QObject::connect(thread, &QThread::finished, obj, [result]() { result.resolve(); }, Qt::AutoConnection);

    Deferred<> stopped = stopAllLoopsInThread();
    // Set only after the stop-all callback is posted, as isOpen() would otherwise refuse it. From
    // here on new work is refused and the count can run down to zero.
    mQuitting = true;

    // Quit once the loops are stopped and no callback is pending. The stop-all
    // callback may already have run when this is attached, and its emission of
    // finishedProcessingCallbacks() be gone: look at the count after connecting.
    stopped.done(
        [thread, obj]() {
            QObject::connect(obj, &LambdaThreadWorkerObjectData::finishedProcessingCallbacks, obj,
                             [thread]() { thread->quit(); }, Qt::AutoConnection);
            // Inside the stop-all callback the count is still at least 1, and the signal does the
            // quitting; attached after it, the count may be 0 already, with no signal to come.
            if (obj->callbackCount() == 0)
                thread->quit();
        },
        Qt::DirectConnection);
    return result;
}

bool LambdaThreadWorkerData::moveQObjectToThread(QObject *object)
{
    if (!isOpen())
        return false;
    // Qt moves an object only from the thread it lives in and only when it has no parent; the true
    // returned says just that the worker was open.
    object->moveToThread(mThread.data());
    return true;
}

QString LambdaThreadWorkerData::getThreadId() const
{
    return mThreadId;
}

QThread *LambdaThreadWorkerData::getThread() const
{
    return mThread.data();
}
