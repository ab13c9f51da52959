#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// What every configuration key the terminal reads may hold: its type and its
// allowed range or values. The store checks every value that comes in against
// it, and the readers read through it (Config::intValue and the like), so that
// no value can make a wait endless, a timer spin or a number overflow.
// Defaults are not kept here: they belong to the application's defaults table.
class ConfigSchema
{
public:
    enum Type {
        Integer, // a whole number within [min, max]; time-outs, intervals, counts
        Boolean, // true or false, or their text
        Text,    // any single text
        Line,    // any text on one line
        Url,     // a URL; empty means "not configured"
        Host,    // a host name or address
        Topic,   // an MQTT topic root: not empty, no wildcard
        Path,    // a file path on one line; it need not exist
        Locale,  // a locale name such as "el_GR"
        Colour,  // a colour name or #rgb form
        Choice,  // one of `choices`
        Pin,     // empty (no login) or 4 to 12 digits
    };

    struct Entry
    {
        QString key;
        Type type = Text;
        qint64 min = 0;
        qint64 max = 0;
        QStringList choices;
        bool secret = false;
    };

    // The form of a key: its pieces joined by one slash, without a leading,
    // trailing or doubled one ("/mqtt//host/" is "mqtt/host"). Every name that
    // comes in is taken, checked, masked and published in this form.
    static QString keyForm(const QString &name);

    // The entry of a key, in any spelling keyForm() reduces; nullptr for a
    // key the schema does not know.
    static const Entry *find(const QString &key);
    static const QList<Entry> &entries();

    // Why the value does not suit the key; empty when it does, and for a key
    // the schema does not know.
    static QString check(const QString &key, const QVariant &value);

    // The whole number of a value: an integer, a double without fraction or a
    // decimal text. False for anything else.
    static bool toWhole(const QVariant &value, qint64 *out);
    // True or false from a boolean or the text "true" / "false".
    static bool toBoolean(const QVariant &value, bool *out);

    static bool isSecret(const QString &key);
    static QStringList secretKeys();
    // The value as a log line may show it: compact JSON, shortened, and
    // masked for a secret key.
    static QString shown(const QString &key, const QVariant &value);
};
