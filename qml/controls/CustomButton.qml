import QtQuick 2.15
import QtGraphicalEffects 1.15

// A flat button: a circle of the darker fill grows from the touch point
// while it is pressed.
Item {
    id: root

    property alias text: label.text
    property color color: "#f3f3f3"
    property color textColor: "black"
    property string fontFamily: "DejaVu Sans"
    property int textSize: 12
    property int fontWeight: Font.Normal
    property real radius: 0
    property color borderColor: "transparent"
    property int borderWidth: 0
    property bool flat: false
    property bool scaleOnPress: false
    property url icon
    property color iconColor: "#112D63"
    readonly property bool down: area.pressed

    signal clicked()
    signal pressed()
    signal released()

    width: 100
    height: 60
    scale: scaleOnPress && area.pressed ? 0.9 : 1.0

    DropShadow {
        anchors.fill: ground
        source: ground
        horizontalOffset: 3
        verticalOffset: 3
        radius: 8
        samples: 17
        color: "#80000000"
        visible: !root.flat && !area.pressed
    }

    Rectangle {
        id: ground
        anchors.fill: parent
        color: root.color
        radius: root.radius
        border.color: root.borderColor
        border.width: root.borderWidth
        clip: true

        Rectangle {
            id: ripple
            property real cx: 0
            property real cy: 0
            x: cx - width / 2
            y: cy - height / 2
            width: 0
            height: width
            radius: width / 2
            color: Qt.darker(root.color, 1.5)
            visible: area.pressed

            NumberAnimation on width {
                id: grow
                running: false
                from: 0
                to: 3 * Math.max(root.width, root.height)
                duration: 300
            }
        }

        Item {
            id: iconPlace
            visible: root.icon != ""
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: visible ? parent.width * 0.35 : 0

            Image {
                id: iconImage
                anchors.centerIn: parent
                width: Math.min(parent.width, parent.height) * 0.6
                height: width
                sourceSize: Qt.size(width, height)
                source: root.icon
                visible: false
            }
            ColorOverlay {
                anchors.fill: iconImage
                source: iconImage
                color: root.iconColor
            }
        }

        Text {
            id: label
            anchors.left: iconPlace.right
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.margins: 4
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: root.textColor
            font.family: root.fontFamily
            font.pointSize: root.textSize
            font.weight: root.fontWeight
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: root.enabled
        onPressed: {
            ripple.cx = mouse.x
            ripple.cy = mouse.y
            grow.restart()
            root.pressed()
        }
        onReleased: root.released()
        onClicked: root.clicked()
    }
}
