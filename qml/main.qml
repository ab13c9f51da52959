import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Window 2.15
import "controls"

// The terminal's window. Every screen is loaded at start and stays alive;
// the screen model only decides which one is visible.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    property var screenList: [
        { name: "Busy", source: "qrc:/qml/screens/Busy.qml" },
        { name: "CollectScreen", source: "qrc:/qml/screens/CollectScreen.qml" },
        { name: "DispenseScreen", source: "qrc:/qml/screens/DispenseScreen.qml" },
        { name: "ErrorScreen", source: "qrc:/qml/screens/ErrorScreen.qml" },
        { name: "InitPage", source: "qrc:/qml/screens/InitPage.qml" },
        { name: "Login", source: "qrc:/qml/screens/settings/Login.qml" },
        { name: "OutOfOrder", source: "qrc:/qml/screens/OutOfOrder.qml" },
        { name: "Settings", source: "qrc:/qml/screens/settings/Main.qml" },
        { name: "Success", source: "qrc:/qml/screens/Success.qml" }
    ]
    property string currentScreen: manager.screen
    property var cameraList: []

    x: 0
    y: -1
    width: 1024
    height: 600
    visible: true
    flags: Qt.Window
    title: "VEXATerminal"
    color: "#FFFFFF"

    FontLoader {
        source: "qrc:/qml/fonts/DejaVuSans.ttf"
    }

    Repeater {
        model: window.screenList
        delegate: Loader {
            objectName: "screen_" + modelData.name
            x: 0
            y: 0
            width: window.width
            height: window.height
            asynchronous: false
            active: true
            source: modelData.source
            visible: window.currentScreen === modelData.name
        }
    }

    Header {
        id: header
        objectName: "header"
        width: window.width
        height: 120
        visible: window.currentScreen !== "Settings"
        onMagicButtonPressed: manager.setMaintenanceScreen()
    }

    CustomPopup {
        id: popup
        objectName: "popup"
    }

    MouseArea {
        objectName: "cursorArea"
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: manager.showCursor ? Qt.ArrowCursor : Qt.BlankCursor
    }

    Text {
        objectName: "version"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 10
        anchors.bottomMargin: 10
        text: "v" + Qt.application.version
        font.pixelSize: 12
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
    }

    Connections {
        target: manager
        function onScreenChanged() {
            console.info("[QML] Screen changed : " + manager.screen)
            window.currentScreen = manager.screen
        }
        function onLanguageChanged() {
            window.locale = Qt.locale(manager.language)
        }
    }

    Connections {
        target: terminal.cameras
        function onCamerasIPsChanged() {
            window.cameraList = terminal.cameras.camerasIPsList
        }
    }

    Component.onCompleted: {
        console.info("MAIN QML LOADED")
        window.cameraList = terminal.cameras.camerasIPsList
    }
}
