#pragma once

#include "BrokerFixture.h"
#include "GUIManager.h"
#include "Net.h"
#include "StorageBox.h"
#include "TempFolder.h"

#include <QDir>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

// The settings of an application object alone on a test broker: the
// defaults, the broker, every topic under the root, the identity files in the
// folder (the test writes those it wants), no barrier controller and no
// camera on their ports, no syslog.
inline QMap<QString, QVariant> appSettings(const QString &root, const TempFolder &folder, const BrokerFixture &broker)
{
    QMap<QString, QVariant> settings = GUIManager::Defaults;
    settings["mqtt/host"] = broker.host();
    settings["mqtt/port"] = broker.port();
    settings["mqtt/base"] = root + "/ui";
    settings["log/syslog"] = false;
    for (const char *name : { "rfid", "dispenser", "network", "update", "inspector" })
        settings[QStringLiteral("topics/") + name] = root + "/" + name;
    settings["terminal/deviceId"] = folder.filePath("serialnumber");
    settings["terminal/customsId"] = folder.filePath("customsId");
    settings["terminal/locationId"] = folder.filePath("locationId");
    settings["barrier/url"] = QStringLiteral("127.0.0.1:%1").arg(Net::freePort());
    settings["barrier/timeout"] = 200;
    settings["barrier/retries"] = 0;
    settings["cameras/serverPort"] = Net::freePort();
    settings["cameras/settingsFile"] = folder.filePath("cameraSettings.json");
    return settings;
}

// Makes the folder the working directory and the home of the settings stores
// (API key, box count) of an application object, with its device id; answers
// the directory to go back to.
inline QString enterAppFolder(const TempFolder &folder)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
    StorageBox::setSettingsFile(folder.filePath("box.ini"));
    folder.writeFile("serialnumber", "VT-0042\n");
    return previous;
}
