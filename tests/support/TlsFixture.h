#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

// Test TLS material made with openssl at run time: a CA, a server certificate
// for 127.0.0.1 (and localhost), and a client certificate, all RSA 2048 / SHA-256,
// signed by the CA. Files are PEM, in a private temporary folder.
class TlsFixture
{
public:
    TlsFixture();

    // Makes the files; false (with lastError()) when openssl failed.
    bool create();

    QString caCertPath() const { return m_dir.filePath("ca.crt"); }
    QString caKeyPath() const { return m_dir.filePath("ca.key"); }
    QString serverCertPath() const { return m_dir.filePath("server.crt"); }
    QString serverKeyPath() const { return m_dir.filePath("server.key"); }
    QString clientCertPath() const { return m_dir.filePath("client.crt"); }
    QString clientKeyPath() const { return m_dir.filePath("client.key"); }
    QString dir() const { return m_dir.path(); }

    QSslCertificate caCert() const;
    QSslCertificate serverCert() const;
    QSslKey serverKey() const;
    QSslCertificate clientCert() const;
    QSslKey clientKey() const;

    // Server side: own certificate and key, trusts the CA for client certificates;
    // requireClient makes the peer certificate mandatory.
    QSslConfiguration serverConfiguration(bool requireClient) const;
    // Client side: trusts the CA; withClientCert adds the client certificate and key.
    QSslConfiguration clientConfiguration(bool withClientCert) const;

    QString lastError() const { return m_error; }

private:
    bool openssl(const QStringList &args);

    QTemporaryDir m_dir;
    QString m_error;
};
