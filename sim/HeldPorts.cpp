#include "HeldPorts.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The ports handed out: the widest stretch above 10000 that the
// system's own range for outgoing connections and port-0 listeners leaves out.
struct PortRange
{
    int first = 10000;
    int last = 32767;
};

PortRange portRange()
{
    int low = 32768;
    int high = 60999;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        if (fields.size() == 2) {
            low = fields[0].toInt();
            high = fields[1].toInt();
        }
    }
    const PortRange below{ 10000, low - 1 };
    const PortRange above{ qMax(high + 1, 10000), 65535 };
    return below.last - below.first >= above.last - above.first ? below : above;
}

// Every process takes its ports by a lock on the port's byte of one
// shared file, held by its own opening of the file: the system releases the
// locks when the process ends, however it ends.
bool claim(quint16 port)
{
    static const int fd = ::open(QFile::encodeName(HeldPorts::lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no shared file: the probe alone decides
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

namespace HeldPorts {

QString lockPath()
{
    return QDir::tempPath() + QStringLiteral("/vt-ports.lock");
}

quint16 take()
{
    static QMutex mutex;
    static QSet<quint16> taken; // this process's own: its locks do not bar itself
    static const PortRange range = portRange();
    QMutexLocker locker(&mutex);
    const int span = range.last - range.first + 1;
    if (span <= 0)
        return 0;
    const int start = int(QRandomGenerator::global()->bounded(quint32(span)));
    for (int i = 0; i < span; ++i) {
        const quint16 port = quint16(range.first + (start + i) % span);
        if (taken.contains(port) || !claim(port))
            continue;
        taken.insert(port);
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port))
            return port;
    }
    return 0;
}

} // namespace HeldPorts
