#include "StoreLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Links followed at the store's name before the name is taken as it stands.
constexpr int MaxLinks = 8;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The process the kernel lists as holding an flock on the file of that
// descriptor (its device and inode in /proc/locks), 0 when it lists none or
// more than one. Waiters ("->") are not holders. Read up to a bound: the
// table is the whole machine's.
pid_t flockHolder(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    const QByteArray file = QByteArray::number(major(st.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor(st.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(quint64(st.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    pid_t holder = 0;
    // (A file of /proc has no size: read until a line comes back empty.)
    for (int lines = 0; lines < 100000; ++lines) {
        const QByteArray line = locks.readLine(512);
        if (line.isEmpty())
            break;
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != file)
            continue;
        bool ok = false;
        const long pid = fields.at(4).toLong(&ok);
        if (!ok || pid <= 0 || pid > 0x7fffffff || (holder && holder != pid))
            return 0;
        holder = pid_t(pid);
    }
    return holder;
}

} // namespace

StoreLock::StoreLock(const QString &storeFile, Scope scope)
    : mStoreFile(realPath(storeFile))
    , mGivenFile(QFileInfo(storeFile).absoluteFilePath())
    , mLockFile(mStoreFile + QStringLiteral(".lock"))
    , mScope(scope)
{
}

StoreLock::~StoreLock()
{
    // Closing the descriptors lets the lock go; the file stays, with the id
    // of its last holder, and is taken again by the next start.
    release();
}

void StoreLock::release()
{
    if (mFd >= 0)
        ::close(mFd);
    if (mFolderFd >= 0)
        ::close(mFolderFd);
    // Last: held while the process may still have a connection to the store.
    if (mStoreFd >= 0)
        ::close(mStoreFd);
    mFd = -1;
    mFolderFd = -1;
    mStoreFd = -1;
    mHeld = false;
}

QString StoreLock::realPath(const QString &storeFile)
{
    QString path = QFileInfo(storeFile).absoluteFilePath();
    for (int links = 0;; ++links) {
        const QFileInfo info(path);
        // The folder as it really is (it exists when the store can be made).
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (!folder.isEmpty())
            path = QDir(folder).filePath(info.fileName());
        if (links == MaxLinks)
            return path;
        // A link at the store's own name, even one to a file not made yet
        // (the first start), names the store by its target.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        const QString to = QFile::decodeName(QByteArray(target, int(n)));
        path = QDir::cleanPath(QDir(QFileInfo(path).absolutePath()).absoluteFilePath(to));
    }
}

bool StoreLock::open(bool create)
{
    if (mFd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(mLockFile);
    mMissing = false;
    mReadOnly = false;
    // Never truncated at opening: a process that does not get the lock must
    // leave the holder's id as it is.
    mFd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (mFd >= 0)
        return true;
    int why = errno;
    if (why != ENOENT && why != ELOOP) {
        // A lock file that may not be written (another owner, immutable, a
        // read-only mount, a folder at its name) still locks: flock needs no
        // write access.
        mFd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (mFd >= 0) {
            mReadOnly = true;
            return true;
        }
        why = errno == ENOENT ? why : errno;
    }
    // Whether one exists, whatever stopped its opening.
    struct stat st;
    mMissing = ::lstat(path.constData(), &st) != 0 && errno == ENOENT;
    mError = QStringLiteral("cannot open %1 : %2").arg(mLockFile, QString::fromLocal8Bit(std::strerror(why)));
    return false;
}

bool StoreLock::lock(int fd, const QString &what)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        mBusy = true;
        mTaken = what;
        mError = QStringLiteral("held by another process");
    } else {
        mError = QStringLiteral("cannot lock %1 : %2").arg(what, errnoText());
    }
    return false;
}

bool StoreLock::lockFolder()
{
    if (mScope == LockFileOnly)
        return true;
    // Held beside the lock file: a lock file deleted while its holder runs
    // lets a second process make and lock a new one, never the folder.
    const QString folder = QFileInfo(mStoreFile).absolutePath();
    mFolderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may not be read is held by the lock file alone.
    if (mFolderFd < 0)
        return true;
    if (lock(mFolderFd, folder))
        return true;
    // Its lock file is not the one the holder wrote: no id to give.
    mHolder = 0;
    return false;
}

bool StoreLock::lockStoreFile(bool create)
{
    if (mScope != LockFileFolderAndStore)
        return true;
    const QByteArray path = QFile::encodeName(mGivenFile);
    // Opened by the name the connections use, links and all, so that the
    // kernel decides which file it is. Never blocking (a FIFO at the name)
    // and closed on exec.
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    mStoreFd = ::open(path.constData(), O_RDWR | flags | (create ? O_CREAT : 0), 0644);
    // A store that may only be read (immutable, another owner, a read-only
    // mount) is locked through a descriptor that only reads.
    if (mStoreFd < 0 && errno != ENOENT)
        mStoreFd = ::open(path.constData(), O_RDONLY | flags);
    // Neither there nor to be made: nothing opens it by this name.
    if (mStoreFd < 0)
        return true;
    if (lock(mStoreFd, mStoreFile))
        return true;
    if (!mBusy) {
        // A file system that takes no flock: the lock file and the folder hold.
        mError.clear();
        return true;
    }
    mHolder = flockHolder(mStoreFd);
    return false;
}

void StoreLock::readHolder()
{
    mHolder = 0;
    // A holder that could not write its id left whatever was there before.
    if (mReadOnly)
        return;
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
    mTaken.clear();
    mHolder = 0;
    if (!open(true))
        return false;
    if (!lock(mFd, mLockFile)) {
        if (mBusy)
            readHolder();
        release();
        return false;
    }
    if (!lockFolder() || !lockStoreFile(true)) {
        release();
        return false;
    }
    mHeld = true;
    mHolder = ::getpid();
    if (mReadOnly) {
        mError = QStringLiteral("cannot write the process id into %1").arg(mLockFile);
        return true;
    }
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
    mTaken.clear();
    mHolder = 0;
    // No lock file: nobody holds it, and none is made for only looking; a
    // holder of the folder is still seen.
    if (!open(false)) {
        if (!mMissing)
            return false;
        const bool free = lockFolder() && lockStoreFile(false);
        release();
        return free;
    }
    if (!lock(mFd, mLockFile)) {
        if (mBusy)
            readHolder();
        release();
        return false;
    }
    const bool free = lockFolder() && lockStoreFile(false);
    release();
    return free;
}

QString StoreLock::refusal(const QString &program) const
{
    if (mHolder > 0)
        return QStringLiteral("%1: the store %2 is in use by process %3 (lock %4); not starting")
            .arg(program, mStoreFile)
            .arg(qint64(mHolder))
            .arg(mTaken);
    if (mBusy)
        return QStringLiteral("%1: the store %2 is in use by another process, holder unknown (lock %3); not starting")
            .arg(program, mStoreFile, mTaken);
    return QStringLiteral("%1: the store %2 cannot be locked (%3, lock %4); not starting")
        .arg(program, mStoreFile, mError, mLockFile);
}
