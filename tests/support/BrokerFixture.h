#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <sys/types.h>

// A mosquitto broker of its own on a free loopback port, with its own
// configuration file in a temporary folder. Stopped by process id.
class BrokerFixture
{
public:
    BrokerFixture();
    ~BrokerFixture();

    BrokerFixture(const BrokerFixture &) = delete;
    BrokerFixture &operator=(const BrokerFixture &) = delete;

    // Adds a second listener that needs a user name and password. Call before start().
    // Returns its port, which the first start() changes, as it does port(), when
    // another process takes it meanwhile: read passwordPort() after start().
    quint16 addPasswordListener(const QString &user, const QString &password);
    // Makes the broker send small packets at once (no Nagle delay). Call before start().
    void setTcpNoDelay(bool noDelay) { m_tcpNoDelay = noDelay; }

    // Starts the broker and waits until its listeners accept connections, and
    // are its own: the first start moves to other free ports when another
    // process has taken one.
    bool start();
    // Stops it (SIGTERM, then SIGKILL) and waits for the process to end.
    void stop();
    // Kills it without a clean shutdown.
    void kill();
    // SIGSTOP / SIGCONT: a broker that holds its connections but answers nothing.
    void freeze();
    void thaw();
    // stop() + start() on the same ports.
    bool restart();

    bool isRunning() const;
    quint16 port() const { return m_port; }
    quint16 passwordPort() const { return m_passwordPort; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    pid_t pid() const { return m_pid; }
    QString configPath() const;
    QString logPath() const;
    QString lastError() const { return m_error; }

private:
    bool writeConfig();
    // One start on the ports as they are.
    bool launch();

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    quint16 m_passwordPort = 0;
    QString m_user;
    QString m_password;
    pid_t m_pid = -1;
    bool m_tcpNoDelay = false;
    bool m_started = false;   // started once: the ports are known to its users
    bool m_portTaken = false; // the last start found another process on a port
    QString m_error;
};
