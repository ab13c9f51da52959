#pragma once

#include <QByteArray>
#include <QString>

// Makes a text fit for a log line: no secret of the configuration and no URL
// password may reach the log.
class LogText
{
public:
    // The text with the value of every secret key of the configuration
    // (ConfigSchema: "mqtt/password", "gui/settingsPin") and the password of
    // every URL replaced by "****".
    // Secrets are found by where they stand, never by their value: in
    // "key = value" and "key : value" lines, as JSON members named by the whole
    // key, as JSON members of their group's object ({"mqtt": {"password": ...}}),
    // and as INI entries under their group's section.
    static QString safe(const QString &text);

    // safe(text) as one log line: line breaks, tabs and the other control
    // characters are written as \n, \r, \t and \xHH (\uHHHH for the
    // Unicode line separators), so that no value can start a line of its own.
    // Every line that prints a value from outside goes through it.
    static QString line(const QString &text);

    // text with its control characters escaped as line() does, unmasked: for
    // text that holds no key or URL of its own (an already masked value).
    static QString escaped(const QString &text);

    // "key : value" as one log line: the value of a secret key masked whole,
    // whatever it holds (line breaks too), the rest as line() makes it. The
    // key may be padded for alignment.
    static QString entry(const QString &key, const QString &value);

    // A message payload as one log line: a JSON document is shown parsed,
    // compact, with the members of secret keys masked by their parsed names
    // (whatever escapes the payload spelled them with); of any other payload
    // only its length and why it does not parse, never its text. At most
    // maxBytes of a payload are shown.
    static QString payload(const QByteArray &data, int maxBytes = 2048);

    static const QString mask; // "****"
};
