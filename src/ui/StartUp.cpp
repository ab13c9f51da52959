#include "StartUp.h"

#include "Config.h"
#include "GUIManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace StartUp {

const char *const InputMethod = "freevirtualkeyboard";

void selectInputMethod()
{
    // A test run or the simulated lane names the keyboard of its own machine.
    if (qEnvironmentVariableIsEmpty("QT_IM_MODULE"))
        qputenv("QT_IM_MODULE", InputMethod);
}

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("vexa-terminal-ui"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("vexa-terminal-ui"));
    QCoreApplication::setApplicationVersion(QStringLiteral("999-5-d48a3z21"));
    QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
}

void useApplicationFont()
{
    const QString file = QStringLiteral(":/qml/fonts/DejaVuSans.ttf");
    if (QFontDatabase::addApplicationFont(file) < 0)
        qWarning().noquote() << "WARN: Could not load font :" << file;
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
}

QString configFileName(const QMap<QString, QVariant> &overrides)
{
    const auto it = overrides.constFind(QStringLiteral("config"));
    return it != overrides.constEnd() ? it.value().toString() : QStringLiteral("gui.conf");
}

std::unique_ptr<Config> openConfig(const QMap<QString, QVariant> &overrides)
{
    auto config = std::make_unique<Config>(configFileName(overrides), GUIManager::Defaults);
    // The "config" entry goes along: the store tells which file it was opened on.
    config->addOverrides(overrides);
    return config;
}

} // namespace StartUp
