import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

// An icon of the maintenance screens: drawn as it is (or in lightColor) in
// the light theme, and tinted with the accent colour in the dark theme, where
// a dark icon would vanish into the background.
Item {
    id: icon

    property url source
    // Transparent: the icon's own colours in the light theme.
    property color lightColor: "transparent"
    readonly property bool darkTheme: Material.theme === Material.Dark
    readonly property color tint: darkTheme ? Material.accent : lightColor
    readonly property alias status: image.status

    implicitWidth: 30
    implicitHeight: 30

    Image {
        id: image
        anchors.fill: parent
        sourceSize: Qt.size(icon.width, icon.height)
        source: icon.source
        visible: !overlay.visible
    }
    ColorOverlay {
        id: overlay
        objectName: "iconTint"
        anchors.fill: image
        source: image
        color: icon.tint
        visible: icon.tint.a > 0
    }
}
