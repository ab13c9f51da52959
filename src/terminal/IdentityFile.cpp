#include "IdentityFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QVector>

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
    const QString text = QString::fromUtf8(bytes);
    result.status = Ok;
    if (text.trimmed().isEmpty())
        return result;
    // Bytes that are not UTF-8 come back changed: no text, no id.
    if (text.toUtf8() != bytes || !isId(text.trimmed())) {
        result.status = NotAnId;
        return result;
    }
    result.id = text.trimmed();
    return result;
}

bool IdentityFile::isId(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QVector<uint> characters = text.toUcs4();
    if (characters.size() > MaxIdLength)
        return false;
    for (const uint c : characters) {
        // Printable covers the space; line breaks, tabs and other controls are not.
        if (!QChar::isPrint(c))
            return false;
    }
    return true;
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
