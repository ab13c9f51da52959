import QtQuick 2.15
import QtQuick.Window 2.15

// The terminal's window until the screens take its place: the current
// screen's name and its message.
Window {
    id: window
    objectName: "mainWindow"
    width: 800
    height: 480
    visible: true
    title: "vexa-terminal-ui"
    color: "white"

    Column {
        anchors.centerIn: parent
        spacing: 16

        Text {
            objectName: "screenName"
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.screen
            font.pixelSize: 40
        }
        Text {
            objectName: "screenMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.message
            font.pixelSize: 28
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.messageTr
            visible: manager.messageTr !== manager.message
            font.pixelSize: 20
        }
    }
}
