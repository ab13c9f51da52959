/*
 * Puts the built terminal program into a test's folder and starts it there with an adapted
 * environment. Without a command, start runs the copy in that folder, so install must have
 * succeeded first.
 */
#include "ProgramProcess.h"

#include "TempFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <unistd.h>

namespace ProgramProcess {

namespace {
const QString Name = QStringLiteral("vexa-terminal-ui");
}

bool install(const TempFolder &folder)
{
    const QString built = QCoreApplication::applicationDirPath() + "/../../src/ui/" + Name;
    if (!QFileInfo::exists(built))
        return false;
    const QString copy = folder.filePath(Name);
    // A hard link works only within one file system; across two it fails and the file is copied
    // instead.
    return ::link(QFile::encodeName(built).constData(), QFile::encodeName(copy).constData()) == 0
        || QFile::copy(built, copy);
}

void start(QProcess &program, const TempFolder &folder, QString &output, const QStringList &arguments,
           const QStringList &command)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", folder.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder.path());
    // Connected before the start so that no early output is missed. The output string is held by
    // reference and must outlive the connection.
    QObject::connect(&program, &QProcess::readyReadStandardError, &program,
                     [&program, &output] { output += QString::fromUtf8(program.readAllStandardError()); });
    if (command.isEmpty())
        program.start(folder.filePath(Name), arguments);
    else
        program.start(command.first(), command.mid(1) + arguments);
}

} // namespace ProgramProcess
