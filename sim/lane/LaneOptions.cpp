/*
 * Turns the lane's command line into checked settings, or into one line on standard error and an
 * exit code. The parse runs in a fixed order: help is answered first, then the run folder is
 * checked for writing and for other users, then each option is tested and stored, and a mere check
 * ends the run last. The helpers above the class methods share one convention: they return false
 * on bad input, so a caller can pass the failure straight on. The lock names and the in-use test
 * are static, so they can be asked about a folder without any parsed options. Members filled
 * before a failure keep their values, so the settings count only when the parse returns true.
 */
#include "LaneOptions.h"

#include "Injector.h"
#include "StoreLock.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <QTextStream>

#include <cmath>

namespace {

// Built at its first use and kept for the rest of the process. The stream buffers, so whoever
// writes to it has to flush, as fail() does.
QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Always returns false, so that parse() can report and leave in one statement with "return
// fail(...)". The exit code 2 set here is the one the help text of --check promises for unsound
// options.
bool fail(const QString &text, int *code)
{
    err() << "vexa-lane: " << text << "\n";
    err().flush();
    *code = 2;
    return false;
}

// The longest time an option takes: the lane holds its times in milliseconds,
// and a day is plenty for any of them.
constexpr int DaySec = 24 * 3600;
// 86 400 000, which still fits a 32-bit int (at most 2 147 483 647). A limit of 25 days or more in
// milliseconds would not, and the int members behind these options would have to grow with it.
constexpr int DayMs = DaySec * 1000;
// The range is also written out in the help text of --trucks and in the table of numbers in
// parse(); the three have to change together.
constexpr int MaxTrucks = 1000000;

// Writes *value only on success, so an option's default survives a refused text. A number too
// large for an int is refused by toInt() itself, before the range is looked at.
bool whole(const QString &text, int minimum, int maximum, int *value)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < minimum || v > maximum)
        return false;
    *value = v;
    return true;
}

// A chance: a number from 0 to 1 (neither nan nor inf).
bool chance(const QString &text, double *value)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    // The finite test is needed for nan: both v < 0 and v > 1 are false for it, so the range alone
    // would let it through.
    if (!ok || !std::isfinite(v) || v < 0 || v > 1)
        return false;
    *value = v;
    return true;
}

// Whether files can be made in the folder, or in the nearest folder above it
// that exists (the folder is made there).
bool writable(const QString &folder)
{
    QFileInfo info(QFileInfo(folder).absoluteFilePath());
    // Climbs until something exists: for /data/runs/a with only /data there, the probe is made in
    // /data. The parent of the root is the root itself, which is what ends the climb if nothing
    // was found.
    while (!info.exists()) {
        const QString up = info.absolutePath();
        if (up == info.absoluteFilePath())
            return false;
        info = QFileInfo(up);
    }
    if (!info.isDir())
        return false;
    // Permission bits alone do not tell whether a write works (a read-only mount, for one), so a
    // file is really created. QTemporaryFile removes it again when probe goes out of scope, and
    // the missing folders themselves are not made here.
    QTemporaryFile probe(QDir(info.absoluteFilePath()).filePath(QStringLiteral(".vexa-lane-XXXXXX")));
    return probe.open();
}

// The names of a comma-separated list; false when one of them is empty.
bool names(const QString &list, QStringList *out)
{
    out->clear();
    // split() keeps empty parts, so "a,,b", a trailing comma and an empty text all end in false.
    // By then the list may hold the names before the gap, so callers must not use it after a
    // failure.
    for (const QString &name : list.split(QLatin1Char(','))) {
        if (name.trimmed().isEmpty())
            return false;
        *out << name.trimmed();
    }
    return true;
}

// The terminal program whose options --help lists: the one given, else the
// run folder's link, else the one built beside this program.
QString terminalForHelp(const QString &given, const QString &runDir)
{
    if (!given.isEmpty())
        return QFileInfo(given).absoluteFilePath();
    // The link in the run folder counts only when it leads to something executable; otherwise the
    // search goes on to the build folder, so that help can be had from a folder that is not fully
    // prepared.
    if (!runDir.isEmpty() && QFileInfo(QDir(runDir).filePath(QStringLiteral("vexa-terminal-ui"))).isExecutable())
        return QFileInfo(QDir(runDir).filePath(QStringLiteral("vexa-terminal-ui"))).absoluteFilePath();
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../src/ui/vexa-terminal-ui"));
}

// The terminal's own help, or how to see it when the terminal is not built.
void printTerminalHelp(QTextStream &out, const QString &terminal)
{
    out << "\nTerminal options (after --):\n";
    const QFileInfo program(terminal);
    if (!program.isFile() || !program.isExecutable()) {
        out << "  The terminal program " << terminal << " is not built yet: its options are\n"
            << "  listed here once it is. scripts/run builds it before its first run;\n"
            << "  cmake --build <build folder> --target vexa-terminal-ui builds it alone.\n";
        return;
    }
    QProcess help;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The terminal is a graphical program; with Qt's minimal platform it can print its help where
    // there is no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal"));
    help.setProcessEnvironment(env);
    help.start(terminal, {QStringLiteral("--help")});
    if (!help.waitForStarted(5000)) {
        out << "  " << terminal << " could not be started: " << help.errorString() << "\n";
        return;
    }
    // On a time-out the process is killed and then waited for again, because a QProcess destroyed
    // while its program still runs complains and blocks. With the start included, help can hold
    // the caller for about 27 s at worst.
    if (!help.waitForFinished(20000)) {
        help.kill();
        help.waitForFinished(2000);
        out << "  " << terminal << " --help did not answer within 20 s.\n";
        return;
    }
    out << QString::fromLocal8Bit(help.readAllStandardOutput());
    // The toolkit's notes on its standard error matter only when the help failed.
    if (help.exitStatus() != QProcess::NormalExit || help.exitCode() != 0)
        out << QString::fromLocal8Bit(help.readAllStandardError());
}

} // namespace

QString LaneOptions::laneLockName(const QString &runDir)
{
    return QDir(runDir).filePath(QStringLiteral("lane"));
}

QString LaneOptions::storeName(const QString &runDir)
{
    return QDir(runDir).filePath(QStringLiteral("terminal.db"));
}

// Tries the lane's lock before the store's, so that a running lane is named rather than the
// terminal it started. A lock that is not free without a known holder (holder() not above 0) is
// one that could not be taken at all; that counts as in use too, with the lock's own error as the
// reason. *why is left alone when the result is false.
bool LaneOptions::inUse(const QString &runDir, QString *why, bool storeOnly)
{
    StoreLock lane(laneLockName(runDir));
    if (!storeOnly && !lane.isFree()) {
        *why = lane.holder() > 0 ? QStringLiteral("the run folder %1 is in use by the lane of process %2 (lock %3)")
                                       .arg(runDir)
                                       .arg(qint64(lane.holder()))
                                       .arg(lane.lockFile())
                                 : QStringLiteral("the run folder %1 cannot be locked (%2, lock %3)")
                                       .arg(runDir, lane.error(), lane.lockFile());
        return true;
    }
    StoreLock store(storeName(runDir));
    if (!store.isFree()) {
        *why = store.holder() > 0 ? QStringLiteral("the store %1 is in use by process %2 (lock %3)")
                                        .arg(store.storeFile())
                                        .arg(qint64(store.holder()))
                                        .arg(store.lockFile())
                                  : QStringLiteral("the store %1 cannot be locked (%2, lock %3)")
                                        .arg(store.storeFile(), store.error(), store.lockFile());
        return true;
    }
    return false;
}

// Returns true only when the run should go on. False comes with *code 0 after --help or a passed
// --check, and with 2 after any error, so the caller has to look at *code and not take false for a
// failure.
bool LaneOptions::parse(const QStringList &arguments, int *code)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs a gate terminal on a simulated lane: a broker, every peer of the lane on loopback, "
                       "and trucks driven through it. Arguments after \"--\" go to the terminal program."));
    // Declared as an ordinary option, not through Qt's addHelpOption(), because the answer must
    // also hold the fault list and the terminal's own options.
    const QCommandLineOption help({"h", "help"}, "Print this help, and the terminal's options, and exit.");
    const QCommandLineOption run("run-dir", "Prepared run folder (required; scripts/run and scripts/run-lane set it).", "folder");
    const QCommandLineOption program("terminal", "Terminal program (default: <run-dir>/vexa-terminal-ui).", "path");
    const QCommandLineOption broker("broker", "MQTT broker program (default: mosquitto).", "path");
    const QCommandLineOption exitOption("exit", "An exit lane (cards taken back); the default is an entry lane.");
    const QCommandLineOption trucksOption("trucks", "Number of trucks, 0 to 1000000; 0 runs until Ctrl-C (default 0).", "n");
    const QCommandLineOption pace("pace", "Driver's reaction time and gap between trucks, ms, 0 to 86400000 (default 500).", "ms");
    const QCommandLineOption seedOption("seed", "Seed of the random choices, 0 to 4294967295 (default: from the clock; printed).",
                                        "n");
    // The default chance quoted in this text is the start value of odds, where the --fault values
    // are read further down.
    const QCommandLineOption fault("fault",
                                   "A fault each truck may meet on arrival (one that acts only at a later event, "
                                   "such as store-refusal-kill as the boom opens: at that event), lasting its "
                                   "passage or a while, with "
                                   "@chance (0..1, default 0.25) per truck. Repeatable. Faults are listed below.",
                                   "name[@chance]");
    const QCommandLineOption inject("inject",
                                    "Chance per passage (0..1) of one fault set off at a random lane event "
                                    "(arrive, button, insert, mouth, taken, open, crossed, idle).",
                                    "chance");
    const QCommandLineOption injectFaultsOption("inject-faults", "The faults --inject chooses from (default all).",
                                                "name,name...");
    const QCommandLineOption injectEventsOption("inject-events",
                                                "The lane events --inject sets its fault off at (default any).",
                                                "event,event...");
    const QCommandLineOption report("report", "Write a JSON report of what the lane saw to this file at the end (its folder must exist).",
                                    "file");
    const QCommandLineOption timeout("passage-timeout", "Longest passage before it counts as stuck, s, 5 to 86400 (default 90).",
                                     "s");
    const QCommandLineOption txWait("tx-wait",
                                    "How long a passage's transaction may take to reach the back-office before "
                                    "it counts as pending, ms, 0 to 86400000 (default 4000).",
                                    "ms");
    const QCommandLineOption drain("drain",
                                   "After the last truck, wait up to this long for the terminal to send its "
                                   "pending transactions, s, 0 to 86400 (default 0).",
                                   "s");
    const QCommandLineOption readyTimeout("ready-timeout",
                                          "Longest wait for the terminal to be ready between trucks, s, 5 to 86400 (default 120).",
                                          "s");
    const QCommandLineOption timeoutScaleOption(
        "timeout-scale",
        "The time-outs of the terminal's devices and services (barrier, cameras, service bus, weighing server) "
        "multiplied by n (1 to 100), for a build that runs several times slower, such as one with sanitizers (default 1).",
        "n");
    const QCommandLineOption checkOption("check", "Check the options and exit: 0 when they are sound, 2 when not.");
    const QCommandLineOption recoverOption("recover",
                                           "A terminal not ready in time is restarted (and counted) instead of "
                                           "ending the run.");
    parser.addOptions({help, run, program, broker, exitOption, trucksOption, pace, seedOption, fault, inject, injectFaultsOption,
                       injectEventsOption,
                       report, timeout, txWait, drain, readyTimeout, timeoutScaleOption,
                       recoverOption, checkOption});
    // This only adds a line to the help text; Qt does not check positional arguments against it.
    parser.addPositionalArgument("-- terminal options", "Passed to the terminal program.");

    // parse() and not process(): the latter would print its own message and end the program
    // itself, past the exit code and message form used here.
    if (!parser.parse(arguments))
        return fail(parser.errorText() + QStringLiteral(" (--help lists the options)"), code);

    // Answered before --run-dir is asked for or any folder is touched, so help works with no other
    // option and beside a running lane.
    if (parser.isSet(help)) {
        QTextStream out(stdout);
        out << parser.helpText();
        out << "\nFaults (each is cleared after its time or at the end of its passage; a card fault by\n"
               "unjamming and opening and closing the cartridge door):\n  "
            << Injector::faultNames().join(QStringLiteral("\n  ")) << "\n";
        out.flush();
        printTerminalHelp(out, terminalForHelp(parser.value(program), parser.value(run)));
        out.flush();
        *code = 0;
        return false;
    }

    // A word that belongs to no option (the terminal's options go after "--").
    const int dash = arguments.indexOf(QStringLiteral("--"), 1);
    // Counts the words after the first "--"; the search for it starts at 1 to pass over the
    // program's name. For "prog --exit foo -- -x y" dash is 3 and the size 6, so 2 words may be
    // positional. The parser reports 3 (foo, -x, y), and the first of them, foo, is the stray one,
    // since positional words keep their order.
    const int afterDash = dash < 0 ? 0 : int(arguments.size()) - dash - 1;
    const QStringList words = parser.positionalArguments();
    if (words.size() > afterDash)
        return fail(QStringLiteral("\"%1\" belongs to no option (options start with --, the terminal's go after --; "
                                   "--help lists them)")
                        .arg(words.first()),
                    code);

    runDir = parser.value(run);
    if (runDir.isEmpty())
        return fail(QStringLiteral("--run-dir is required"), code);
    // Made absolute once, here, so that every path later built from it holds whatever folder a
    // process runs in.
    runDir = QFileInfo(runDir).absoluteFilePath();
    if (!writable(runDir))
        return fail(QStringLiteral("--run-dir: the folder %1 cannot be written").arg(runDir), code);
    // Another lane or terminal on the folder: nothing is prepared or written.
    QString why;
    if (inUse(runDir, &why))
        return fail(why, code);
    // Paths are taken from where the lane was started; its processes run in the run folder.
    terminal = parser.isSet(program) ? QFileInfo(parser.value(program)).absoluteFilePath()
                                     : QDir(runDir).filePath("vexa-terminal-ui");
    // A value without a slash is kept as a plain program name, like the default, and not turned
    // into a path below the current folder. "this->" is needed because the option object above
    // hides the member of the same name.
    if (parser.isSet(broker))
        this->broker = parser.value(broker).contains(QLatin1Char('/'))
            ? QFileInfo(parser.value(broker)).absoluteFilePath()
            : parser.value(broker);
    exitLane = parser.isSet(exitOption);
    // Every number within its range, or one line and nothing run.
    struct Whole
    {
        // A reference to one of the local option objects, so a row is good only while parse()
        // runs.
        const QCommandLineOption &option;
        int minimum;
        int maximum;
        int *value;
        const char *takes;
    };
    // One row per numeric option: adding one here gives it the range test, the message and the
    // store into its member. The words in the last column repeat the limits before them and have
    // to be kept in step by hand.
    const Whole numbers[] = {
        {trucksOption, 0, MaxTrucks, &trucks, "a whole number from 0 to 1000000"},
        {pace, 0, DayMs, &paceMs, "milliseconds from 0 to 86400000 (a day)"},
        {timeout, 5, DaySec, &passageTimeoutSec, "seconds from 5 to 86400 (a day)"},
        {txWait, 0, DayMs, &txWaitMs, "milliseconds from 0 to 86400000 (a day)"},
        {readyTimeout, 5, DaySec, &readyTimeoutSec, "seconds from 5 to 86400 (a day)"},
        {timeoutScaleOption, 1, 100, &timeoutScale, "a whole number from 1 to 100"},
        {drain, 0, DaySec, &drainSec, "seconds from 0 to 86400 (a day)"},
    };
    for (const Whole &number : numbers) {
        // An option that was not given is skipped, which leaves the default from the header in
        // place. "--trucks 1000001" fails the range and reads "--trucks takes a whole number from
        // 0 to 1000000".
        if (parser.isSet(number.option)
            && !whole(parser.value(number.option), number.minimum, number.maximum, number.value))
            return fail(QStringLiteral("--%1 takes %2").arg(number.option.names().constFirst(), QLatin1String(number.takes)),
                        code);
    }
    recover = parser.isSet(recoverOption);
    if (parser.isSet(seedOption)) {
        bool ok = false;
        // Not part of the table above because the seed uses the whole unsigned 32-bit range, which
        // an int cannot hold.
        seed = parser.value(seedOption).toUInt(&ok);
        if (!ok)
            return fail(QStringLiteral("--seed takes a whole number from 0 to 4294967295"), code);
        seedGiven = true;
    } else {
        // Keeps the low 31 bits of the clock in milliseconds, so a seed made here lies between 0
        // and 2147483647 and can be given back through --seed to repeat the choices. seedGiven
        // stays false.
        seed = quint32(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff);
    }
    // Remembers the full text of each value so that the message for a fault named twice can quote
    // both. Without this test the map of faults would silently keep the last chance.
    QMap<QString, QString> faultGiven; // name -> the --fault value that named it
    for (const QString &value : parser.values(fault)) {
        const QStringList parts = value.split('@');
        const QString name = parts.value(0).trimmed();
        if (name.isEmpty() || parts.size() > 2)
            return fail(QStringLiteral("--fault takes a fault's name and, after @, its chance (\"%1\" given)").arg(value),
                        code);
        if (!Injector::knows(name))
            return fail(QStringLiteral("--fault: unknown fault \"%1\" (known: %2)")
                            .arg(name, Injector::faultNames().join(QStringLiteral(", "))),
                        code);
        if (faultGiven.contains(name))
            return fail(QStringLiteral("--fault: \"%1\" and \"%2\" name one fault; give it once")
                            .arg(faultGiven.value(name), value),
                        code);
        faultGiven.insert(name, value);
        double odds = 0.25;
        if (parts.size() > 1 && !chance(parts.value(1), &odds))
            return fail(QStringLiteral("--fault: the chance of \"%1\" must lie between 0 and 1").arg(name), code);
        faults.insert(name, odds);
    }
    if (parser.isSet(inject) && !chance(parser.value(inject), &injectRate))
        return fail(QStringLiteral("--inject takes a chance between 0 and 1"), code);
    if (parser.isSet(injectFaultsOption)) {
        if (!names(parser.value(injectFaultsOption), &injectFaults))
            return fail(QStringLiteral("--inject-faults: an empty fault name in \"%1\"").arg(parser.value(injectFaultsOption)),
                        code);
        // Checked even when --inject is absent, so a misspelt name is reported at once and not
        // when the option is first put to use.
        for (const QString &name : qAsConst(injectFaults)) {
            if (!Injector::knows(name))
                return fail(QStringLiteral("--inject-faults: unknown fault \"%1\" (known: %2)")
                                .arg(name, Injector::faultNames().join(QStringLiteral(", "))),
                            code);
        }
    }
    if (parser.isSet(injectEventsOption)) {
        if (!names(parser.value(injectEventsOption), &injectEvents))
            return fail(QStringLiteral("--inject-events: an empty event name in \"%1\"").arg(parser.value(injectEventsOption)),
                        code);
        for (const QString &name : qAsConst(injectEvents)) {
            if (!Injector::Events.contains(name))
                return fail(QStringLiteral("--inject-events: unknown lane event \"%1\" (known: %2)")
                                .arg(name, Injector::Events.join(QStringLiteral(", "))),
                            code);
        }
    }
    if (parser.isSet(report)) {
        // Written at the end of the run: a folder that is not there is refused now, not then.
        if (parser.value(report).isEmpty())
            return fail(QStringLiteral("--report takes a file name"), code);
        reportPath = QFileInfo(parser.value(report)).absoluteFilePath();
        const QFileInfo folder(QFileInfo(reportPath).absolutePath());
        // Tested apart from writable(), which would accept a missing folder as long as one above
        // it can be written; the report's folder is not made for the user.
        if (!folder.exists())
            return fail(QStringLiteral("--report: the folder %1 does not exist").arg(folder.absoluteFilePath()), code);
        if (!writable(folder.absoluteFilePath()))
            return fail(QStringLiteral("--report: the folder %1 cannot be written").arg(folder.absoluteFilePath()), code);
        if (QFileInfo(reportPath).isDir())
            return fail(QStringLiteral("--report: %1 is a folder, not a file").arg(reportPath), code);
    }
    // The test for stray words above has made sure that whatever is left here came after "--".
    terminalArgs = parser.positionalArguments();
    // Comes after all the tests, so --check covers everything a real run would be refused for
    // here, a run folder in use included.
    if (parser.isSet(checkOption)) {
        *code = 0;
        return false;
    }
    return true;
}
