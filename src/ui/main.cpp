#include "CommandLine.h"
#include "Config.h"
#include "GUIManager.h"
#include "MainThreadWatch.h"
#include "QuitSignal.h"
#include "StartUp.h"

#include <QGuiApplication>

#include <memory>

int main(int argc, char *argv[])
{
    StartUp::selectInputMethod();
    QGuiApplication app(argc, argv);
    StartUp::setApplicationIdentity();
    // Set here on purpose: the screens are laid out in fixed pixels for the
    // board's panel.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    const QMap<QString, QVariant> overrides = parseCLIArgs();
    std::unique_ptr<Config> config = StartUp::openConfig(overrides);
    StartUp::useApplicationFont();

    auto manager = std::make_unique<GUIManager>(*config);
    // The service manager's stop quits as the remote exit request does.
    QuitSignal quitSignal;
    QObject::connect(&quitSignal, &QuitSignal::quitRequested, manager.get(), &GUIManager::exitRequest);
    // Off unless the environment asks for it: then the main thread's gaps are logged.
    const std::unique_ptr<manager::MainThreadWatch> watch = manager::MainThreadWatch::fromEnvironment();
    manager->load();
    const int code = app.exec();
    if (watch)
        watch->finish();
    manager.reset();
    config.reset();
    return code;
}
