/*
 * Turns the program's options into a map of configuration overrides, or into a text to print and
 * an exit code. parse() checks the arguments against the option table; a rejected line, then help,
 * then version ends the work early, and otherwise the overrides are collected option by option.
 * parseCLIArgs() feeds it the application's own arguments and is the one place here where the
 * process may end, so the application object must exist before it is called.
 */
#include "CommandLine.h"

#include "LogText.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

#include <cstdio>
#include <cstdlib>

namespace {

// Short names are case-sensitive and some differ only in case: -h is help but -H the broker host,
// -p the password but -P the port. parse() looks the options up by their long names, so a long
// name changed here must change there too.
QList<QCommandLineOption> options()
{
    auto option = [](const char *shortName, const char *longName, const char *help,
                     const char *valueName = nullptr) {
        // An empty value name makes the option a plain switch. With a value name the parser
        // demands a value and rejects the command line when it is missing.
        return QCommandLineOption({ QString::fromLatin1(shortName), QString::fromLatin1(longName) },
                                  QString::fromUtf8(help),
                                  valueName ? QString::fromLatin1(valueName) : QString());
    };
    return {
        option("h", "help", "Print help and exit"),
        option("V", "version", "Print version and exit"),
        option("v", "verbose", "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg", "level"),
        option("e", "stderr", "Print messages to stderr, not just syslog"),
        option("c", "color", "Print messages in color."),
        option("f", "config", "Set configuration file", "filename"),
        option("H", "host", "Set mqtt broker url", "hostname"),
        option("P", "port", "Set mqtt broker port", "port"),
        option("u", "username", "Set mqtt username", "username"),
        option("p", "password", "Set mqtt password", "password"),
    };
}

// Every line here may carry a value from the command line: none may show a secret.
void logInfo(const QString &text)
{
    qInfo().noquote() << LogText::line(text);
}

} // namespace

CommandLine::Result CommandLine::parse(const QStringList &arguments)
{
    Result result;
    QCommandLineParser parser;
    parser.addOptions(options());

    // QCommandLineParser::parse() reports an unknown option or a missing value by returning false,
    // where process() would end the program itself. Positional arguments are no error and are
    // ignored.
    if (!parser.parse(arguments)) {
        result.action = Action::Error;
        result.text = parser.errorText();
        qCritical().noquote() << LogText::line(QStringLiteral("ERROR: ") + result.text);
        return result;
    }

    // Help is looked at before version, so "-h -V" gives the help text. Both return before an
    // override is stored.
    if (parser.isSet(QStringLiteral("help"))) {
        result.action = Action::Help;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.action = Action::Version;
        result.text = QCoreApplication::applicationName() + QLatin1Char(' ')
                      + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return result;
    }

    // A reference into the result, so each insert below lands in the returned map. An absent
    // option adds no key, which lets the caller tell "not given" from a given value. For a
    // repeated option value() returns the last one.
    QMap<QString, QVariant> &overrides = result.overrides;
    if (parser.isSet(QStringLiteral("verbose"))) {
        bool ok = false;
        // "-v 3" stores the integer 3. Text that is not a decimal integer, such as "debug", clears
        // ok and leaves the key out.
        const int level = parser.value(QStringLiteral("verbose")).toInt(&ok, 10);
        if (ok) {
            logInfo(QStringLiteral("Setting Log level : ") + QString::number(level));
            overrides.insert(QStringLiteral("log/level"), level);
        }
    }
    if (parser.isSet(QStringLiteral("stderr"))) {
        logInfo(QStringLiteral("Log to stderr overridden from user to true"));
        overrides.insert(QStringLiteral("log/stderr"), true);
    }
    if (parser.isSet(QStringLiteral("color"))) {
        logInfo(QStringLiteral("Log with color overridden from user to true"));
        overrides.insert(QStringLiteral("log/color"), true);
    }
    if (parser.isSet(QStringLiteral("host"))) {
        const QString host = parser.value(QStringLiteral("host"));
        logInfo(QStringLiteral("Setting MQTT Host : ") + host);
        overrides.insert(QStringLiteral("mqtt/host"), host);
    }
    if (parser.isSet(QStringLiteral("port"))) {
        const QString port = parser.value(QStringLiteral("port"));
        logInfo(QStringLiteral("Setting MQTT Port : ") + port);
        // Stored as an integer, while host and user name stay text: "1883" becomes 1883.
        overrides.insert(QStringLiteral("mqtt/port"), port.toInt(nullptr, 10));
    }
    if (parser.isSet(QStringLiteral("username"))) {
        const QString user = parser.value(QStringLiteral("username"));
        logInfo(QStringLiteral("Setting MQTT User : ") + user);
        overrides.insert(QStringLiteral("mqtt/username"), user);
    }
    // The password is stored, never logged.
    if (parser.isSet(QStringLiteral("password")))
        overrides.insert(QStringLiteral("mqtt/password"), parser.value(QStringLiteral("password")));
    if (parser.isSet(QStringLiteral("config"))) {
        const QString file = parser.value(QStringLiteral("config"));
        logInfo(QStringLiteral("Using configuration file : ") + file);
        overrides.insert(QStringLiteral("config"), file);
    }
    return result;
}

QMap<QString, QVariant> parseCLIArgs()
{
    const CommandLine::Result result = CommandLine::parse(QCoreApplication::arguments());
    switch (result.action) {
    case CommandLine::Action::Run:
        return result.overrides;
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
        fputs(result.text.toUtf8().constData(), stdout);
        break;
    case CommandLine::Action::Error:
        break; // already logged
    }
    fflush(stdout);
    // Reached for every action but Run. std::exit() does not run the destructors of local objects
    // further up the stack.
    std::exit(result.exitCode());
}
