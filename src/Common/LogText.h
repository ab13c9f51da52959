#pragma once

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

    static const QString mask; // "****"
};
