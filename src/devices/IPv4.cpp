/*
 * Holds five IPv4 settings as texts in one map, with a getter and a setter for each. Every setter
 * goes through store() and emits its signal only when the text really changed. fromMap() uses the
 * same setters, and toMap() hands out the map itself.
 */
#include "IPv4.h"

namespace {
const QString KeyAddress = QStringLiteral("address");
const QString KeyNetmask = QStringLiteral("netmask");
const QString KeyGateway = QStringLiteral("gateway");
const QString KeyDns0 = QStringLiteral("dns0");
const QString KeyDns1 = QStringLiteral("dns1");
} // namespace

IPv4::IPv4(QObject *parent)
    : QObject(parent)
{
}

QString IPv4::address() const
{
    // value() does not insert, so reading an absent key gives an empty text and leaves the map as
    // it was.
    return m_map.value(KeyAddress).toString();
}

QString IPv4::gateway() const
{
    return m_map.value(KeyGateway).toString();
}

QString IPv4::mask() const
{
    return m_map.value(KeyNetmask).toString();
}

QString IPv4::dns0() const
{
    return m_map.value(KeyDns0).toString();
}

QString IPv4::dns1() const
{
    return m_map.value(KeyDns1).toString();
}

bool IPv4::store(const QString &key, const QString &value)
{
    // The inserting lookup leaves the key in the map (with an invalid value
    // when it was absent), which the owners' map comparisons rely on.
    QVariant &stored = m_map[key];
    // An invalid value reads as an empty text, so storing "" under an absent key adds the key but
    // returns false, and no signal follows.
    if (stored.toString() == value)
        return false;
    stored = value;
    return true;
}

void IPv4::setAddress(const QString &value)
{
    if (store(KeyAddress, value))
        emit addressChanged();
}

void IPv4::setGateway(const QString &value)
{
    if (store(KeyGateway, value))
        emit gatewayChanged();
}

void IPv4::setMask(const QString &value)
{
    if (store(KeyNetmask, value))
        emit maskChanged();
}

void IPv4::setDns0(const QString &value)
{
    if (store(KeyDns0, value))
        emit dns0Changed();
}

void IPv4::setDns1(const QString &value)
{
    if (store(KeyDns1, value))
        emit dns1Changed();
}

void IPv4::fromMap(const QVariantMap &map)
{
    // Each setter signals on its own, so a slot run by addressChanged still sees the old netmask,
    // gateway and name servers.
    setAddress(map.value(KeyAddress).toString());
    setMask(map.value(KeyNetmask).toString());
    setGateway(map.value(KeyGateway).toString());
    setDns0(map.value(KeyDns0).toString());
    setDns1(map.value(KeyDns1).toString());
}

const QVariantMap &IPv4::toMap() const
{
    // A reference to the live map: later setter calls show through it, so copy it to keep a
    // snapshot.
    return m_map;
}
