#include "CardBO.h"
#include "CommandLine.h"
#include "Config.h"
#include "GUIManager.h"
#include "MainThreadWatch.h"
#include "QuitSignal.h"
#include "StartUp.h"
#include "StoreLock.h"
#include "Terminal.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The local store, which the back-end opens in the working folder.
const char *const StoreFile = "terminal.db";

// Only help or the version asked for: the program ends before it touches any
// store, so it needs no lock (and leaves no lock file where it was asked).
bool onlyAsks(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--"))
            break;
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help") || !std::strcmp(a, "-V") || !std::strcmp(a, "--version"))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // One terminal per store, settled before anything is read, published or
    // linked: a second one would take the first one's passage in progress for
    // one left open by a crash. Held until the process ends: made before the
    // first connection to the store and destroyed after the last, as closing
    // its descriptor of the store file drops the connections' own locks.
    StoreLock storeLock(QString::fromLocal8Bit(StoreFile), StoreLock::LockFileFolderAndStore);
    if (!onlyAsks(argc, argv) && !storeLock.acquire()) {
        // Held by another, or a lock file that exists and can be neither
        // opened nor locked: another terminal may be on the store.
        if (storeLock.heldElsewhere() || storeLock.lockFileExists()) {
            std::fprintf(stderr, "%s\n", storeLock.refusal(QStringLiteral("vexa-terminal-ui")).toLocal8Bit().constData());
            return 3;
        }
        // No lock file, and none can be made: a folder nobody may write, where
        // the store cannot commit either. Its own checks then show what is
        // wrong with the folder (out of service, and back once it is mended).
        std::fprintf(stderr, "vexa-terminal-ui: WARN: %s; starting without the store's lock\n",
                     storeLock.error().toLocal8Bit().constData());
    }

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
    // An orderly end (a stop request, the window closed): the passage in
    // progress is closed and recorded, and what the store refused waits a
    // while for it to take writes again before anything is given up.
    manager->terminal()->close();
    manager->terminal()->cardBO()->storeHeldWithin(Backend::CardBO::StoreWaitAtQuitMsec);
    manager.reset();
    config.reset();
    return code;
}
