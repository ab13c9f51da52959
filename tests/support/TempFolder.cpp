/*
 * Builds and reads files under a temporary folder by relative name, and switches the Linux
 * immutable attribute on a path.
 */
#include "TempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

TempFolder::TempFolder()
    : m_dir(QDir::tempPath() + "/vt-test-XXXXXX")
{
}

QString TempFolder::writeFile(const QString &name, const QByteArray &content) const
{
    const QString path = filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(content);
    return path;
}

QByteArray TempFolder::readFile(const QString &name) const
{
    QFile f(filePath(name));
    // A file that cannot be opened reads as empty, just like an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QString TempFolder::makeDir(const QString &name) const
{
    const QString path = filePath(name);
    QDir().mkpath(path);
    return path;
}

bool setImmutable(const QString &path, bool on)
{
    // Read-only, since an immutable file refuses to open for writing and could then not be cleared
    // again.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes one bit of the flags just read, so the file's other attributes stay; after a failed
    // read nothing is written back.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}
