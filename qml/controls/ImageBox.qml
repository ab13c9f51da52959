import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15

// An icon drawn in one colour.
Item {
    id: root

    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"
    readonly property alias status: image.status

    implicitWidth: iconSize.width
    implicitHeight: iconSize.height
    Layout.fillWidth: true
    Layout.preferredHeight: iconSize.height

    Image {
        id: image
        anchors.centerIn: parent
        width: root.iconSize.width
        height: root.iconSize.height
        sourceSize: root.iconSize
        source: root.icon
        asynchronous: true
        smooth: true
        visible: false
    }
    ColorOverlay {
        anchors.fill: image
        source: image
        color: root.iconColor
        visible: image.status === Image.Ready
    }
}
