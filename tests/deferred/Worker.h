#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

// A thread running its own event loop, and a way to run code in it.
class Worker
{
public:
    Worker()
    {
        thread.start();
        context.moveToThread(&thread);
    }
    ~Worker() { stop(); }

    // Runs f in the worker thread and waits for it.
    template<class F>
    void run(F f)
    {
        QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
    }

    // Queues f in the worker thread without waiting.
    template<class F>
    void post(F f)
    {
        QMetaObject::invokeMethod(&context, f, Qt::QueuedConnection);
    }

    void stop()
    {
        if (thread.isRunning()) {
            thread.quit();
            thread.wait();
        }
    }

    QThread thread;
    QObject context;
};
