/*
 * Takes over Qt's message output and turns each message into a time-stamped entry for the system
 * log, standard error or both. The first call of instance() creates the logger, whose constructor
 * sets the pattern and the filter rules and then hooks handler() in. handler() and the setters
 * take the same mutex, so the output flags cannot change halfway through a message. QMutex is not
 * recursive: code that logs while holding it would wait on itself.
 */
#include "Logger.h"

#include <QLoggingCategory>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <time.h>

namespace manager {

namespace {

// Milliseconds on the monotonic clock: setting the wall clock (the terminal can
// set its own time) must not move the time stamps.
double millis()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double(ts.tv_sec) * 1e9 + double(ts.tv_nsec)) / 1e6;
}

const char *const kPlainPattern =
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - %{endif}%{message}";

const char *const kColorPattern =
    "%{if-category}[%{category}] %{endif}"
    "%{if-info}%{message}%{endif}"
    "%{if-warning}\033[33m%{message}\033[39m%{endif}"
    "%{if-debug}\033[35m%{message}\033[39m%{endif}"
    "%{if-critical}\033[31m%{message}\033[39m%{endif}"
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
    "\033[31m%{message}\033[39m%{endif}";

// Indexed by Level, so the order must follow the enum. The last matching rule wins: for Warning
// (1), "*=true" lets everything through, then info and debug are switched off, which leaves
// warnings and errors.
const char *const kRules[] = {
    "*=true\n*.warning=false\n*.info=false\n*.debug=false\nqt.*=false",
    "*=true\n*.info=false\n*.debug=false\nqt.*=false",
    "*=true\n*.debug=false\nqt.*=false",
    "*=true\nqt.*=false",
    "*=true",
};

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger *logger = Logger::instance();
    logger->getMutex()->lock();

    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    // With the clock at 12500 ms and a start at 10000 ms the stamp is 2.5, printed padded to nine
    // characters as "[    2.500]".
    const double stamp = (millis() - logger->getStartTime()) / 1000.0;

    if (logger->getSyslog()) {
        switch (type) {
        case QtDebugMsg:
            syslog(LOG_DEBUG, "[%9.03f] [debug] %s", stamp, text.constData());
            break;
        case QtWarningMsg:
            syslog(LOG_WARNING, "[%9.03f] [warning] %s", stamp, text.constData());
            break;
        case QtCriticalMsg:
            syslog(LOG_CRIT, "[%9.03f] [error] %s", stamp, text.constData());
            break;
        case QtFatalMsg:
            syslog(LOG_ERR, "[%9.03f] [fatal] %s", stamp, text.constData());
            break;
        case QtInfoMsg:
            syslog(LOG_INFO, "[%9.03f] %s", stamp, text.constData());
            break;
        }
    }
    if (logger->getStderr())
        fprintf(stderr, "[%9.03f] %s\n", stamp, text.constData());

    // Fatal messages end the process here, after both outputs have had the text.
    if (type == QtFatalMsg)
        abort();
    logger->getMutex()->unlock();
}

} // namespace

Logger *Logger::mInstance = nullptr;

Logger *Logger::instance()
{
    if (!mInstance)
        mInstance = new Logger();
    return mInstance;
}

Logger::Logger()
    : mStartTime(millis())
{
    // The handler is installed last: it calls instance(), and mInstance is set only after this
    // constructor has returned.
    setColor(false);
    setLevel(Info);
    qInstallMessageHandler(handler);
}

QMutex *Logger::getMutex()
{
    return &mMutex;
}

bool Logger::getSyslog() const
{
    return mSyslog;
}

bool Logger::getStderr() const
{
    return mStderr;
}

double Logger::getStartTime() const
{
    return mStartTime;
}

void Logger::setSyslog(bool on)
{
    QMutexLocker lock(&mMutex);
    mSyslog = on;
}

void Logger::setStderr(bool on)
{
    QMutexLocker lock(&mMutex);
    mStderr = on;
}

void Logger::setColor(bool on)
{
    QMutexLocker lock(&mMutex);
    qSetMessagePattern(QString::fromLatin1(on ? kColorPattern : kPlainPattern));
}

void Logger::setLevel(Level level)
{
    QMutexLocker lock(&mMutex);
    // Keeps a Level cast from some other number from indexing past kRules; the rules in force then
    // stay.
    if (level < Error || level > All)
        return;
    QLoggingCategory::setFilterRules(QString::fromLatin1(kRules[level]));
}

void Logger::setLevel(int level)
{
    switch (level) {
    case Error:
    case Warning:
    case Debug:
    case All:
        setLevel(Level(level));
        break;
    default:
        setLevel(Info);
        break;
    }
}

} // namespace manager
