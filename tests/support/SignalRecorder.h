#pragma once

#include <QByteArrayList>
#include <QObject>

// Records, in order, the names of the signals an object emits: every signal
// the object's class declares below QObject, or only the listed ones.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(QObject *watched, const QByteArrayList &only = {});

    QByteArrayList names() const { return m_names; }
    int count(const QByteArray &name) const { return int(m_names.count(name)); }
    void clear() { m_names.clear(); }

private slots:
    void hit();

private:
    QByteArrayList m_names;
};
