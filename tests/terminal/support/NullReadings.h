#pragma once

// A lane engine whose capture hands the passage, next to what the cameras
// delivered, a null reading under each of the given names: a camera that
// delivered nothing, which the camera manager itself never reports.

#include "Deferred.h"
#include "EngineHost.h"
#include "Session.h"
#include "ZIVReading.h"

#include <QSharedPointer>
#include <QStringList>

template <class Base>
class NullReadings : public Base
{
public:
    NullReadings(EngineHost *host, const QStringList &names)
        : Base(host)
        , m_names(names)
    {
    }

protected:
    Deferred<Session::Readings> captureReadings(const QString &uuid) override
    {
        Deferred<Session::Readings> out;
        const QStringList names = m_names;
        Base::captureReadings(uuid)
                .done([out, names](Session::Readings readings) {
                    for (const QString &name : names)
                        readings.insert(name, QSharedPointer<ZIVReading>());
                    out.resolve(readings);
                })
                .fail([out](const Session::Readings &readings) { out.reject(readings); });
        return out;
    }

private:
    QStringList m_names;
};
