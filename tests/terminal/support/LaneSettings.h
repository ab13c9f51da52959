#pragma once

#include "GUIManager.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariant>

// The configuration of a test lane: the application's defaults with the
// services under their own topic root, identity files in the lane's folder,
// the barrier controller and the back-office simulator on loopback.
inline QMap<QString, QVariant> laneSettings(const QString &root, const TempFolder &folder, quint16 barrierPort,
                                            quint16 cameraPort, const QUrl &backOffice, const TlsFixture &tls)
{
    QMap<QString, QVariant> settings = GUIManager::Defaults;
    settings["topics/rfid"] = root + "/rfid";
    settings["topics/dispenser"] = root + "/dispenser";
    settings["topics/network"] = root + "/network";
    settings["topics/update"] = root + "/update";
    settings["terminal/deviceId"] = folder.filePath("ids/serialnumber");
    settings["terminal/customsId"] = folder.filePath("ids/customsId");
    settings["terminal/locationId"] = folder.filePath("ids/locationId");
    settings["barrier/url"] = QStringLiteral("127.0.0.1:%1").arg(barrierPort);
    settings["barrier/timeout"] = 500;
    settings["barrier/retries"] = 0;
    settings["cameras/serverPort"] = cameraPort;
    settings["cameras/settingsFile"] = folder.filePath("cameraSettings.json");
    settings["card-bo/url"] = backOffice.toString();
    settings["card-bo/ignoreSslErrors"] = false;
    settings["card-bo/rootCA"] = tls.caCertPath();
    settings["card-bo/pubCert"] = tls.clientCertPath();
    settings["card-bo/privKey"] = tls.clientKeyPath();
    return settings;
}

// The identity files that the settings above point at: a registered
// terminal of customs office 12 at location 4.
inline void writeLaneIds(const TempFolder &folder)
{
    folder.makeDir("ids");
    folder.writeFile("ids/serialnumber", "VT-0042\n");
    folder.writeFile("ids/customsId", "12\n");
    folder.writeFile("ids/locationId", "4\n");
}
