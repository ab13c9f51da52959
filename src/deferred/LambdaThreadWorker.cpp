/*
 * Forwards each call of the worker handle to the LambdaThreadWorkerData that its copies share, so
 * a loop started through one copy can be stopped through another, and a quit asked of one ends the
 * thread for all.
 */
#include "LambdaThreadWorker.h"

LambdaThreadWorker::LambdaThreadWorker()
    : d(new LambdaThreadWorkerData)
{
}

LambdaThreadWorker::LambdaThreadWorker(const LambdaThreadWorker &other) = default;

LambdaThreadWorker &LambdaThreadWorker::operator=(const LambdaThreadWorker &other) = default;

// Dropping the last reference deletes the shared data, whose destructor asks the thread to quit
// without waiting for it.
LambdaThreadWorker::~LambdaThreadWorker() = default;

bool LambdaThreadWorker::execInThread(const std::function<void()> &callback, const Qt::EventPriority &priority)
{
    return d->execInThread(callback, priority);
}

int LambdaThreadWorker::startLoopInThread(const std::function<void()> &function, const unsigned int &msec)
{
    return d->startLoopInThread(function, msec);
}

Deferred<> LambdaThreadWorker::stopLoopInThread(const int &loopId)
{
    return d->stopLoopInThread(loopId);
}

Deferred<> LambdaThreadWorker::stopAllLoopsInThread()
{
    return d->stopAllLoopsInThread();
}

Deferred<> LambdaThreadWorker::quitThread()
{
    return d->quitThread();
}

bool LambdaThreadWorker::moveQObjectToThread(QObject *object)
{
    return d->moveQObjectToThread(object);
}

QString LambdaThreadWorker::getThreadId() const
{
    return d->getThreadId();
}

QThread *LambdaThreadWorker::getThread() const
{
    return d->getThread();
}
