#pragma once

#include <QString>

class Diagnostics;

// What the remote interface asks of the application that serves it: the
// screens, the sounds, the inspector's power requests, the process exit and
// the diagnostics that run card tests.
class RemoteHost
{
public:
    virtual void setIdleScreen() = 0;
    virtual void setOutOfOrderScreen(const QString &message) = 0;
    // A plain, untranslated message for the next screen.
    virtual void setMessage(const QString &message) = 0;
    // Shows the screen without a time-out.
    virtual void setScreen(const QString &screen) = 0;
    // Plays a sound file through the inspector.
    virtual void audioPlay(const QString &file) = 0;
    // Asks the inspector to reboot the system.
    virtual void systemReboot() = 0;
    // Shows that the program exits, then ends it.
    virtual void exitRequest() = 0;
    // The diagnostics that run card tests; null while there are none.
    virtual Diagnostics *diagnostics() = 0;

protected:
    ~RemoteHost() = default;
};
