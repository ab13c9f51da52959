// Starts the way the terminal program does, up to the opened configuration
// store, and prints what it ended up with as JSON on standard output:
// {"overrides": {...}, "effective": {key: Config::get(key)}, "configFile": ...,
//  "inputMethod": ...}. The command-line tests run it as a real process.

#include "CommandLine.h"
#include "Config.h"
#include "StartUp.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    StartUp::selectInputMethod();
    QGuiApplication app(argc, argv);
    StartUp::setApplicationIdentity();

    const QMap<QString, QVariant> overrides = parseCLIArgs();
    const std::unique_ptr<Config> config = StartUp::openConfig(overrides);

    QJsonObject effective;
    for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
        effective.insert(it.key(), QJsonValue::fromVariant(config->get(it.key())));

    QJsonObject out;
    out.insert(QStringLiteral("overrides"), QJsonObject::fromVariantMap(overrides));
    out.insert(QStringLiteral("effective"), effective);
    out.insert(QStringLiteral("configFile"), config->filename());
    out.insert(QStringLiteral("inputMethod"), QString::fromLocal8Bit(qgetenv("QT_IM_MODULE")));
    fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
