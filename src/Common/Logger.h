#pragma once

#include <QMutex>

namespace manager {

// The process-wide sink behind Qt's logging macros: formats every message with
// Qt's message pattern, stamps it with the seconds since the logger was created
// and writes it to the system log, to standard error, or to both. It also owns
// the message pattern (plain or coloured) and the logging-category filter rules.
class Logger
{
public:
    enum Level {
        Error = 0,   // errors only
        Warning = 1, // warnings and errors
        Info = 2,    // info, warnings and errors (the default)
        Debug = 3,   // everything but Qt's own categories
        All = 4      // everything, Qt's own "qt.*" categories included
    };

    static Logger *instance();

    QMutex *getMutex();
    bool getSyslog() const;
    bool getStderr() const;
    // Milliseconds on the monotonic clock at which the logger was created.
    double getStartTime() const;

    void setSyslog(bool on);
    void setStderr(bool on);
    void setColor(bool on);
    void setLevel(Level level);
    // 0, 1, 3 and 4 select that level; any other value selects level 2.
    void setLevel(int level);

private:
    Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    QMutex mMutex;
    bool mSyslog = true;
    bool mStderr = false;
    double mStartTime = 0;

    static Logger *mInstance;
};

} // namespace manager
