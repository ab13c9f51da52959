/*
 * Copies a JSON description of a module into an object and signals just the members that differ.
 * Both the JSON constructor and later refreshes go through fromJson(), which hands each member to
 * the update() helper. Loading the same description twice therefore emits nothing the second time.
 */
#include "SAM.h"

namespace {

// Replaces member with value and emits signal only on a change.
template <typename T, typename Signal>
void update(SAM *sam, T &member, const T &value, Signal signal)
{
    if (member == value)
        return;
    // Assigned before the signal, so that a slot calling the getter reads the new value.
    member = value;
    emit(sam->*signal)();
}

} // namespace

SAM::SAM(QObject *parent)
    : QObject(parent)
{
}

SAM::SAM(const QJsonObject &json, QObject *parent)
    : QObject(parent)
{
    // Nobody can be connected to this object yet, so the signals of this first load reach no slot.
    fromJson(json);
}

void SAM::fromJson(const QJsonObject &json)
{
    QDate production = QDate::fromString(json.value(QStringLiteral("production")).toString(),
                                         QStringLiteral("yyyy-MM-dd"));
    // An unreadable date is stored as the null date, so repeating it causes no further signal.
    if (!production.isValid())
        production = QDate();

    // Members change one by one: a slot of slotChanged still sees the old values of those below.
    update(this, m_slot, json.value(QStringLiteral("slot")).toInt(), &SAM::slotChanged);
    update(this, m_enabled, json.value(QStringLiteral("enabled")).toBool(), &SAM::enabledChanged);
    update(this, m_unlocked, json.value(QStringLiteral("unlocked")).toBool(), &SAM::unlockedChanged);
    update(this, m_atr, json.value(QStringLiteral("atr")).toString(), &SAM::atrChanged);
    update(this, m_batch, json.value(QStringLiteral("batch")).toString(), &SAM::batchChanged);
    update(this, m_mode, json.value(QStringLiteral("mode")).toString(), &SAM::modeChanged);
    update(this, m_name, json.value(QStringLiteral("name")).toString(), &SAM::nameChanged);
    update(this, m_production, production, &SAM::productionChanged);
    update(this, m_uid, json.value(QStringLiteral("uid")).toString(), &SAM::uidChanged);
    update(this, m_vendor, json.value(QStringLiteral("vendor")).toString(), &SAM::vendorChanged);
    update(this, m_version, json.value(QStringLiteral("version")).toString(), &SAM::versionChanged);
}
