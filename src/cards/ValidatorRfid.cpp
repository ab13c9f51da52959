/*
 * Turns a validator's JSON messages into Qt properties with change signals. fromJson updates this
 * object in place and handles the information and status parts independently, so one message may
 * carry either or both. Setters store a value before they signal, so directly connected handlers
 * read the new one. Slots and modules are rebuilt by each status message and signalled even when
 * their content is the same.
 */
#include "ValidatorRfid.h"

#include <QHash>

namespace {

template <typename T, typename Signal>
void update(ValidatorRfid *validator, T &member, const T &value, Signal signal)
{
    if (member == value)
        return;
    member = value;
    emit(validator->*signal)();
}

} // namespace

ValidatorRfid::ValidatorRfid(QObject *parent)
    : QObject(parent)
{
}

bool ValidatorRfid::enabled() const
{
    // Compares against the texts of mapState, so the two must change together; before the first
    // status the text is empty and this is false.
    return m_state == QLatin1String("Searching") || m_state == QLatin1String("CardFound");
}

SAM *ValidatorRfid::sam() const
{
    return m_sams.isEmpty() ? nullptr : m_sams.first();
}

ValidatorRfid *ValidatorRfid::fromJson(const QJsonObject &json)
{
    if (json.contains(QStringLiteral("firmware")))
        parseInfo(json);
    if (json.contains(QStringLiteral("state")))
        parseStatus(json);
    return this;
}

void ValidatorRfid::parseInfo(const QJsonObject &json)
{
    // A missing key reads as an empty string and replaces the earlier value.
    setFirmware(json.value(QStringLiteral("firmware")).toString());
    setModel(json.value(QStringLiteral("model")).toString());
    setManufacturer(json.value(QStringLiteral("manufacturer")).toString());
    setDeviceUid(json.value(QStringLiteral("uid")).toString());
}

void ValidatorRfid::parseStatus(const QJsonObject &json)
{
    setActive(json.value(QStringLiteral("active")).toBool());
    setError(json.value(QStringLiteral("error")).toString());
    // A state that is not a number reads as 0, "Init". Handlers called directly from here still
    // see the previous slots and modules.
    setState(mapState(json.value(QStringLiteral("state")).toInt()));
    setSlots(json.value(QStringLiteral("slots")).toArray());
    setSams(json.value(QStringLiteral("sams")).toArray());
}

void ValidatorRfid::setActive(bool active)
{
    update(this, m_active, active, &ValidatorRfid::activeChanged);
}

void ValidatorRfid::setFirmware(const QString &firmware)
{
    update(this, m_firmware, firmware, &ValidatorRfid::firmwareChanged);
}

void ValidatorRfid::setVersion(const QString &version)
{
    update(this, m_version, version, &ValidatorRfid::versionChanged);
}

void ValidatorRfid::setManufacturer(const QString &manufacturer)
{
    update(this, m_manufacturer, manufacturer, &ValidatorRfid::manufacturerChanged);
}

void ValidatorRfid::setModel(const QString &model)
{
    update(this, m_model, model, &ValidatorRfid::modelChanged);
}

void ValidatorRfid::setDeviceUid(const QString &deviceUid)
{
    update(this, m_deviceUid, deviceUid, &ValidatorRfid::deviceUidChanged);
}

void ValidatorRfid::setError(const QString &error)
{
    update(this, m_error, error, &ValidatorRfid::errorChanged);
}

void ValidatorRfid::setState(const QString &state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
    // Sent for any state change, even Idle to Updating, where enabled stays false.
    emit enabledChanged();
}

void ValidatorRfid::setSlots(const QJsonArray &flags)
{
    m_slots.clear();
    m_slots.reserve(flags.size());
    // False flags count too: [true, false] makes numberOfSlots 2.
    for (const QJsonValue &value : flags)
        m_slots.append(value.toBool());
    emit numberOfSlotsChanged();
}

void ValidatorRfid::setSams(const QJsonArray &sams)
{
    // Deletion waits for the event loop, so handlers still holding an old module can finish;
    // pointers from sam() must not be kept beyond that.
    for (SAM *sam : qAsConst(m_sams))
        sam->deleteLater();
    m_sams.clear();
    for (const QJsonValue &value : sams)
        m_sams.append(new SAM(value.toObject(), this));
    emit samChanged();
}

QString ValidatorRfid::mapState(int state)
{
    static const QHash<int, QString> names{
        {0, QStringLiteral("Init")},      {1, QStringLiteral("Idle")},
        {2, QStringLiteral("Searching")}, {3, QStringLiteral("CardFound")},
        {4, QStringLiteral("Updating")},  {5, QStringLiteral("Error")},
    };
    return names.value(state, QStringLiteral("Unknown"));
}
