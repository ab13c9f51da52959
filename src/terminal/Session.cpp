/*
 * Holds the data of a vehicle passage and announces changes through signals. The setters store a
 * value and emit when it differs from the one held; the card is the exception and is stored
 * silently. No order of states is enforced here, so that is up to the caller. The reading getters
 * choose among the cameras' entries in the map and give a null pointer where there is none.
 */
#include "Session.h"

#include "ChangeOnly.h"

#include <QMetaType>

Session::Session(QObject *parent)
    : QObject(parent)
{
    // Queued connections need the type registered under the name used in stateChanged's signature.
    qRegisterMetaType<Session::State>("Session::State");
}

void Session::setState(State state)
{
    // Read first, because storeChanged overwrites the member and the signal has to carry the old
    // state.
    const State previous = m_state;
    if (storeChanged(m_state, state))
        emit stateChanged(previous, state);
}

QString Session::stateToStr(State state)
{
    // Indexed by the enum's value, so the order has to follow Session::State: 6 gives
    // "WaitCollect". A state added to the enum needs its name at the same position.
    static const char *const names[] = {"Stopped",     "Idle",        "DataCollect", "WaitUser", "Permission",
                                        "CardProcess", "WaitCollect", "Exit",        "PostExit", "Error"};
    const int index = int(state);
    if (index < 0 || index >= int(sizeof names / sizeof names[0]))
        return QStringLiteral("Unknown");
    return QLatin1String(names[index]);
}

void Session::setResult(bool value)
{
    if (storeChanged(m_result, value))
        emit resultChanged();
}

void Session::setError(const QString &value)
{
    if (storeChanged(m_error, value))
        emit errorChanged();
}

void Session::setStart(const QDateTime &value)
{
    if (storeChanged(m_start, value))
        emit startChanged();
}

void Session::setEnd(const QDateTime &value)
{
    if (storeChanged(m_end, value))
        emit endChanged();
}

void Session::setUuid(const QString &value)
{
    if (storeChanged(m_uuid, value))
        emit uuidChanged();
}

void Session::setType(const QString &value)
{
    if (storeChanged(m_type, value))
        emit typeChanged();
}

void Session::setDeviceId(const QString &value)
{
    if (storeChanged(m_deviceId, value))
        emit deviceIdChanged();
}

void Session::setCustomsId(const QString &value)
{
    if (storeChanged(m_customsId, value))
        emit customsIdChanged();
}

void Session::setLocationId(const QString &value)
{
    if (storeChanged(m_locationId, value))
        emit locationIdChanged();
}

void Session::setReadings(const Readings &value)
{
    // Equal keys holding the same readings (pointer comparison).
    if (storeChanged(m_readings, value))
        emit readingsChanged();
}

void Session::setCardId(const QString &value)
{
    if (storeChanged(m_cardId, value))
        emit cardIdChanged();
}

void Session::setCard(const QSharedPointer<VEXAv1Card> &value)
{
    m_card = value;
}

void Session::setCardReturned(bool value)
{
    if (storeChanged(m_cardReturned, value))
        emit cardReturnedChanged();
}

void Session::setButtonPressed(bool value)
{
    if (storeChanged(m_buttonPressed, value))
        emit buttonPressedChanged();
}

QSharedPointer<ZIVReading> Session::alprReading(const QString &name) const
{
    // A named camera gets no fallback: its entry is returned as it is, even when null.
    if (!name.isEmpty())
        return m_readings.value(name);
    const QSharedPointer<ZIVReading> first = m_readings.value(QStringLiteral("alpr1"));
    return first ? first : m_readings.value(QStringLiteral("alpr2"));
}

QSharedPointer<ZIVReading> Session::ccrReading(const QString &name) const
{
    if (!name.isEmpty())
        return m_readings.value(name);
    const QSharedPointer<ZIVReading> first = m_readings.value(QStringLiteral("ccr1"));
    // Unlike the plate cameras, a reading that exists is not enough here. If "ccr1" read "NONE",
    // the result is the entry of "ccr2", even when that is null.
    if (first && !first->containerCode().isEmpty() && first->containerCode() != QLatin1String("NONE"))
        return first;
    return m_readings.value(QStringLiteral("ccr2"));
}

QList<QSharedPointer<ZIVReading>> Session::ccrReadings() const
{
    QList<QSharedPointer<ZIVReading>> list;
    // QMap iterates in key order, so "ccr1" comes before "ccr2" whatever the order of insertion.
    for (auto it = m_readings.constBegin(); it != m_readings.constEnd(); ++it) {
        if (it.key().contains(QLatin1String("ccr")))
            list << it.value();
    }
    return list;
}
