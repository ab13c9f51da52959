#include "Net.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The ports handed out for tests: the widest stretch above 10000 that the
// system's own range for outgoing connections and port-0 listeners leaves out.
struct PortRange
{
    int first = 10000;
    int last = 32767;
};

PortRange testPorts()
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

// Every test process takes its ports by a lock on the port's byte of one
// shared file, held by its own opening of the file: the system releases the
// locks when the process ends, however it ends.
bool claim(quint16 port)
{
    static const int fd = ::open(QFile::encodeName(Net::portLockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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

namespace Net {

QString portLockPath()
{
    return QDir::tempPath() + QStringLiteral("/vt-test-ports.lock");
}

quint16 freePort()
{
    static QMutex mutex;
    static QSet<quint16> taken; // this process's own: its locks do not bar itself
    static const PortRange range = testPorts();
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

bool waitListening(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) {
            s.disconnectFromHost();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

quint16 startOnFreePort(const std::function<bool(quint16 port)> &start, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint16 port = freePort();
        if (port && start(port))
            return port;
    }
    return 0;
}

std::unique_ptr<QTcpSocket> connectFrom(const QString &from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(from)))
        return nullptr;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(10000))
        return nullptr;
    return socket;
}

} // namespace Net
