/*
 * Runs a private mosquitto on loopback for tests: it picks free ports, writes the configuration
 * into a temporary folder, forks the broker and checks that the listener is its own child. start()
 * repeats launch(), which leaves either a live child in m_pid or a killed one and the reason in
 * m_error. A positive m_pid marks a child still to be reaped, and stop() and kill() both do that
 * and reset it. addPasswordListener() has to come before start(), since launch() writes the
 * configuration, and ports are final only once start() has first succeeded.
 */
#include "BrokerFixture.h"

#include "Net.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString mosquittoBinary()
{
    QString path = QStandardPaths::findExecutable("mosquitto");
    // The sbin folders are often missing from an ordinary user's PATH, so they are searched by
    // name.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable("mosquitto", {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    return path;
}

// Whether the process holds the socket that listens on 127.0.0.1:port. A free
// port may be taken by another process between the moment it was found free
// and the broker's bind: the broker then exits, and what answers on the port
// is someone else's (another test's broker, for instance).
bool listensOn(pid_t pid, quint16 port)
{
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly))
        return true; // cannot tell
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    for (const QByteArray &line : tcp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 1 is the local address, 3 the state (0A is listening) and 9 the socket's inode.
        // The size test also drops the empty piece after the last newline.
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A") {
            inode = fields.at(9);
            break;
        }
    }
    if (inode.isEmpty())
        return false;
    const QByteArray socket = "socket:[" + inode + "]";
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    // Descriptor links to sockets point at no real path, and QDir lists such links only with the
    // System filter.
    const QStringList fds = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : fds) {
        char target[256];
        const QByteArray path = (folder + QLatin1Char('/') + fd).toLocal8Bit();
        // readlink() adds no terminating zero, so the length it returns bounds the text.
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        if (n > 0 && QByteArray(target, int(n)) == socket)
            return true;
    }
    return false;
}

} // namespace

BrokerFixture::BrokerFixture()
    : m_dir(QDir::tempPath() + "/vt-broker-XXXXXX")
{
    m_port = Net::freePort();
}

BrokerFixture::~BrokerFixture()
{
    if (m_pid > 0) {
        thaw();
        stop();
    }
}

quint16 BrokerFixture::addPasswordListener(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
    m_passwordPort = Net::freePort();
    // Nothing is bound to m_port yet, so the same number can be offered twice.
    while (m_passwordPort == m_port)
        m_passwordPort = Net::freePort();
    return m_passwordPort;
}

QString BrokerFixture::configPath() const
{
    return m_dir.filePath("mosquitto.conf");
}

QString BrokerFixture::logPath() const
{
    return m_dir.filePath("mosquitto.log");
}

bool BrokerFixture::writeConfig()
{
    QByteArray conf;
    // Makes the access settings below belong to the listener above them, so one broker can serve
    // an anonymous port and a password port.
    conf += "per_listener_settings true\n";
    conf += "persistence false\n";
    if (::geteuid() == 0)
        conf += "user root\n"; // keep access to the private temporary folder
    conf += "log_dest file " + logPath().toUtf8() + "\n";
    conf += "log_type all\n";
    if (m_tcpNoDelay)
        conf += "set_tcp_nodelay true\n";
    conf += "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
    conf += "allow_anonymous true\n";
    if (m_passwordPort) {
        const QString pwFile = m_dir.filePath("passwords");
        QProcess p;
        p.start("mosquitto_passwd", {"-b", "-c", pwFile, m_user, m_password});
        if (!p.waitForFinished(10000) || p.exitCode() != 0) {
            m_error = "mosquitto_passwd failed: " + QString::fromUtf8(p.readAllStandardError());
            return false;
        }
        conf += "listener " + QByteArray::number(m_passwordPort) + " 127.0.0.1\n";
        conf += "allow_anonymous false\n";
        conf += "password_file " + pwFile.toUtf8() + "\n";
    }
    QFile f(configPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = "cannot write " + configPath();
        return false;
    }
    f.write(conf);
    return true;
}

bool BrokerFixture::start()
{
    if (m_pid > 0)
        return true;
    // Another process took a port before the broker could: the first start
    // moves to other free ports; later ones (a restart) must keep theirs.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (launch()) {
            m_started = true;
            return true;
        }
        // Only a taken port is worth another try. After one success m_started stays set, so
        // clients find a restarted broker where it was.
        if (m_started || !m_portTaken)
            return false;
        m_port = Net::freePort();
        if (m_passwordPort) {
            m_passwordPort = Net::freePort();
            while (m_passwordPort == m_port)
                m_passwordPort = Net::freePort();
        }
    }
    return false;
}

bool BrokerFixture::launch()
{
    m_portTaken = false;
    if (!m_dir.isValid() || m_port == 0) {
        m_error = "no temporary folder or free port";
        return false;
    }
    if (!writeConfig())
        return false;
    const QString bin = mosquittoBinary();
    if (bin.isEmpty()) {
        m_error = "mosquitto not found";
        return false;
    }
    // Both paths are converted before the fork, so the child makes only plain system calls until
    // it becomes the broker.
    const QByteArray binPath = bin.toLocal8Bit();
    const QByteArray conf = configPath().toLocal8Bit();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execl(binPath.constData(), binPath.constData(), "-c", conf.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Set before the waits, so that kill() can end and reap the child on either failure below.
    m_pid = pid;
    const bool up = Net::waitListening(m_port) && (!m_passwordPort || Net::waitListening(m_passwordPort));
    if (!up) {
        m_error = "broker did not start listening";
        if (QFile::exists(logPath())) {
            QFile log(logPath());
            if (log.open(QIODevice::ReadOnly))
                m_error += ": " + QString::fromUtf8(log.readAll());
        }
        kill();
        return false;
    }
    if (!listensOn(m_pid, m_port) || (m_passwordPort && !listensOn(m_pid, m_passwordPort))) {
        m_error = QStringLiteral("another process listens on the broker's port");
        m_portTaken = true;
        kill();
        return false;
    }
    return true;
}

// Polls every 10 ms, as waitpid() with WNOHANG returns 0 while the child runs; a negative result
// means there is no child left to wait for. Past the deadline it kills the child and blocks until
// it is gone.
static void reap(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0)
            return;
        QThread::msleep(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A frozen process acts on SIGTERM only once continued, hence SIGCONT first.
void BrokerFixture::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    reap(m_pid, 5000);
    m_pid = -1;
}

void BrokerFixture::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    reap(m_pid, 5000);
    m_pid = -1;
}

// The kernel keeps a stopped broker's sockets open, so clients meet silence instead of a closed
// connection.
void BrokerFixture::freeze()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void BrokerFixture::thaw()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

bool BrokerFixture::restart()
{
    stop();
    // The old listening socket may linger briefly; retry the start a few times.
    for (int i = 0; i < 20; ++i) {
        if (start())
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Signal 0 delivers nothing and only tests that the process exists, so a frozen broker counts as
// running.
bool BrokerFixture::isRunning() const
{
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}
