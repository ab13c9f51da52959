import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// The maintenance PIN entry: the digits typed so far, the pad, LOGIN.
Item {
    id: screen
    objectName: "loginScreen"

    // The digits entered; empty is the initial state.
    property string pin: ""
    readonly property bool darkTheme: Material.theme === Material.Dark

    function reset() {
        pin = ""
    }

    function calcNumberPressed(key) {
        pin += key
    }

    function customLeftPressed(key) {
        if (pin.length > 0)
            pin = pin.slice(0, -1)
    }

    function customRightPressed(key) {
        reset()
    }

    onVisibleChanged: reset()

    Connections {
        target: manager
        function onSettingsAccessGranted() {
            console.info("[QML] Settings access granted")
            manager.screen = "Settings"
        }
        function onSettingsAccessDenied() {
            console.warn("[QML] Settings access denied")
            screen.reset()
            shake.restart()
        }
    }

    Item {
        // The area below the window's header.
        anchors.fill: parent
        anchors.topMargin: 120

        Column {
            id: block
            anchors.centerIn: parent
            spacing: 5

            transform: Translate {
                id: offset
                x: 0
            }

            Rectangle {
                objectName: "pinField"
                width: pad.width
                height: 70
                color: screen.darkTheme ? "black" : "white"
                border.width: 1
                border.color: screen.darkTheme ? "black" : "#e2e2e2"

                ThemedIcon {
                    id: lock
                    anchors.left: parent.left
                    anchors.leftMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    width: 35
                    height: 35
                    source: "qrc:/qml/images/Icons/lock.svg"
                }
                Text {
                    objectName: "pinText"
                    anchors.left: lock.right
                    anchors.leftMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.pin === "" ? manager.dynTr + qsTr("Pin") : screen.pin
                    color: screen.pin === "" ? "#8f8f8f" : (screen.darkTheme ? "white" : "black")
                    font.family: "Arial"
                    font.pointSize: 16
                    font.letterSpacing: 1.2
                }
            }

            NumberPad {
                id: pad
                objectName: "numberPad"
                host: screen
                style: NumberPadStyle {
                    darkTheme: screen.darkTheme
                }
            }

            CustomButton {
                objectName: "loginButton"
                width: pad.width
                height: 70
                radius: 4
                flat: true
                enabled: screen.pin !== ""
                color: enabled ? Material.accent : "#8f8f8f"
                textColor: "white"
                text: manager.dynTr + qsTr("LOGIN")
                fontFamily: "Arial"
                textSize: 24
                fontWeight: Font.Bold
                onClicked: manager.settingsLoginRequest(screen.pin)
            }
        }
    }

    SequentialAnimation {
        id: shake
        loops: 2
        NumberAnimation { target: offset; property: "x"; to: 10; duration: 50 }
        NumberAnimation { target: offset; property: "x"; from: 10; to: -10; duration: 100 }
        NumberAnimation { target: offset; property: "x"; to: 0; duration: 50 }
    }
}
