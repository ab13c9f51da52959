#include "StoreLock.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

StoreLock::StoreLock(const QString &storeFile)
    : mStoreFile(QFileInfo(storeFile).absoluteFilePath())
    , mLockFile(mStoreFile + QStringLiteral(".lock"))
{
}

StoreLock::~StoreLock()
{
    // Closing the descriptor lets the lock go; the file stays, with the id of
    // its last holder, and is taken again by the next start.
    if (mFd >= 0)
        ::close(mFd);
}

bool StoreLock::open(bool create)
{
    if (mFd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(mLockFile);
    // Never truncated at opening: a process that does not get the lock must
    // leave the holder's id as it is.
    mFd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (mFd < 0) {
        mMissing = errno == ENOENT;
        mError = QStringLiteral("cannot open %1 : %2").arg(mLockFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void StoreLock::readHolder()
{
    mHolder = 0;
    char text[32] = {};
    const ssize_t n = ::pread(mFd, text, sizeof text - 1, 0);
    if (n <= 0)
        return;
    bool ok = false;
    const long pid = QByteArray(text, int(n)).trimmed().toLong(&ok);
    if (ok && pid > 0 && pid <= 0x7fffffff)
        mHolder = pid_t(pid);
}

bool StoreLock::acquire()
{
    if (held())
        return true;
    mBusy = false;
    if (!open(true))
        return false;
    if (::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            mBusy = true;
            readHolder();
            mError = QStringLiteral("held by another process");
        } else {
            mError = QStringLiteral("cannot lock %1 : %2").arg(mLockFile, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return false;
    }
    mHeld = true;
    mHolder = ::getpid();
    const QByteArray pid = QByteArray::number(qint64(mHolder)) + '\n';
    // The id is the holder's help to whoever is refused; the lock holds
    // without it.
    if (::ftruncate(mFd, 0) != 0 || ::pwrite(mFd, pid.constData(), size_t(pid.size()), 0) != pid.size())
        mError = QStringLiteral("cannot write the process id into %1").arg(mLockFile);
    return true;
}

bool StoreLock::isFree()
{
    if (held())
        return true;
    mBusy = false;
    // No lock file: nobody holds it, and none is made for only looking.
    if (!open(false))
        return mMissing;
    if (::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            mBusy = true;
            readHolder();
            mError = QStringLiteral("held by another process");
        }
        return false;
    }
    ::flock(mFd, LOCK_UN);
    return true;
}

QString StoreLock::refusal(const QString &program) const
{
    if (mHolder > 0)
        return QStringLiteral("%1: the store %2 is in use by process %3 (lock %4); not starting")
            .arg(program, mStoreFile)
            .arg(qint64(mHolder))
            .arg(mLockFile);
    return QStringLiteral("%1: the store %2 cannot be locked (%3, lock %4); not starting")
        .arg(program, mStoreFile, mError, mLockFile);
}
