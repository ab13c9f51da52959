#include "Config.h"

#include "ConfigSchema.h"
#include "LogText.h"
#include "Utils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <climits>

namespace {

const char *const kTag = "[Config] ";

// Decodes a key or section name of the INI file: "%XX" and "%UXXXX" escapes,
// a backslash standing for a slash; other bytes are taken as Latin-1.
QString unescapeIniKey(const QByteArray &raw)
{
    QString out;
    const int n = raw.size();
    int i = 0;
    while (i < n) {
        const char ch = raw.at(i);
        if (ch == '\\') {
            out += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != '%' || i == n - 1) {
            out += QLatin1Char(ch);
            ++i;
            continue;
        }
        int first = i + 1;
        int digits = 2;
        if (raw.at(first) == 'U') {
            ++first;
            digits = 4;
        }
        bool ok = false;
        const ushort code = first + digits <= n ? raw.mid(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        out += QChar(code);
        i = first + digits;
    }
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the value part of a "key=value" line the way the INI reader decodes
// a single text (escapes, quotes, blanks around it), except that a comma is an
// ordinary character: the value's whole text is kept.
QString unescapeIniText(const QByteArray &s)
{
    static const char escapes[][2] = { { 'a', '\a' }, { 'b', '\b' }, { 'f', '\f' }, { 'n', '\n' },
                                       { 'r', '\r' }, { 't', '\t' }, { 'v', '\v' }, { '"', '"' },
                                       { '?', '?' },  { '\'', '\'' }, { '\\', '\\' } };
    QString out;
    const int n = s.size();
    int i = 0;
    bool inQuotes = false;
    bool quoted = false;
    while (i < n && isBlank(s.at(i)))
        ++i;
    int chopLimit = 0;
    while (i < n) {
        const char ch = s.at(i);
        if (ch == '\\') {
            ++i;
            if (i >= n)
                break;
            const char e = s.at(i++);
            bool known = false;
            for (const auto &esc : escapes) {
                if (e == esc[0]) {
                    out += QLatin1Char(esc[1]);
                    known = true;
                    break;
                }
            }
            if (!known) {
                if (e == 'x' && i < n && hexValue(s.at(i)) >= 0) {
                    int value = 0;
                    while (i < n && hexValue(s.at(i)) >= 0)
                        value = (value << 4) + hexValue(s.at(i++));
                    out += QChar(ushort(value));
                } else if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    while (i < n && s.at(i) >= '0' && s.at(i) <= '7')
                        value = (value << 3) + (s.at(i++) - '0');
                    out += QChar(ushort(value));
                } else if ((e == '\n' || e == '\r') && i < n) {
                    const char e2 = s.at(i);
                    if ((e2 == '\n' || e2 == '\r') && e2 != e)
                        ++i;
                }
            }
            chopLimit = out.size();
        } else if (ch == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                while (i < n && isBlank(s.at(i)))
                    ++i;
                chopLimit = out.size();
            }
        } else {
            int j = i + 1;
            while (j < n && s.at(j) != '\\' && s.at(j) != '"')
                ++j;
            out += QString::fromLatin1(s.constData() + i, j - i);
            i = j;
        }
    }
    if (!quoted) {
        int end = out.size();
        while (end > chopLimit && (out.at(end - 1) == QLatin1Char(' ') || out.at(end - 1) == QLatin1Char('\t')))
            --end;
        out.truncate(end);
    }
    if (out.startsWith(QLatin1String("@@")))
        out.remove(0, 1);
    return out;
}

// The whole text of every "key=value" line of an INI file, by full key
// ("group/name"). Used for values that the INI reader splits at commas.
QMap<QString, QString> readIniTexts(const QString &fileName)
{
    QMap<QString, QString> texts;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    const QByteArray data = file.readAll();
    const int n = data.size();
    QString section;
    int i = 0;
    while (i < n) {
        // One logical line: a backslash escapes the next byte, line ends included.
        const int start = i;
        while (i < n && data.at(i) != '\n' && data.at(i) != '\r') {
            if (data.at(i) == '\\' && i + 1 < n) {
                i += 2;
                if (data.at(i - 1) == '\r' && i < n && data.at(i) == '\n')
                    ++i;
            } else {
                ++i;
            }
        }
        const QByteArray line = data.mid(start, i - start);
        while (i < n && (data.at(i) == '\n' || data.at(i) == '\r'))
            ++i;

        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#'))
            continue;
        if (trimmed.startsWith('[')) {
            const int close = trimmed.indexOf(']');
            const QString name = unescapeIniKey(trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed());
            if (name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                section.clear();
            else if (name.compare(QLatin1String("%general"), Qt::CaseInsensitive) == 0)
                section = name.mid(1);
            else
                section = name;
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QString name = unescapeIniKey(line.left(eq).trimmed());
        const QString key = section.isEmpty() ? name : section + QLatin1Char('/') + name;
        texts.insert(key, unescapeIniText(line.mid(eq + 1)));
    }
    return texts;
}

// The warning for a value that does not suit its key, after the words given;
// empty when it suits.
QString unsuitable(const char *what, const QString &key, const QVariant &value)
{
    const QString why = ConfigSchema::check(key, value);
    if (why.isEmpty())
        return QString();
    // The value last: a secret's is masked up to the end of the line.
    return LogText::line(QStringLiteral("WARN: %1 (%2) : %3 = %4")
                             .arg(QLatin1String(what), why, key, ConfigSchema::shown(key, value)));
}

void warn(const QString &line)
{
    if (!line.isEmpty())
        qWarning().noquote().nospace() << kTag << line;
}

bool isList(const QVariant &v)
{
    return v.userType() == QMetaType::QStringList || v.userType() == QMetaType::QVariantList;
}

// Whether a secret key holds a value other than its built-in one, which
// tells nothing that the program itself does not.
bool holdsSecret(const QMap<QString, QVariant> &settings, const QMap<QString, QVariant> &defaults)
{
    const QStringList keys = ConfigSchema::secretKeys();
    return std::any_of(keys.begin(), keys.end(), [&](const QString &key) {
        const QVariant value = settings.value(key);
        return !value.toString().isEmpty() && value != defaults.value(key);
    });
}

// A file that others can read is its owner's only before a secret goes into
// it, with a warning; one without a secret keeps its mode.
void narrowForSecret(const QString &fileName, const QMap<QString, QVariant> &settings,
                     const QMap<QString, QVariant> &defaults)
{
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    if (!(QFileInfo(fileName).permissions() & others) || !holdsSecret(settings, defaults))
        return;
    Utils::narrowToOwner(fileName);
    const bool narrowed = !(QFileInfo(fileName).permissions() & others);
    qWarning().noquote().nospace() << kTag << "WARN: Config file " << (narrowed ? "narrowed" : "could not be narrowed")
                                   << " to its owner, a secret goes into it : " << LogText::line(fileName);
}

} // namespace

Config::Config(const QString &fileName, const QMap<QString, QVariant> &defaults, QObject *parent)
    : QObject(parent)
    , m_fileName(fileName)
    , m_settings(defaults)
    , m_defaults(defaults)
{
    if (!QFileInfo::exists(m_fileName)) {
        qWarning().noquote().nospace() << kTag << "Creating default config file : " << LogText::line(m_fileName);
        save();
    }
    load();
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    watchFile();
}

Config::~Config() = default;

QVariant Config::get(const QString &key) const
{
    auto it = m_overrides.constFind(key);
    if (it != m_overrides.constEnd())
        return it.value();
    it = m_settings.constFind(key);
    if (it != m_settings.constEnd())
        return it.value();
    return m_defaults.value(key);
}

void Config::set(const QString &name, const QVariant &value)
{
    const QString key = keyOf(name);
    if (key.isEmpty() || !accepted(key, value))
        return;
    const auto it = m_settings.constFind(key);
    if (it != m_settings.constEnd() && it.value() == value)
        return;
    m_overrides.remove(key);
    m_settings.insert(key, value);
    QMap<QString, QVariant> changes;
    changes.insert(key, value);
    emit configChanged(changes);
    save();
}

QStringList Config::documentOrder(const QByteArray &json)
{
    QStringList names;
    struct Level
    {
        bool object;
        bool expectName;
    };
    QList<Level> levels;
    QString group;
    const int n = json.size();
    for (int i = 0; i < n; ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            levels.append({ c == '{', c == '{' });
        } else if (c == '}' || c == ']') {
            if (!levels.isEmpty())
                levels.removeLast();
        } else if (c == ',') {
            if (!levels.isEmpty() && levels.last().object)
                levels.last().expectName = true;
        } else if (c == '"') {
            const int start = i;
            for (++i; i < n && json.at(i) != '"'; ++i) {
                if (json.at(i) == '\\')
                    ++i;
            }
            if (levels.isEmpty() || !levels.last().object || !levels.last().expectName)
                continue;
            levels.last().expectName = false;
            // Decoded as the parser decodes it.
            const QString name = QJsonDocument::fromJson("[" + json.mid(start, i - start + 1) + "]").array().at(0).toString();
            if (levels.size() == 1)
                group = name;
            else if (levels.size() == 2 && levels.first().object)
                names.append(group + QLatin1Char('/') + name);
        }
    }
    return names;
}

void Config::fromJson(const QJsonObject &document, const QStringList &order)
{
    QHash<QString, int> position; // the last place of each spelling
    for (int i = 0; i < order.size(); ++i)
        position.insert(order.at(i), i);
    QMap<QString, int> placeOf; // of each key, the place of the spelling taken
    QMap<QString, QVariant> flat;
    for (auto group = document.constBegin(); group != document.constEnd(); ++group) {
        if (!group.value().isObject())
            continue;
        const QJsonObject members = group.value().toObject();
        for (auto m = members.constBegin(); m != members.constEnd(); ++m) {
            const QJsonValue v = m.value();
            QVariant value;
            if (v.isDouble())
                value = v.toDouble();
            else if (!v.isNull())
                value = v.toVariant();
            const QString name = group.key() + QLatin1Char('/') + m.key();
            const QString key = keyOf(name);
            if (key.isEmpty())
                continue;
            // Of two spellings of a key, the later one.
            const int place = position.value(name, -1);
            if (flat.contains(key) && place < placeOf.value(key))
                continue;
            flat.insert(key, value);
            placeOf.insert(key, place);
        }
    }

    QMap<QString, QVariant> changes;
    for (auto it = flat.constBegin(); it != flat.constEnd(); ++it) {
        const auto held = m_settings.find(it.key());
        if (held == m_settings.end() || !accepted(it.key(), it.value()) || held.value() == it.value())
            continue;
        held.value() = it.value();
        // As with set(): a value set at run time wins over the command line.
        m_overrides.remove(it.key());
        changes.insert(it.key(), it.value());
    }
    if (changes.isEmpty())
        return;
    save();
    emit configChanged(changes);
}

void Config::setMany(const QList<QPair<QString, QVariant>> &items)
{
    // Of several spellings of one key, the last in the list.
    QList<QPair<QString, QVariant>> byKey;
    for (const auto &item : items) {
        const QString key = keyOf(item.first, true);
        if (key.isEmpty())
            continue;
        auto same = std::find_if(byKey.begin(), byKey.end(), [&](const auto &each) { return each.first == key; });
        if (same != byKey.end())
            byKey.erase(same);
        byKey.append({ key, item.second });
    }

    QMap<QString, QVariant> changes;
    for (const auto &item : qAsConst(byKey)) {
        if (!accepted(item.first, item.second, true))
            continue;
        m_lastRefused.remove(item.first);
        const auto it = m_settings.constFind(item.first);
        if (it != m_settings.constEnd() && it.value() == item.second)
            continue;
        m_overrides.remove(item.first);
        m_settings.insert(item.first, item.second);
        changes.insert(item.first, item.second);
    }
    if (changes.isEmpty())
        return;
    save();
    emit configChanged(changes);
}

QList<QVariant> Config::layers(const QString &key) const
{
    QList<QVariant> values;
    for (const QMap<QString, QVariant> *layer : { &m_overrides, &m_settings, &m_defaults }) {
        const auto it = layer->constFind(key);
        if (it != layer->constEnd())
            values.append(it.value());
    }
    return values;
}

int Config::intValue(const QString &key, int fallback) const
{
    for (const QVariant &value : layers(key)) {
        qint64 whole = 0;
        if (ConfigSchema::check(key, value).isEmpty() && ConfigSchema::toWhole(value, &whole))
            return int(qBound<qint64>(INT_MIN, whole, INT_MAX));
    }
    return fallback;
}

bool Config::boolValue(const QString &key, bool fallback) const
{
    for (const QVariant &value : layers(key)) {
        bool b = false;
        if (ConfigSchema::check(key, value).isEmpty() && ConfigSchema::toBoolean(value, &b))
            return b;
    }
    return fallback;
}

QString Config::textValue(const QString &key, const QString &fallback) const
{
    for (const QVariant &value : layers(key)) {
        if (!ConfigSchema::check(key, value).isEmpty())
            continue;
        // Text, or a number or boolean written out; no value, lists and maps are no text.
        if (value.canConvert<QString>() && value.userType() != QMetaType::QStringList
            && value.userType() != QMetaType::QVariantList && value.userType() != QMetaType::QVariantMap)
            return value.toString();
    }
    return fallback;
}

bool Config::suits(const QString &key) const
{
    return ConfigSchema::check(key, get(key)).isEmpty();
}

bool Config::accepted(const QString &key, const QVariant &value, bool once)
{
    const QString line = unsuitable("Value refused", key, value);
    if (line.isEmpty())
        return true;
    refuse(key, line, once);
    return false;
}

void Config::refuse(const QString &name, const QString &line, bool once)
{
    if (once) {
        const auto last = m_lastRefused.constFind(name);
        if (last != m_lastRefused.constEnd() && last.value() == line)
            return;
        m_lastRefused.insert(name, line);
    }
    warn(line);
}

QString Config::keyOf(const QString &name, bool once)
{
    const QString key = ConfigSchema::keyForm(name);
    QString why;
    if (key.isEmpty()) {
        why = QStringLiteral("no key");
    } else {
        // A known key with a further piece would take the key's place in the
        // published document, whose members are group and name.
        const QString known = key.section(QLatin1Char('/'), 0, 1);
        if (known != key && known.contains(QLatin1Char('/'))
            && (ConfigSchema::find(known) || m_defaults.contains(known)))
            why = known + QStringLiteral(" with a further piece");
    }
    if (why.isEmpty())
        return key;
    // The name only: what it was meant to hold stays out of the log.
    refuse(name, LogText::line(QStringLiteral("WARN: Name refused (%1) : \"%2\"").arg(why, name)), once);
    return QString();
}

QJsonObject Config::toJson() const
{
    QMap<QString, QVariantMap> groups;
    for (auto it = m_settings.constBegin(); it != m_settings.constEnd(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('/'));
        if (parts.size() < 2)
            continue; // a key outside any group has no place in the document
        groups[parts.at(0)].insert(parts.at(1), it.value());
    }
    QJsonObject out;
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it)
        out.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return out;
}

QList<QString> Config::keys() const
{
    return m_settings.keys();
}

QMap<QString, QVariant> Config::defaults() const
{
    return m_defaults;
}

QString Config::filename() const
{
    return m_fileName;
}

QDateTime Config::lastModified() const
{
    const QFileInfo info(m_fileName);
    return info.exists() ? info.lastModified() : QDateTime();
}

void Config::addOverrides(const QMap<QString, QVariant> &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString key = keyOf(it.key());
        if (key.isEmpty())
            continue;
        m_overrides.insert(key, it.value());
        warn(unsuitable("Value of the command line not used", key, it.value()));
    }
}

void Config::addDefaults(const QMap<QString, QVariant> &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        m_defaults.insert(it.key(), it.value());
}

bool Config::contains(const QMap<QString, QVariant> &changes, const QString &pattern)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QRegularExpression re(pattern);
        if (re.match(it.key()).hasMatch())
            return true;
    }
    return false;
}

void Config::print() const
{
    const QString dashes(60, QLatin1Char('-'));
    int width = 0;
    for (auto it = m_settings.constBegin(); it != m_settings.constEnd(); ++it)
        width = qMax(width, it.key().size());

    qInfo().noquote().nospace() << kTag << dashes;
    qInfo().noquote().nospace() << kTag << " SETTINGS (" << LogText::line(m_fileName) << ")";
    qInfo().noquote().nospace() << kTag << dashes;
    // Secrets stay out: the line goes to the log as LogText makes it.
    for (auto it = m_settings.constBegin(); it != m_settings.constEnd(); ++it)
        qInfo().noquote().nospace() << kTag << " " << LogText::entry(it.key().leftJustified(width), get(it.key()).toString());
    qInfo().noquote().nospace() << kTag << dashes;
}

void Config::onFileChanged(const QString &path)
{
    Q_UNUSED(path)
    const QMap<QString, QVariant> changes = readFile();
    if (!changes.isEmpty()) {
        emit configFileChanged();
        emit configChanged(changes);
    }
    // An editor that writes a new file and renames it over the old one leaves the
    // watch on the old file: watch the name again.
    watchFile();
}

void Config::load()
{
    const QMap<QString, QVariant> changes = readFile();
    if (!changes.isEmpty())
        emit configChanged(changes);
}

QMap<QString, QVariant> Config::readFile()
{
    QMap<QString, QVariant> changes;
    QSettings file(m_fileName, QSettings::defaultFormat());
    QMap<QString, QString> texts;
    bool textsRead = false;
    const QStringList fileKeys = file.allKeys();
    for (const QString &fileKey : fileKeys) {
        const QString key = keyOf(fileKey);
        if (key.isEmpty())
            continue;
        QVariant value = file.value(fileKey);
        auto held = m_settings.find(key);
        if (held == m_settings.end())
            held = m_settings.insert(key, QVariant());

        if (isList(value)) {
            // The INI reader splits an unquoted value at its commas. Unless it is a
            // list that the store holds as such, keep the value's text as written.
            if (isList(held.value()) && held.value() == value)
                continue;
            if (!textsRead) {
                texts = readIniTexts(m_fileName);
                textsRead = true;
            }
            value = texts.value(fileKey, value.toStringList().join(QLatin1String(", ")));
        }

        if (held.value() == value)
            continue;
        held.value() = value;
        changes.insert(key, value);
        // Kept as the file has it; the checked reads pass over it.
        warn(unsuitable("Value of the file not used", key, value));
    }
    return changes;
}

void Config::addBeforeWrite(QObject *owner, const std::function<void()> &step)
{
    m_beforeWrite.append({ QPointer<QObject>(owner), step });
}

void Config::save()
{
    for (int i = 0; i < m_beforeWrite.size();) {
        if (!m_beforeWrite.at(i).first) {
            m_beforeWrite.removeAt(i); // its owner is gone
            continue;
        }
        const std::function<void()> step = m_beforeWrite.at(i).second;
        step();
        ++i;
    }
    if (m_watcher.files().contains(m_fileName))
        m_watcher.removePath(m_fileName);
    // A file the program makes holds a password: its owner's only. One the
    // operator made keeps the operator's mode, until a secret goes into it.
    Utils::createOwnerOnly(m_fileName);
    narrowForSecret(m_fileName, m_settings, m_defaults);
    if (m_modeSettled)
        m_modeSettled();
    {
        QSettings file(m_fileName, QSettings::defaultFormat());
        for (auto it = m_settings.constBegin(); it != m_settings.constEnd(); ++it)
            file.setValue(it.key(), it.value());
        file.sync();
        if (file.status() == QSettings::AccessError)
            qCritical().noquote().nospace() << kTag << "ERROR: Could not write config file : " << LogText::line(m_fileName);
    }
    watchFile();
}

void Config::watchFile()
{
    // A missing file cannot be watched; the next write brings the watch back.
    if (QFileInfo::exists(m_fileName) && !m_watcher.files().contains(m_fileName))
        m_watcher.addPath(m_fileName);
}
