#include "DeferredData.h"

#include <QDebug>

// Constructed in this order at start, destroyed in reverse order at exit.
QMutex DeferredDataBase::s_mutex;
QMap<QThread *, DeferredProxyObject *> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;
bool DeferredDataBase::s_isFirstTime = true;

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

DeferredProxyObject *DeferredDataBase::getObjectForThread(QThread *thread)
{
    QMutexLocker lock(&s_mutex);
    if (s_isFirstTime) {
        QObject::connect(&s_objExitCleaner, &QObject::destroyed, &s_objExitCleaner,
                         []() { qDebug("DeferredDataBase was deleted."); }, Qt::DirectConnection);
        s_isFirstTime = false;
    }

    auto it = s_threadMap.constFind(thread);
    if (it != s_threadMap.constEnd())
        return it.value();

    // A proxy object belongs to the thread that creates it, so only a thread
    // itself can make its own. Another thread asking for one that is gone
    // (its thread has finished) gets none.
    if (thread != QThread::currentThread())
        return nullptr;

    QObject::connect(
        thread, &QThread::finished, thread,
        [thread]() {
            DeferredProxyObject *proxy = nullptr;
            {
                QMutexLocker finishedLock(&s_mutex);
                proxy = s_threadMap.take(thread);
            }
            if (proxy)
                proxy->deleteLater();
        },
        Qt::DirectConnection);

    auto *proxy = new DeferredProxyObject;
    s_threadMap.insert(thread, proxy);
    return proxy;
}

bool DeferredDataBase::postToThread(QThread *thread, DeferredProxyEvent *event)
{
    {
        // Posting under the lock: a proxy object still in the map has not yet
        // been scheduled for deletion, so it is alive while we post to it.
        QMutexLocker lock(&s_mutex);
        auto it = s_threadMap.constFind(thread);
        if (it != s_threadMap.constEnd()) {
            QCoreApplication::postEvent(it.value(), event, Qt::HighEventPriority);
            return true;
        }
    }
    delete event;
    return false;
}
