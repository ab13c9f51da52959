#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class TempFolder;

// The terminal program built beside the tests, run as a process of its own
// from a test's folder (its event log is written beside the program).
namespace ProgramProcess {

// Links (or copies) the built program into the folder; false when it is not built.
bool install(const TempFolder &folder);

// Starts the folder's program with its settings stores in the folder and no
// display; what it writes on its standard error is appended to output.
// With a command: that command is started in its place, in the same way, the
// arguments after its own (it runs the folder's program itself).
void start(QProcess &program, const TempFolder &folder, QString &output, const QStringList &arguments,
           const QStringList &command = QStringList());

} // namespace ProgramProcess
