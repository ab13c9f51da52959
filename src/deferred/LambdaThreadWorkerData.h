#pragma once

#include "Deferred.h"

#include <QEvent>
#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

// Carries one callback to the worker object.
class LambdaThreadWorkerDataEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 666);

    LambdaThreadWorkerDataEvent();
    ~LambdaThreadWorkerDataEvent() override;

    std::function<void()> callback;
};

// Lives in the worker thread: runs the posted callbacks and owns the loop timers.
class LambdaThreadWorkerObjectData : public QObject
{
    Q_OBJECT

public:
    LambdaThreadWorkerObjectData();
    ~LambdaThreadWorkerObjectData() override;

    bool event(QEvent *e) override;

    int incrementCallbackCount();
    int decrementCallbackCount();
    // Callbacks posted and not yet run.
    int callbackCount() const;

signals:
    void finishedProcessingCallbacks();

protected:
    void timerEvent(QTimerEvent *e) override;

private:
    friend class LambdaThreadWorkerData;

    // A loop's timer and function (worker thread only): started, the timer id; stopped by that id.
    int startLoopTimer(const std::function<void()> &function, int msec);
    void stopLoopTimer(int timerId);

    QMap<int, std::function<void()>> mLoopFunctions; // timer id -> function; worker thread only
    int mCallbackCount = 0;
    mutable QMutex mMutex;
};

// The shared state of a lambda thread worker: the thread, its worker object
// and the loops running in it.
class LambdaThreadWorkerData : public QSharedData
{
public:
    LambdaThreadWorkerData();
    ~LambdaThreadWorkerData();

    LambdaThreadWorkerData(const LambdaThreadWorkerData &) = delete;
    LambdaThreadWorkerData &operator=(const LambdaThreadWorkerData &) = delete;

    bool execInThread(const std::function<void()> &callback, const Qt::EventPriority &priority);
    int startLoopInThread(const std::function<void()> &function, const unsigned int &msec);
    Deferred<> stopLoopInThread(const int &loopId);
    Deferred<> stopAllLoopsInThread();
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject *object);
    QString getThreadId() const;
    QThread *getThread() const;

private:
    using Ptr = QExplicitlySharedDataPointer<LambdaThreadWorkerData>;

    // Whether work is still accepted: the thread runs and no quit was asked.
    bool isOpen() const;
    bool isThreadFinished() const;

    QPointer<QThread> mThread;
    LambdaThreadWorkerObjectData *mWorkerObject = nullptr;
    QString mThreadId;
    QMap<int, int> mLoops; // loop id -> timer id; worker thread only
    int mLastLoopId = 0;
    std::atomic<bool> mQuitting { false };
};
