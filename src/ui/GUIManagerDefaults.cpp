/*
 * Fills GUIManager::Defaults, a flat map from a configuration key to the value it starts out with.
 * Each key is a group and a member joined by one slash, the form in which RemoteInterface puts a
 * key together again when it tests the published configuration for secrets. The type inside the
 * variant is part of the default: switches are bool, counts, ports and periods are int, and texts
 * pass through text() to become QString. The only thing that runs here is the static
 * initialisation, so a default is changed by editing its row.
 */
#include "GUIManager.h"

namespace {

// Texts are stored as QString, so that an empty default is still a text.
QVariant text(const char *value)
{
    // Making the QString here fixes the stored type, whatever QVariant would do with a C string.
    // The bytes are read as UTF-8, so a default may hold Greek letters as long as this source is
    // saved in that encoding. Reading stops at the terminating zero.
    return QVariant(QString::fromUtf8(value));
}

} // namespace

// Rows may stand in any order, as QMap sorts by key, but of a key given twice the later row
// silently wins. Mind the unit at the end of a key: cameras/statusIntervalMsec at 60000 and
// card-bo/hbIntervalSec at 60 are both one minute, while zone/occupancyTimeoutMin at 5 is five
// minutes. The map is built during static initialisation, and the order of that between source
// files is not fixed, so a static object elsewhere must not read it in its constructor: it could
// find the map not yet built.
const QMap<QString, QVariant> GUIManager::Defaults = {
    // Logging: 0 errors, 1 warnings, 2 information, 3 debug.
    { QStringLiteral("log/level"), 2 },
    { QStringLiteral("log/syslog"), true },
    { QStringLiteral("log/stderr"), false },
    { QStringLiteral("log/color"), false },

    // The application's broker connection and its topic root.
    { QStringLiteral("mqtt/host"), text("localhost") },
    { QStringLiteral("mqtt/port"), 1883 },
    { QStringLiteral("mqtt/username"), text("") },
    { QStringLiteral("mqtt/password"), text("") },
    { QStringLiteral("mqtt/base"), text("orvo/ui") },

    // Screens and maintenance.
    { QStringLiteral("gui/settingsPin"), text("7294") },
    { QStringLiteral("gui/showCursor"), true },
    { QStringLiteral("gui/locale"), text("el_GR") },
    { QStringLiteral("gui/displayOffMin"), 3 }, // 0 keeps the display on
    { QStringLiteral("gui/shutdownDelaySec"), 60 },
    { QStringLiteral("gui/showErrorDesc"), false },
    { QStringLiteral("gui/screenSaverBg"), text("black") },
    { QStringLiteral("gui/screenSaverImg"), text("qrc:/qml/images/Icons/orvo-logo-top-gr.svg") },

    // Root topics of the local device services.
    { QStringLiteral("topics/update"), text("orvo/update") },
    { QStringLiteral("topics/inspector"), text("orvo/inspector") },
    { QStringLiteral("topics/network"), text("orvo/network") },
    { QStringLiteral("topics/rfid"), text("orvo/rfid") },
    { QStringLiteral("topics/dispenser"), text("orvo/dispenser") },

    // Cameras.
    { QStringLiteral("cameras/alpr1"), text("") },
    { QStringLiteral("cameras/alpr2"), text("") },
    { QStringLiteral("cameras/ccr1"), text("") },
    { QStringLiteral("cameras/ccr2"), text("") },
    { QStringLiteral("cameras/alpr1Mode"), text("") },
    { QStringLiteral("cameras/alpr2Mode"), text("") },
    { QStringLiteral("cameras/ccr1Mode"), text("") },
    { QStringLiteral("cameras/ccr2Mode"), text("") },
    { QStringLiteral("cameras/alpr1FreeFlowRetentPeriodSec"), 20 },
    { QStringLiteral("cameras/alpr2FreeFlowRetentPeriodSec"), 20 },
    { QStringLiteral("cameras/ccr1FreeFlowRetentPeriodSec"), 20 },
    { QStringLiteral("cameras/ccr2FreeFlowRetentPeriodSec"), 20 },
    { QStringLiteral("cameras/cameraPostTimeoutMsec"), 10000 },
    { QStringLiteral("cameras/numberOfRetries"), 3 },
    { QStringLiteral("cameras/serverPort"), 8000 },
    { QStringLiteral("cameras/settingsFile"), text("./cameraSettings.json") },
    { QStringLiteral("cameras/statusIntervalMsec"), 60000 },
    { QStringLiteral("cameras/triggerDelayMsec"), 0 },
    { QStringLiteral("cameras/triggerRespTimeoutMsec"), 5000 },

    // Barrier controller (the time-out is in milliseconds).
    { QStringLiteral("barrier/url"), text("") },
    { QStringLiteral("barrier/timeout"), 1000 },
    { QStringLiteral("barrier/retries"), 3 },
    { QStringLiteral("barrier/unitId"), 1 },

    // Card back-office.
    { QStringLiteral("card-bo/url"), text("") },
    { QStringLiteral("card-bo/pubCert"), text("/opt/certs/device.crt") },
    { QStringLiteral("card-bo/privKey"), text("/opt/certs/device.key") },
    { QStringLiteral("card-bo/rootCA"), text("/opt/certs/rootCA.crt") },
    { QStringLiteral("card-bo/ignoreSslErrors"), true },
    { QStringLiteral("card-bo/hbIntervalSec"), 60 },
    { QStringLiteral("card-bo/hbPolicy"), text("on-change") },
    { QStringLiteral("card-bo/respTimeoutMsec"), 5000 },

    // Terminal: paths of the identity files, collection and storage box.
    { QStringLiteral("terminal/deviceId"), text("/etc/serialnumber") },
    { QStringLiteral("terminal/customsId"), text("/etc/customsId") },
    { QStringLiteral("terminal/locationId"), text("/etc/locationId") },
    { QStringLiteral("terminal/collectTimeoutSec"), 60 },
    { QStringLiteral("terminal/storageBoxCapacity"), 250 },
    { QStringLiteral("terminal/cardReturnMode"), text("auto") },

    // Enterprise service bus.
    { QStringLiteral("esb/responseTimeoutMsec"), 5000 },
    { QStringLiteral("esb/hbIntervalSec"), 60 },
    { QStringLiteral("esb/ignoreSslErrors"), true },
    { QStringLiteral("esb/url"), text("") },

    // Local weighing server.
    { QStringLiteral("local/url"), text("") },
    { QStringLiteral("local/responseTimeoutMsec"), 1000 },
    { QStringLiteral("local/scaleId"), text("") },
    { QStringLiteral("local/ignoreSslErrors"), false },

    // Zone shared with the peer terminal.
    { QStringLiteral("zone/terminal"), text("") },
    { QStringLiteral("zone/occupancyTimeoutMin"), 5 },
};
