// The terminal program as the broker link sees it: started as the terminal
// starts (command line, configuration file, application object with its
// broker link), without the screens, and with a shorter trial for new broker
// settings (milliseconds in PROBE_TRIAL_MSEC). A line "exit" on standard
// input asks the application to exit, as the back-office's restart command
// does. The remote configuration tests run it as a real process, end it and
// start it again. With PROBE_KILL_AFTER_WRITE set, a change of the broker
// settings kills it as soon as the configuration file holds them, before the
// application reacts to the change.

#include "CommandLine.h"
#include "Config.h"
#include "GUIManager.h"
#include "RemoteInterface.h"
#include "StartUp.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <memory>
#include <signal.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    StartUp::selectInputMethod();
    QGuiApplication app(argc, argv);
    StartUp::setApplicationIdentity();

    const QMap<QString, QVariant> overrides = parseCLIArgs();
    std::unique_ptr<Config> config = StartUp::openConfig(overrides);
    if (qEnvironmentVariableIsSet("PROBE_KILL_AFTER_WRITE")) {
        // Connected first: it runs before the application's own receivers.
        QObject::connect(config.get(), &Config::configChanged, [](const QMap<QString, QVariant> &changes) {
            if (Config::contains(changes, QStringLiteral("mqtt\\/")))
                ::raise(SIGKILL);
        });
    }
    auto manager = std::make_unique<GUIManager>(*config);
    const int trialMsec = qEnvironmentVariableIntValue("PROBE_TRIAL_MSEC");
    if (trialMsec > 0)
        manager->remote()->link()->setTrialMsec(trialMsec);

    QByteArray input;
    QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            stdinReady.setEnabled(false);
            return;
        }
        input.append(buffer, int(n));
        if (input.contains("exit\n")) {
            input.clear();
            manager->exitRequest();
        }
    });

    const int code = app.exec();
    manager.reset();
    config.reset();
    return code;
}
