#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// What the simulated lane is told on its command line.
struct LaneOptions
{
    QString runDir;           // prepared run folder (configuration, identity files, certificates)
    QString terminal;         // the terminal program (its own copy or link in the run folder)
    QString broker = QStringLiteral("mosquitto");
    bool exitLane = false;
    int trucks = 0;           // 0: until stopped
    int paceMs = 500;         // the driver's reaction time, and the gap between trucks
    quint32 seed = 0;
    bool seedGiven = false;
    QMap<QString, double> faults; // name -> chance per truck, set off on arrival
    double injectRate = 0;        // chance per passage of one fault at a random lane event
    QStringList injectFaults;     // the faults to choose from (empty: all)
    QStringList injectEvents;     // the lane events they are set off at (empty: any)
    QString reportPath;
    int passageTimeoutSec = 90;
    int readyTimeoutSec = 120;
    bool recover = false;     // restart a terminal not ready in time, rather than end the run
    int txWaitMs = 4000;      // how long a closed passage's transaction may take to arrive
    int timeoutScale = 1;     // the terminal's device and service time-outs, multiplied
    int drainSec = 0;         // after the last truck, how long to wait for pending transactions to go
    QStringList terminalArgs; // passed on to the terminal

    QString laneName() const { return exitLane ? QStringLiteral("exit") : QStringLiteral("entry"); }

    // The lock the lane holds on its run folder while it runs ("lane" beside
    // the store: <run-dir>/lane.lock), and the terminal's store in it.
    static QString laneLockName(const QString &runDir);
    static QString storeName(const QString &runDir);
    // Whether another lane runs in the folder or another terminal uses its
    // store (the store alone when the lane holds the folder's lock itself);
    // *why then says which, with the process id.
    static bool inUse(const QString &runDir, QString *why, bool storeOnly = false);

    // Reads the application's arguments. Prints help or an error and returns
    // false with the exit code in *code when the program should end at once.
    bool parse(const QStringList &arguments, int *code);
};
