#pragma once

#include "Deferred.h"
#include "LambdaThreadWorkerData.h"

#include <QExplicitlySharedDataPointer>
#include <QString>

#include <functional>

class QObject;
class QThread;

// A worker thread that runs functions handed to it: one-off callbacks and
// periodic loops. A value handle: copies share one thread, which is asked to
// quit when the last copy goes.
class LambdaThreadWorker
{
public:
    LambdaThreadWorker();
    LambdaThreadWorker(const LambdaThreadWorker &other);
    LambdaThreadWorker &operator=(const LambdaThreadWorker &other);
    ~LambdaThreadWorker();

    // Posts the callback to the worker thread; false when the worker no longer takes work.
    bool execInThread(const std::function<void()> &callback,
                      const Qt::EventPriority &priority = Qt::NormalEventPriority);
    // Runs the function every msec milliseconds in the worker thread; the loop id, or -1.
    int startLoopInThread(const std::function<void()> &function, const unsigned int &msec);
    Deferred<> stopLoopInThread(const int &loopId);
    Deferred<> stopAllLoopsInThread();
    // Stops the loops, lets the pending callbacks run, then ends the thread;
    // resolved when the thread has finished.
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject *object);
    QString getThreadId() const;
    QThread *getThread() const;

private:
    QExplicitlySharedDataPointer<LambdaThreadWorkerData> d;
};
