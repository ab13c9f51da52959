#include "LogText.h"

#include "ConfigSchema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <vector>

const QString LogText::mask = QStringLiteral("****");

namespace {

// The end (exclusive) of the JSON value that starts at pos (after blanks): a
// string with its escapes, or a bare token (number, literal) up to the next
// delimiter. Objects and arrays are not secret values and are left alone: -1.
int jsonValueEnd(const QString &text, int pos)
{
    if (pos >= text.size())
        return -1;
    if (text.at(pos) == QLatin1Char('"')) {
        for (int i = pos + 1; i < text.size(); ++i) {
            if (text.at(i) == QLatin1Char('\\'))
                ++i;
            else if (text.at(i) == QLatin1Char('"'))
                return i + 1;
        }
        return text.size(); // an unterminated string: mask the rest
    }
    if (text.at(pos) == QLatin1Char('{') || text.at(pos) == QLatin1Char('['))
        return -1;
    int i = pos;
    while (i < text.size() && !QStringLiteral(",}]\n\r").contains(text.at(i)))
        ++i;
    while (i > pos && text.at(i - 1).isSpace())
        --i;
    return i > pos ? i : -1;
}

// Walks text[from, to) outside JSON strings, keeping the bracket depth in
// *depth; stops at the first bracket after which stop(depth) holds and
// returns the index after it, else -1.
int walkJson(const QString &text, int from, int to, int *depth,
             const std::function<bool(int)> &stop = {})
{
    bool inString = false;
    for (int i = from; i < to; ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
            continue;
        }
        if (c == QLatin1Char('{') || c == QLatin1Char('['))
            ++*depth;
        else if (c == QLatin1Char('}') || c == QLatin1Char(']'))
            --*depth;
        else
            continue;
        if (stop && stop(*depth))
            return i + 1;
    }
    return -1;
}

// Masks the values of the JSON members named by `name` (quoted) that the
// pattern finds, where the pattern's match ends right before the value.
QString maskJsonMembers(QString text, const QRegularExpression &member, int from = 0,
                        int to = -1, int depthWanted = -1)
{
    const QString quotedMask = QLatin1Char('"') + LogText::mask + QLatin1Char('"');
    int pos = from;
    for (;;) {
        const QRegularExpressionMatch m = member.match(text, pos);
        if (!m.hasMatch() || (to >= 0 && m.capturedStart() >= to))
            break;
        pos = m.capturedEnd();
        if (depthWanted >= 0) {
            // Only members of the object itself, not of objects nested in it.
            int depth = 0;
            walkJson(text, from, m.capturedStart(), &depth);
            if (depth != depthWanted)
                continue;
        }
        const int end = jsonValueEnd(text, pos);
        if (end < 0)
            continue;
        text.replace(pos, end - pos, quotedMask);
        if (to >= 0)
            to += quotedMask.size() - (end - pos);
        pos += quotedMask.size();
    }
    return text;
}

// The end (exclusive) of the JSON object whose opening brace is at open.
int objectEnd(const QString &text, int open)
{
    int depth = 0;
    const int end = walkJson(text, open, text.size(), &depth, [](int d) { return d == 0; });
    return end < 0 ? text.size() : end;
}

QString maskUrls(const QString &text)
{
    // scheme://user:password@host: the password ends at the last '@' before
    // the host part (a password may hold '@' only escaped).
    static const QRegularExpression url(
        QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:"'<>]*):([^\s/?#@"'<>]+)@)"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1:") + LogText::mask + QStringLiteral("@"));
    return out;
}

// The patterns of one secret key, compiled once.
struct SecretPatterns
{
    explicit SecretPatterns(const QString &secretKey)
        : group(secretKey.section(QLatin1Char('/'), 0, 0)), name(secretKey.section(QLatin1Char('/'), 1))
    {
        // The key in every spelling that reduces to it: "/mqtt//password/".
        const QString key = QStringLiteral("/*") + QRegularExpression::escape(group) + QStringLiteral("/+")
            + QRegularExpression::escape(name) + QStringLiteral("/*");
        // {"mqtt/password": "..."}
        flatMember.setPattern(QLatin1Char('"') + key + QStringLiteral(R"("\s*:\s*)"));
        // {"mqtt": {"password": "..."}}
        groupObject.setPattern(QStringLiteral("\"/*") + QRegularExpression::escape(group)
                               + QStringLiteral(R"(/*"\s*:\s*\{)"));
        member.setPattern(QStringLiteral("\"/*") + QRegularExpression::escape(name)
                          + QStringLiteral(R"(/*"\s*:\s*)"));
        // mqtt/password = ... and mqtt/password : ... up to the end of the line.
        line.setPattern(QStringLiteral(R"((?<![\w/"])()") + key
                        + QStringLiteral(R"()(?![\w/"])(\s*[=:][ \t]*)[^\r\n]*)"));
        // password=... in an INI section of the group.
        entry.setPattern(QStringLiteral(R"(^([ \t]*)") + QRegularExpression::escape(name)
                         + QStringLiteral(R"([ \t]*=[ \t]*)[^\r\n]*)"));
        entry.setPatternOptions(QRegularExpression::MultilineOption);
    }

    QString group;
    QString name;
    QRegularExpression flatMember;
    QRegularExpression groupObject;
    QRegularExpression member;
    QRegularExpression line;
    QRegularExpression entry;
};

QString maskSecret(QString text, const SecretPatterns &secret)
{
    // Every form below names the key's last part: without it nothing to do.
    if (!text.contains(secret.name))
        return text;
    // {"mqtt/password": "..."}
    text = maskJsonMembers(text, secret.flatMember);

    // {"mqtt": {"password": "..."}}: members of the group's object only.
    int pos = 0;
    for (;;) {
        const QRegularExpressionMatch m = secret.groupObject.match(text, pos);
        if (!m.hasMatch())
            break;
        const int open = m.capturedEnd() - 1;
        const int close = objectEnd(text, open);
        const int before = text.size();
        text = maskJsonMembers(text, secret.member, open, close, 1);
        pos = close + (text.size() - before);
    }

    // mqtt/password = ... and mqtt/password : ... up to the end of the line.
    text.replace(secret.line, QStringLiteral("\\1\\2") + LogText::mask);

    // [mqtt] ... password=... in an INI text, up to the next section.
    static const QRegularExpression section(QStringLiteral(R"(^[ \t]*\[([^\]\r\n]*)\][ \t]*$)"),
                                            QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = section.globalMatch(text);
    QList<QPair<int, int>> spans; // the bodies of the group's sections
    int bodyStart = -1;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (bodyStart >= 0) {
            spans.append({bodyStart, m.capturedStart()});
            bodyStart = -1;
        }
        if (m.captured(1).trimmed() == secret.group)
            bodyStart = m.capturedEnd();
    }
    if (bodyStart >= 0)
        spans.append({bodyStart, text.size()});
    for (int i = spans.size() - 1; i >= 0; --i) {
        QString body = text.mid(spans[i].first, spans[i].second - spans[i].first);
        body.replace(secret.entry, QStringLiteral("\\1") + LogText::mask);
        text.replace(spans[i].first, spans[i].second - spans[i].first, body);
    }
    return text;
}

} // namespace

QString LogText::safe(const QString &text)
{
    // The keys whose values never reach a log line: the schema's secrets.
    static const std::vector<SecretPatterns> patterns = [] {
        std::vector<SecretPatterns> list;
        for (const QString &key : ConfigSchema::secretKeys())
            list.emplace_back(key);
        return list;
    }();
    QString out = text.contains(QLatin1String("://")) ? maskUrls(text) : text;
    for (const SecretPatterns &secret : patterns)
        out = maskSecret(out, secret);
    return out;
}

QString LogText::escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += (u < 0x100 ? QStringLiteral("\\x%1") : QStringLiteral("\\u%1"))
                       .arg(u, u < 0x100 ? 2 : 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString LogText::line(const QString &text)
{
    return escaped(safe(text));
}

QString LogText::entry(const QString &key, const QString &value)
{
    const bool secret = ConfigSchema::isSecret(key.trimmed());
    return escaped(key) + QStringLiteral(" : ") + (secret ? mask : line(value));
}

namespace {

// The document's members named by a secret key masked: "group/name" members
// at any depth, and "name" members of a "group" object.
QJsonValue maskedJson(const QJsonValue &value, const QString &parent)
{
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array.replace(i, maskedJson(array.at(i), QString()));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (ConfigSchema::isSecret(it.key())
            || (!parent.isEmpty() && ConfigSchema::isSecret(parent + QLatin1Char('/') + it.key())))
            it.value() = LogText::mask;
        else
            it.value() = maskedJson(it.value(), it.key());
    }
    return object;
}

} // namespace

QString LogText::payload(const QByteArray &data, int maxBytes)
{
    // Parsed up to the size a request may have; a larger payload is not shown.
    constexpr int ParsedBytes = 64 * 1024;
    if (data.size() > ParsedBytes)
        return QStringLiteral("(%1 bytes)").arg(data.size());
    if (data.isEmpty())
        return QString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    QString text;
    if (document.isObject())
        text = QString::fromUtf8(
            QJsonDocument(maskedJson(document.object(), QString()).toObject()).toJson(QJsonDocument::Compact));
    else if (document.isArray())
        text = QString::fromUtf8(
            QJsonDocument(maskedJson(document.array(), QString()).toArray()).toJson(QJsonDocument::Compact));
    else
        // Its text is not shown: a secret in it can be found by no name.
        return QStringLiteral("(%1 bytes, not JSON: %2 at offset %3)")
            .arg(data.size())
            .arg(error.errorString())
            .arg(error.offset);
    if (text.size() <= maxBytes)
        return line(text);
    return line(text.left(maxBytes)) + QStringLiteral("... (%1 bytes)").arg(data.size());
}
