// The simulated lane: a broker, every peer of a gate terminal on loopback,
// the terminal program itself, and trucks driven through the lane.

#include "Lane.h"
#include "LaneOptions.h"
#include "StoreLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
// The first stop signal the program received, whenever it came: the run ends
// with its code even when it came after the lane had read its last one.
volatile sig_atomic_t firstSignal = 0;
QFile *messageFile = nullptr;

// The simulators' own messages go to lane.log in the run folder; the lane's
// lines alone go to the standard output.
void toLog(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (messageFile) {
        messageFile->write(text.toUtf8() + '\n');
        messageFile->flush();
    }
}

void onSignal(int number)
{
    if (!firstSignal)
        firstSignal = number;
    const char byte = char(number);
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
}

} // namespace

int main(int argc, char *argv[])
{
    // A lane whose parent goes (a script killed outright) stops as after a
    // SIGTERM: its terminal quits, and its summary and report are written.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-lane"));

    LaneOptions options;
    int code = 0;
    if (!options.parse(QCoreApplication::arguments(), &code))
        return code;

    // One lane per run folder, for the whole run: while this lane restarts its
    // terminal, the store is unlocked for a moment, and the folder stays
    // taken. The store is checked again here, after the lock on the folder.
    StoreLock laneLock(LaneOptions::laneLockName(options.runDir));
    QString why;
    if (!laneLock.acquire() || LaneOptions::inUse(options.runDir, &why, true)) {
        if (why.isEmpty())
            LaneOptions::inUse(options.runDir, &why);
        if (why.isEmpty())
            why = QStringLiteral("the run folder %1 cannot be locked (%2)").arg(options.runDir, laneLock.error());
        std::fprintf(stderr, "vexa-lane: %s\n", qPrintable(why));
        return 2;
    }

    // Lives past the lane, whose parts still say goodbye when they go.
    static QFile log(QDir(options.runDir).filePath(QStringLiteral("lane.log")));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        messageFile = &log;
        qInstallMessageHandler(toLog);
    }

    // SIGINT, SIGTERM and SIGHUP (a closed terminal window) end the run
    // through the event loop, so that the processes are stopped and the
    // summary is written.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
    // A parent that went before the handlers were there.
    if (::getppid() != parent)
        onSignal(SIGTERM);

    Lane lane(options);
    QObject::connect(&notifier, &QSocketNotifier::activated, &lane, [&lane, &notifier] {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            lane.stopOnSignal(byte);
        notifier.setEnabled(false);
    });
    QObject::connect(&lane, &Lane::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });
    if (!lane.start())
        code = 1;
    else
        code = app.exec();
    // A stop that came as the run ended (its summary printed) still ends it with its code.
    if (firstSignal && code <= 128)
        code = 128 + firstSignal;
    return code;
}
