import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

// A round button with a tinted icon (bitmaps are drawn as they are).
Item {
    id: button

    property url icon
    property int iconSize: 30
    property color iconColor: "#43496a"
    property color color: Material.accent
    readonly property bool bitmap: /\.(png|jpg|jpeg)$/i.test(String(icon))
    readonly property bool down: area.pressed

    signal clicked()
    signal pressAndHold()

    width: 50
    height: 50
    scale: down ? 0.8 : 1.0

    Behavior on scale { NumberAnimation { duration: 100 } }

    Rectangle {
        id: circle
        anchors.fill: parent
        radius: 25
        color: button.color
        visible: false
    }
    DropShadow {
        anchors.fill: circle
        source: circle
        horizontalOffset: 2
        verticalOffset: 2
        radius: 8
        samples: 17
        color: "#80000000"
        visible: !button.down
    }
    Rectangle {
        anchors.fill: parent
        radius: 25
        color: button.color
    }
    Image {
        id: image
        anchors.centerIn: parent
        width: button.iconSize
        height: button.iconSize
        sourceSize: Qt.size(button.iconSize, button.iconSize)
        source: button.icon
        fillMode: Image.PreserveAspectFit
        visible: button.bitmap
    }
    ColorOverlay {
        anchors.fill: image
        source: image
        color: button.iconColor
        visible: !button.bitmap
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
        onPressAndHold: button.pressAndHold()
    }
}
