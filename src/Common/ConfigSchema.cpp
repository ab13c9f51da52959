/*
 * Holds the table of known configuration keys and judges values against it. check() finds the
 * key's entry by hash and converts the value by the entry's type: whole numbers through toWhole(),
 * booleans through toBoolean(), the text types through toText() into checkText(). An empty string
 * from these checks means that the value suits; any other string is the reason for the refusal.
 * The table and its index are built once, at first use, and not changed afterwards, so the
 * pointers that find() hands out stay good. shown() asks the same table whether a log line must
 * mask the value.
 */
#include "ConfigSchema.h"

#include "LogText.h"

#include <QColor>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <climits>
#include <cmath>

namespace {

using Entry = ConfigSchema::Entry;

// In seconds. Entries in another unit convert: Day * 1000 is a day in milliseconds, Day / Minute
// is 1440, a day in minutes.
const qint64 Minute = 60;
const qint64 Hour = 60 * Minute;
const qint64 Day = 24 * Hour;
// The longest time-out or request wait in milliseconds: ten minutes.
const qint64 MaxWaitMsec = 10 * Minute * 1000;

// Both bounds are themselves allowed: check() refuses a value below `min` or above `max`.
Entry integer(const QString &key, qint64 min, qint64 max)
{
    Entry e;
    e.key = key;
    e.type = ConfigSchema::Integer;
    e.min = min;
    e.max = max;
    return e;
}

// Leaves `min` and `max` at 0, which the text and boolean checks do not look at. An Integer entry
// has to come from integer(), or 0 would be its one allowed value.
Entry typed(const QString &key, ConfigSchema::Type type)
{
    Entry e;
    e.key = key;
    e.type = type;
    return e;
}

Entry choice(const QString &key, const QStringList &choices)
{
    Entry e = typed(key, ConfigSchema::Choice);
    e.choices = choices;
    return e;
}

// Wraps the result of another builder, so that an entry of any type can be marked. The mark
// changes what shown() prints, not what check() accepts.
Entry secret(Entry e)
{
    e.secret = true;
    return e;
}

// Keys must be written here in their key form: find() reduces the name it is asked for, but takes
// the table's own spelling as it stands. Of two entries with one key, the later would win in
// find().
QList<Entry> buildEntries()
{
    using S = ConfigSchema;
    QList<Entry> list = {
        integer("log/level", 0, 4), // 4: Qt's own categories too
        typed("log/syslog", S::Boolean),
        typed("log/stderr", S::Boolean),
        typed("log/color", S::Boolean),

        typed("mqtt/host", S::Host),
        integer("mqtt/port", 1, 65535),
        typed("mqtt/username", S::Text),
        secret(typed("mqtt/password", S::Text)),
        typed("mqtt/base", S::Topic),

        secret(typed("gui/settingsPin", S::Pin)),
        typed("gui/showCursor", S::Boolean),
        typed("gui/locale", S::Locale),
        integer("gui/displayOffMin", 0, 86400), // 0: the display stays on
        integer("gui/shutdownDelaySec", 0, Hour),
        typed("gui/showErrorDesc", S::Boolean),
        typed("gui/screenSaverBg", S::Colour),
        typed("gui/screenSaverImg", S::Url),

        typed("topics/update", S::Topic),
        typed("topics/inspector", S::Topic),
        typed("topics/network", S::Topic),
        typed("topics/rfid", S::Topic),
        typed("topics/dispenser", S::Topic),

        integer("cameras/cameraPostTimeoutMsec", 1, MaxWaitMsec),
        integer("cameras/numberOfRetries", 0, 10),
        integer("cameras/serverPort", 0, 65535), // 0: no push server
        typed("cameras/settingsFile", S::Path),
        integer("cameras/statusIntervalMsec", 1000, Day * 1000),
        integer("cameras/triggerDelayMsec", 0, 60000),
        integer("cameras/triggerRespTimeoutMsec", 1, MaxWaitMsec),
        // Read when present; it has no default.
        integer("cameras/responseTimeoutMsec", 1, MaxWaitMsec),

        typed("barrier/url", S::Url),
        integer("barrier/timeout", 1, 60000),
        integer("barrier/retries", 0, 10),
        integer("barrier/unitId", 0, 255),

        typed("card-bo/url", S::Url),
        typed("card-bo/pubCert", S::Path),
        typed("card-bo/privKey", S::Path),
        typed("card-bo/rootCA", S::Path),
        typed("card-bo/ignoreSslErrors", S::Boolean),
        // Below 1: the heartbeat comes every 30 s.
        integer("card-bo/hbIntervalSec", INT_MIN, Day),
        typed("card-bo/hbPolicy", S::Text),
        integer("card-bo/respTimeoutMsec", 1, MaxWaitMsec),

        typed("terminal/deviceId", S::Path),
        typed("terminal/customsId", S::Path),
        typed("terminal/locationId", S::Path),
        integer("terminal/collectTimeoutSec", 1, Hour),
        integer("terminal/storageBoxCapacity", 0, 100000),
        choice("terminal/cardReturnMode", { "", "auto", "esb", "true", "false" }),

        integer("esb/responseTimeoutMsec", 1, MaxWaitMsec),
        integer("esb/hbIntervalSec", 1, Day),
        typed("esb/ignoreSslErrors", S::Boolean),
        typed("esb/url", S::Url),

        typed("local/url", S::Url),
        integer("local/responseTimeoutMsec", 1, MaxWaitMsec),
        typed("local/scaleId", S::Text),
        typed("local/ignoreSslErrors", S::Boolean),

        typed("zone/terminal", S::Url),
        // 0: occupied until the peer frees the zone.
        integer("zone/occupancyTimeoutMin", 0, Day / Minute),
    };
    // Three entries for each camera, such as "cameras/alpr1", "cameras/alpr1Mode" and
    // "cameras/alpr1FreeFlowRetentPeriodSec".
    for (const char *camera : { "alpr1", "alpr2", "ccr1", "ccr2" }) {
        const QString key = QStringLiteral("cameras/") + QLatin1String(camera);
        list.append(typed(key, S::Url));
        // Exactly "freeFlow" is free-flow; any other text is signalled.
        list.append(typed(key + QStringLiteral("Mode"), S::Line));
        list.append(integer(key + QStringLiteral("FreeFlowRetentPeriodSec"), 0, Day));
    }
    return list;
}

// A lower bound of INT_MIN reads as "any": "card-bo/hbIntervalSec" gives "out of range any to
// 86400". The bound still holds in check(), so a number below INT_MIN is refused.
QString range(const Entry &e)
{
    const auto bound = [](qint64 v) { return v == INT_MIN ? QStringLiteral("any") : QString::number(v); };
    return QStringLiteral("out of range %1 to %2").arg(bound(e.min), bound(e.max));
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

// The text a value reads as, for the text types: text itself, or a number or
// a boolean written out. False for no value, lists and maps.
bool toText(const QVariant &value, QString *out)
{
    switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        *out = value.toString();
        return true;
    default:
        return false;
    }
}

bool oneLine(const QString &text)
{
    // Control characters, tab included, and DEL are refused. Empty text passes, so a type that
    // needs content must test for it itself.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Every pattern below matches the whole value: \A and \z, since "$" would
// also match before a final line break.
QString checkText(const Entry &e, const QString &text)
{
    switch (e.type) {
    case ConfigSchema::Text:
        return QString();
    case ConfigSchema::Line:
        return oneLine(text) ? QString() : QStringLiteral("not on one line");
    case ConfigSchema::Path:
        return oneLine(text) ? QString() : QStringLiteral("not a path on one line");
    case ConfigSchema::Url: {
        if (text.isEmpty())
            return QString(); // not configured
        // A bare host or host:port stands for a URL of the reader's own scheme.
        const QString full = text.contains(QLatin1String("//")) ? text : QStringLiteral("x://") + text;
        // Parsed as the readers parse it.
        const QUrl url(full, QUrl::TolerantMode);
        // The line test looks at the raw text, because tolerant parsing corrects some mistakes
        // instead of refusing them.
        return oneLine(text) && url.isValid() ? QString() : QStringLiteral("not a URL");
    }
    case ConfigSchema::Host: {
        // Tests characters and length, not structure. The colon and the brackets let IPv6
        // addresses such as "[::1]" through; empty text is refused.
        static const QRegularExpression host(QStringLiteral("\\A[A-Za-z0-9._:\\[\\]-]{1,253}\\z"));
        return host.match(text).hasMatch() ? QString() : QStringLiteral("not a host name or address");
    }
    case ConfigSchema::Topic:
        if (text.isEmpty())
            return QStringLiteral("empty");
        if (text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('#')))
            return QStringLiteral("holds a wildcard");
        // The limit counts UTF-8 bytes, not characters: 600 Greek letters take 1200 bytes and are
        // refused.
        if (!oneLine(text) || text.toUtf8().size() > 1024)
            return QStringLiteral("not a topic");
        return QString();
    case ConfigSchema::Locale: {
        // "el" and "el_GR" pass; "el-GR", "EL" and empty text do not.
        static const QRegularExpression locale(QStringLiteral("\\A[a-z]{2,3}(_[A-Z]{2})?\\z"));
        return locale.match(text).hasMatch() ? QString() : QStringLiteral("not a locale name");
    }
    case ConfigSchema::Colour:
        return oneLine(text) && QColor::isValidColor(text) ? QString() : QStringLiteral("not a colour");
    case ConfigSchema::Choice:
        // The comparison minds case, so "Auto" is refused where "auto" is listed. A boolean has
        // been written out by toText() before, so true matches the choice "true".
        return e.choices.contains(text) ? QString()
                                        : QStringLiteral("not one of: \"%1\"").arg(e.choices.join(QStringLiteral("\", \"")));
    case ConfigSchema::Pin: {
        // The optional group lets the empty PIN through; "123" is refused as too short.
        static const QRegularExpression pin(QStringLiteral("\\A([0-9]{4,12})?\\z"));
        return pin.match(text).hasMatch() ? QString() : QStringLiteral("not 4 to 12 digits");
    }
    // Integer and Boolean do not get here from check(), which handles them itself.
    default:
        return QString();
    }
}

} // namespace

const QList<ConfigSchema::Entry> &ConfigSchema::entries()
{
    // The list must not be changed once built: the index in find() points at its elements.
    static const QList<Entry> list = buildEntries();
    return list;
}

QString ConfigSchema::keyForm(const QString &name)
{
    // The common case costs no copy.
    if (!name.startsWith(QLatin1Char('/')) && !name.endsWith(QLatin1Char('/')) && !name.contains(QLatin1String("//")))
        return name;
    // A name made of slashes alone has no pieces left and gives an empty key.
    return name.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

const ConfigSchema::Entry *ConfigSchema::find(const QString &key)
{
    // Readers look keys up at every use (some at every request): by hash.
    static const QHash<QString, const Entry *> index = [] {
        QHash<QString, const Entry *> byKey;
        // `e` must stay a reference: the index keeps its address, and a copy would be gone after
        // the loop step.
        for (const Entry &e : entries())
            byKey.insert(e.key, &e);
        return byKey;
    }();
    return index.value(keyForm(key), nullptr);
}

// `out` is written only when the result is true, so a caller's preset value survives a failure.
bool ConfigSchema::toWhole(const QVariant &value, qint64 *out)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        *out = value.toLongLong();
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        // A larger value would turn negative in the cast to qint64.
        if (v > qulonglong(LLONG_MAX))
            return false;
        *out = qint64(v);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        // 3.0 gives 3, while 3.5, infinity and NaN are refused. The bound of 2^53 itself is still
        // taken.
        const double d = value.toDouble();
        // Beyond 2^53 a double holds no exact whole number.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0)
            return false;
        *out = qint64(d);
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        bool ok = false;
        // Base 10 is fixed, so "0x10" is refused and " 010 " gives 10.
        const qint64 v = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            *out = v;
        return ok;
    }
    default:
        return false;
    }
}

// Numbers are no booleans here: 1 and "1" are both refused, and `out` then stays as it was.
bool ConfigSchema::toBoolean(const QVariant &value, bool *out)
{
    if (value.userType() == QMetaType::Bool) {
        *out = value.toBool();
        return true;
    }
    if (!isText(value))
        return false;
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        *out = true;
        return true;
    }
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        *out = false;
        return true;
    }
    return false;
}

QString ConfigSchema::check(const QString &key, const QVariant &value)
{
    const Entry *e = find(key);
    if (!e)
        return QString();
    // Comes after the lookup, so a missing value is refused for known keys only.
    if (!value.isValid() || value.userType() == QMetaType::Nullptr)
        return QStringLiteral("no value");
    switch (e->type) {
    case Integer: {
        qint64 whole = 0;
        // For "mqtt/port", 443 and "443" both pass, and 70000 gives "out of range 1 to 65535".
        if (toWhole(value, &whole))
            return whole < e->min || whole > e->max ? range(*e) : QString();
        // The value is refused in any case from here on; what follows picks the reason. 3.5 is
        // "not a whole number" and "abc" is "not a number".
        double d = 0;
        bool number = value.userType() == QMetaType::Double;
        if (number)
            d = value.toDouble();
        else if (isText(value))
            d = value.toString().trimmed().toDouble(&number);
        // Text too long for 64 bits, such as "99999999999999999999", still reads as a double near
        // 1e20 and so is reported as out of range.
        if (number && std::isfinite(d))
            return std::fabs(d) > 9007199254740992.0 ? range(*e) : QStringLiteral("not a whole number");
        return QStringLiteral("not a number");
    }
    case Boolean: {
        bool b = false;
        return toBoolean(value, &b) ? QString() : QStringLiteral("not true or false");
    }
    default: {
        QString text;
        if (!toText(value, &text))
            return QStringLiteral("not a text");
        return checkText(*e, text);
    }
    }
}

// find() reduces the spelling, so "/mqtt/password/" counts as secret too. An unknown key does not.
bool ConfigSchema::isSecret(const QString &key)
{
    const Entry *e = find(key);
    return e && e->secret;
}

QStringList ConfigSchema::secretKeys()
{
    QStringList keys;
    for (const Entry &e : entries()) {
        if (e.secret)
            keys.append(e.key);
    }
    return keys;
}

QString ConfigSchema::shown(const QString &key, const QVariant &value)
{
    // Tested before the value is formatted, so that no part of a secret reaches the text.
    if (isSecret(key))
        return LogText::mask;
    const QJsonValue json = QJsonValue::fromVariant(value);
    QString text;
    // A JSON document takes an object or an array at its top. Anything else is wrapped in an array
    // of one and the brackets are cut off again: ["abc"] becomes "abc", quotes kept.
    if (json.isObject())
        text = QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    else if (json.isArray())
        text = QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    else
        text = QString::fromUtf8(QJsonDocument(QJsonArray{ json }).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    const int MaxShown = 200;
    // Cut before LogText::line() gets the text, which is then at most 203 characters long, dots
    // included.
    if (text.size() > MaxShown)
        text = text.left(MaxShown) + QStringLiteral("...");
    return LogText::line(text);
}
