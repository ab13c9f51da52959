import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

// One row of a message list: a title with its time, and, when expanded, the
// message and a delete icon.
Item {
    id: row

    property string title
    property string message
    property string time
    property bool expandable: true
    property bool expanded: false
    property bool colorAnimation: false
    property bool latch: false
    readonly property bool darkTheme: Material.theme === Material.Dark

    signal clicked()
    signal pressed()
    signal released()
    signal deleteRequest()

    implicitHeight: Math.min(150, titleText.implicitHeight + 30
                             + (expanded ? messageText.implicitHeight + 30 : 0))
    clip: true

    Rectangle {
        id: strip
        width: 16
        height: parent.height
        radius: 4
        color: Material.accent
    }
    Rectangle {
        id: area
        anchors.left: strip.right
        anchors.right: parent.right
        height: parent.height
        color: row.darkTheme ? "black" : "white"

        Rectangle {
            id: flash
            anchors.fill: parent
            color: Material.accent
            opacity: 0
        }
        NumberAnimation {
            id: flashAnimation
            target: flash
            property: "opacity"
            from: 0.6
            to: 0
            duration: 1000
        }

        Label {
            id: titleText
            anchors.left: parent.left
            anchors.right: timeRow.left
            anchors.top: parent.top
            anchors.margins: 13
            text: row.title
            font.family: "Roboto"
            font.pixelSize: 18
            font.weight: row.expanded ? Font.Bold : Font.Medium
            font.letterSpacing: 0.8
            opacity: row.expanded ? 1.0 : 0.75
            wrapMode: row.expanded ? Text.Wrap : Text.NoWrap
            elide: row.expanded ? Text.ElideNone : Text.ElideRight
            maximumLineCount: row.expanded ? 3 : 1
        }
        Row {
            id: timeRow
            anchors.top: parent.top
            anchors.topMargin: 13
            anchors.right: parent.right
            anchors.rightMargin: 7
            spacing: 5
            visible: row.time !== ""

            Image {
                id: clockIcon
                width: 16
                height: 16
                sourceSize: Qt.size(16, 16)
                source: "qrc:/qml/images/Icons/clock.svg"
                anchors.verticalCenter: parent.verticalCenter
                visible: false
            }
            ColorOverlay {
                objectName: "clockIcon"
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                source: clockIcon
                color: row.darkTheme ? "white" : "#70758e"
            }
            Label {
                text: row.time
                font.family: "Roboto"
                font.pixelSize: 14
                color: row.darkTheme ? "white" : "#70758e"
            }
        }
        Label {
            id: messageText
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: titleText.bottom
            anchors.leftMargin: 13
            anchors.rightMargin: 50
            anchors.topMargin: 10
            text: row.message
            font.family: "DejaVu Sans"
            font.pixelSize: 18
            wrapMode: Text.Wrap
            visible: row.expanded
        }
        MouseArea {
            anchors.fill: parent
            onPressed: row.pressed()
            onReleased: row.released()
            onClicked: {
                if (row.colorAnimation)
                    flashAnimation.restart()
                if (row.expandable)
                    row.expanded = !row.expanded
                row.clicked()
            }
        }
        Image {
            id: trash
            objectName: "trashIcon"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 12
            width: 26
            height: 26
            sourceSize: Qt.size(26, 26)
            source: "qrc:/qml/images/Icons/trash.svg"
            visible: row.expanded

            MouseArea {
                anchors.fill: parent
                onClicked: row.deleteRequest()
            }
        }
    }
}
