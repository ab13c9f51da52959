/*
 * Runs a real Backend::CardBO client against a simulated back office, with a terminal whose
 * answers are plain fields. A test builds the fixture, calls setUp(), and goes on only if it
 * returned true, because config, db and bo are null until then. The client gets the terminal's
 * address, so a test changes what the terminal reports by assigning its fields.
 */
#pragma once

#include "BackOfficeSimulator.h"
#include "CardBO.h"
#include "CardBOTerminal.h"
#include "Config.h"
#include "Database.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QSettings>

#include <memory>

// The terminal as the back-office client sees it, with values set by the test.
class FakeTerminal : public Backend::CardBOTerminal
{
public:
    using CardBOTerminal::CardBOTerminal;

    QString serial = QStringLiteral("DEV-0001");
    QString customs = QStringLiteral("11");
    QString location = QStringLiteral("22");
    QString terminalType = QStringLiteral("CARD_VENDING_MACHINE");
    QString level = QStringLiteral("OK");
    qint64 up = 4242;
    QString software = QStringLiteral("1.0.0");
    QStringList triggered; // "version|url|md5" per call
    NetworkInfo net{ QStringLiteral("192.168.1.10"), QStringLiteral("192.168.1.1"), QStringLiteral("8.8.8.8"),
                     QStringLiteral("8.8.4.4") };
    DeviceStatus devices;
    QList<CameraStatus> cams;

    QString serialNum() const override { return serial; }
    QString customsId() const override { return customs; }
    QString locationId() const override { return location; }
    QString type() const override { return terminalType; }
    QString cardLevel() const override { return level; }
    qint64 uptime() const override { return up; }
    QString softwareVersion() const override { return software; }
    void triggerUpdate(const QString &version, const QString &url, const QString &md5) override
    {
        // Appends one joined string per call and does nothing else, so "2.0", "u" and "m" are
        // recorded as "2.0|u|m" and repeated calls stay countable.
        triggered << version + "|" + url + "|" + md5;
    }
    NetworkInfo network() const override { return net; }
    DeviceStatus deviceStatus() const override { return devices; }
    QList<CameraStatus> cameras() const override { return cams; }

    void emitProgress(const QString &operation, int progress) { emit updateProgress(operation, progress); }
};

// A client on a database in a temporary folder, talking HTTPS with a client
// certificate to a back-office simulator on loopback.
struct CardBOFixture
{
    explicit CardBOFixture(const TlsFixture &material)
        : tls(material)
    {
    }

    TempFolder folder;
    // Held by reference, so the TlsFixture passed in must outlive this object.
    const TlsFixture &tls;
    BackOfficeSimulator sim;
    std::unique_ptr<Config> config;
    std::unique_ptr<Backend::Database> db;
    FakeTerminal terminal;
    // Declared last so that it is destroyed first, while the config, database and terminal it was
    // built on still exist. Keep this member order.
    std::unique_ptr<Backend::CardBO> bo;

    // False when the listener could not be made.
    bool setUp(bool withClientCert = true, const QString &dbFile = QString())
    {
        sim.setTls(tls.serverConfiguration(true));
        if (!sim.listen())
            return false;
        // This path is static and holds for the whole process, so the latest setUp() decides where
        // user settings go.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("settings"));
        // Built after listen() has succeeded, as the simulator's URL is read here. Without a
        // client certificate both paths are empty, while the server's TLS configuration stays the
        // same.
        const QMap<QString, QVariant> defaults = {
            { "card-bo/url", sim.url().toString() },
            { "card-bo/ignoreSslErrors", false },
            { "card-bo/rootCA", tls.caCertPath() },
            { "card-bo/pubCert", withClientCert ? tls.clientCertPath() : QString() },
            { "card-bo/privKey", withClientCert ? tls.clientKeyPath() : QString() },
            { "card-bo/hbIntervalSec", 60 },
            { "card-bo/hbPolicy", "on-change" },
            { "card-bo/respTimeoutMsec", 5000 },
        };
        config = std::make_unique<Config>(folder.filePath("gui.conf"), defaults);
        db = std::make_unique<Backend::Database>(*config, dbFile.isEmpty() ? folder.filePath("terminal.db") : dbFile);
        bo = std::make_unique<Backend::CardBO>(*config, db.get(), &terminal);
        return true;
    }

    // Registered on both sides.
    void registerKey(const QString &key = QStringLiteral("key-1"))
    {
        sim.setApiKey(key);
        // Dereferences db, so setUp() must have succeeded first.
        db->setParam("apiKey", key);
    }
};
