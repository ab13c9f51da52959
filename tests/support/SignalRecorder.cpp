/*
 * Connects one slot to many signals of the watched object and finds out in the slot which of them
 * fired.
 */
#include "SignalRecorder.h"

#include <QMetaMethod>

SignalRecorder::SignalRecorder(QObject *watched, const QByteArrayList &only)
{
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("hit()"));
    const QMetaObject *meta = watched->metaObject();
    // Starting past QObject's own methods leaves out destroyed and objectNameChanged.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        if (!only.isEmpty() && !only.contains(method.name()))
            continue;
        // Direct, so names are noted during the emission, in order.
        connect(watched, method, this, slot, Qt::DirectConnection);
    }
}

void SignalRecorder::hit()
{
    m_names << sender()->metaObject()->method(senderSignalIndex()).name();
}
