/*
 * Runs the openssl command line in a temporary folder to make a small certificate chain, then
 * loads the resulting PEM files into Qt's SSL types. The getters and the two configurations read
 * the files again on each call, so create() must have succeeded first. Both configurations take
 * the generated CA as their trusted list, which is what lets the two sides accept each other.
 */
#include "TlsFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // An unreadable file becomes empty data, from which the callers get a null certificate or key
    // rather than an error.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TlsFixture::TlsFixture()
    : m_dir(QDir::tempPath() + "/vt-tls-XXXXXX")
{
}

bool TlsFixture::openssl(const QStringList &args)
{
    QProcess p;
    // The arguments name files without a folder, so they resolve inside the temporary one.
    p.setWorkingDirectory(m_dir.path());
    p.start("openssl", args);
    // waitForFinished() is also false when openssl could not be started, so a missing program ends
    // here as well; a run may take up to 60 s.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

bool TlsFixture::create()
{
    if (!m_dir.isValid()) {
        m_error = "no temporary folder";
        return false;
    }
    QFile ext(m_dir.filePath("server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    QFile cext(m_dir.filePath("client.ext"));
    if (!cext.open(QIODevice::WriteOnly))
        return false;
    // No subjectAltName here: the certificate is marked for client authentication, not for a host.
    cext.write("basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=clientAuth\n");
    cext.close();

    // The order matters, as each signing step reads the CA files and the request made before it;
    // the first failure stops the chain and leaves its text in m_error. With -nodes the keys are
    // written unencrypted, so they load without a passphrase.
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650",
                    "-subj", "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.crt",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
        && openssl({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", "server.key", "-out", "server.csr"})
        && openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-sha256", "-days", "3650", "-extfile", "server.ext",
                    "-out", "server.crt"})
        && openssl({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-subj", "/CN=terminal-client",
                    "-keyout", "client.key", "-out", "client.csr"})
        && openssl({"x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-sha256", "-days", "3650", "-extfile", "client.ext",
                    "-out", "client.crt"});
}

QSslCertificate TlsFixture::caCert() const
{
    return QSslCertificate(readAll(caCertPath()), QSsl::Pem);
}

QSslCertificate TlsFixture::serverCert() const
{
    return QSslCertificate(readAll(serverCertPath()), QSsl::Pem);
}

QSslKey TlsFixture::serverKey() const
{
    return QSslKey(readAll(serverKeyPath()), QSsl::Rsa, QSsl::Pem);
}

QSslCertificate TlsFixture::clientCert() const
{
    return QSslCertificate(readAll(clientCertPath()), QSsl::Pem);
}

QSslKey TlsFixture::clientKey() const
{
    return QSslKey(readAll(clientKeyPath()), QSsl::Rsa, QSsl::Pem);
}

QSslConfiguration TlsFixture::serverConfiguration(bool requireClient) const
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(serverCert());
    c.setPrivateKey(serverKey());
    c.setCaCertificates({caCert()});
    // With VerifyNone the server does not ask the client for a certificate at all.
    c.setPeerVerifyMode(requireClient ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return c;
}

QSslConfiguration TlsFixture::clientConfiguration(bool withClientCert) const
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setCaCertificates({caCert()});
    // Set explicitly, so a server certificate not signed by the test CA fails the handshake.
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (withClientCert) {
        c.setLocalCertificate(clientCert());
        c.setPrivateKey(clientKey());
    }
    return c;
}
