#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The program's command line: turns its options into configuration overrides.
class CommandLine
{
public:
    enum class Action {
        Run,     // start the terminal with the overrides
        Help,    // print the help text and end with 0
        Version, // print the name and version and end with 0
        Error    // the parser rejected the command line: end with 1
    };

    struct Result
    {
        Action action = Action::Run;
        // Only the options that were given.
        QMap<QString, QVariant> overrides;
        // What to print for Help and Version; the parser's error for Error.
        QString text;

        int exitCode() const { return action == Action::Error ? 1 : 0; }
    };

    // Parses an argument list (the program's name first) and logs what each
    // option sets. Never ends the process.
    static Result parse(const QStringList &arguments);
};

// Parses the application's arguments and returns the overrides. Ends the
// process on help and version (code 0) and on a rejected command line (code 1).
QMap<QString, QVariant> parseCLIArgs();
