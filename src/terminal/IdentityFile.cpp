#include "IdentityFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 RecentMsec = 2000;

// Closes the descriptor when it goes out of scope.
struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

IdentityFile::Result IdentityFile::read(const QString &path)
{
    Result result;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (name.isEmpty() || ::stat(name.constData(), &info) != 0) {
        result.status = errno == ENOENT || errno == ENOTDIR || name.isEmpty() ? Missing : Unreadable;
        return result;
    }
    // Non-blocking, so that a pipe without a writer cannot hold the open.
    Descriptor file{::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.status = Unreadable;
        return result;
    }
    if (info.st_size > MaxBytes) {
        result.status = TooLarge;
        return result;
    }
    // One byte more than allowed tells a file that grew since the fstat.
    QByteArray bytes(int(MaxBytes) + 1, '\0');
    qint64 total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.status = Unreadable;
            return result;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total > MaxBytes) {
        result.status = TooLarge;
        return result;
    }
    bytes.truncate(int(total));
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    result.status = Ok;
    result.id = QString::fromUtf8(bytes).trimmed();
    return result;
}

bool IdentityFile::isLiteral(const QString &value)
{
    return !value.contains(QLatin1Char('/')) && !value.contains(QLatin1Char('.')) && !QFileInfo::exists(value);
}

bool IdentityFile::recentlyCreated(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.metadataChangeTime();
    return created.isValid() && created.msecsTo(QDateTime::currentDateTime()) < RecentMsec;
}
