import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "../../controls"

// The maintenance area: a header with the back button, the page title and
// the power menu; a stack of pages over the menu; the on-screen keyboard.
// While the keyboard is up the pages scroll in the space left above it, and
// the field being edited is scrolled into view.
Page {
    id: settings
    objectName: "settingsMain"

    property string pageTitle: "Settings"
    // The full-screen test pages hide the header while they show.
    property bool headerShown: true

    readonly property var menuModel: [
        { title: "Terminal", description: "Terminal information and settings",
          page: "qrc:/qml/screens/settings/Terminal.qml", icon: "qrc:/qml/images/Icons/ticket.svg" },
        { title: "Diagnostics", description: "System health and diagnostic",
          page: "qrc:/qml/screens/settings/Diagnostics.qml", icon: "qrc:/qml/images/Icons/diagnostic.svg" },
        { title: "Region", description: "Date, time and languange settings",
          page: "qrc:/qml/screens/settings/Region.qml", icon: "qrc:/qml/images/Icons/region.svg" },
        { title: "Audio", description: "Adjust audio volume",
          page: "qrc:/qml/screens/settings/Audio.qml", icon: "qrc:/qml/images/Icons/audio.svg" },
        { title: "Display", description: "Adjust display brightness and mode",
          page: "qrc:/qml/screens/settings/Display.qml", icon: "qrc:/qml/images/Icons/brightness-2.svg" },
        { title: "Network", description: "Configure Ethernet, WiFi and Modem",
          page: "qrc:/qml/screens/settings/Network.qml", icon: "qrc:/qml/images/Icons/network.svg" },
        { title: "Update", description: "Check for software and sytem updates",
          page: "qrc:/qml/screens/settings/Update.qml", icon: "qrc:/qml/images/Icons/update.svg" },
        { title: "Event Log", description: "Examine system events and alarms",
          page: "qrc:/qml/screens/settings/EventLog.qml", icon: "qrc:/qml/images/Icons/log.svg" }
    ]

    // The height the keyboard takes from the page: Qt's panel here, or the
    // panel the board's input method draws (its own rectangle when it tells).
    readonly property real keyboardHeight: {
        if (keyboard.item)
            return keyboard.item.keyboardHeight
        if (!Qt.inputMethod.visible)
            return 0
        return Qt.inputMethod.keyboardRectangle.height > 0 ? Qt.inputMethod.keyboardRectangle.height : 250
    }
    readonly property Item focusItem: Window.activeFocusItem

    onKeyboardHeightChanged: Qt.callLater(showFocusItem)
    onFocusItemChanged: Qt.callLater(showFocusItem)

    // Scrolls the pages so that the item being edited shows above the keyboard.
    function showFocusItem() {
        if (keyboardHeight <= 0) {
            pageArea.contentY = 0
            return
        }
        var item = focusItem
        var inside = false
        for (var at = item; at; at = at.parent) {
            if (at === stack) {
                inside = true
                break
            }
        }
        if (!inside)
            return
        var margin = 10
        var rect = item.mapToItem(pageArea.contentItem, 0, 0, item.width, item.height)
        var lowest = Math.max(0, pageArea.contentHeight - pageArea.height)
        if (rect.y - margin < pageArea.contentY)
            pageArea.contentY = Math.max(0, rect.y - margin)
        else if (rect.y + rect.height + margin > pageArea.contentY + pageArea.height)
            pageArea.contentY = Math.min(lowest, rect.y + rect.height + margin - pageArea.height)
    }

    function hideKeyboard() {
        Qt.inputMethod.hide()
    }

    // Opens a menu row's page; only from the menu itself.
    function openPage(title, page) {
        if (stack.depth !== 1)
            return
        pageTitle = title
        stack.push(page)
    }

    function back() {
        if (stack.depth > 1)
            stack.pop()
        hideKeyboard()
    }

    // Every visit starts at the menu.
    function reset() {
        stack.pop(null, StackView.Immediate)
        headerShown = true
        confirmDialog.close()
        optionsMenu.close()
        hideKeyboard()
    }

    function askConfirmation(command) {
        confirmDialog.command = command
        confirmDialog.open()
    }

    // A message in the window's pop-up, which closes on a tap.
    function showMessage(text) {
        popup.show(text, false)
    }

    onVisibleChanged: reset()

    header: ToolBar {
        id: toolBar
        height: 70
        visible: settings.headerShown

        onVisibleChanged: optionsMenu.close()

        RowLayout {
            anchors.fill: parent
            spacing: 10

            ToolButton {
                id: backButton
                objectName: "headerBackButton"
                Layout.preferredWidth: 70
                Layout.fillHeight: true
                visible: stack.depth > 1
                icon.source: "qrc:/qml/images/Icons/chevron-left.svg"
                icon.width: 60
                icon.height: 60
                onClicked: settings.back()
            }
            Label {
                objectName: "settingsTitle"
                text: stack.depth > 1 ? settings.pageTitle : "Settings"
                font.pixelSize: 28
                elide: Label.ElideRight
                horizontalAlignment: Qt.AlignHCenter
                verticalAlignment: Qt.AlignVCenter
                Layout.fillWidth: true
                Layout.leftMargin: backButton.visible ? 0 : 80
            }
            ToolButton {
                objectName: "menuButton"
                Layout.preferredWidth: 70
                Layout.fillHeight: true
                icon.source: "qrc:/qml/images/Icons/menu.png"
                icon.color: "transparent"
                icon.width: 36
                icon.height: 36
                onClicked: optionsMenu.open()

                Menu {
                    id: optionsMenu
                    objectName: "optionsMenu"
                    x: parent.width - width
                    transformOrigin: Menu.TopRight

                    MenuItem {
                        objectName: "menuRestart"
                        text: "Restart Application"
                        onTriggered: settings.askConfirmation("restart")
                    }
                    MenuItem {
                        objectName: "menuReboot"
                        text: "Reboot"
                        onTriggered: settings.askConfirmation("reboot")
                    }
                    MenuItem {
                        objectName: "menuShutdown"
                        text: "Shutdown"
                        onTriggered: settings.askConfirmation("shutdown")
                    }
                    MenuItem {
                        objectName: "menuLogout"
                        text: "Logout"
                        onTriggered: manager.settingsLogoutRequest()
                    }
                }
            }
        }
    }

    // The pages keep their full height; above the keyboard they scroll.
    Flickable {
        id: pageArea
        objectName: "pageArea"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: parent.height - settings.keyboardHeight
        contentWidth: width
        contentHeight: parent.height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        StackView {
            id: stack
            objectName: "settingsStack"
            width: pageArea.width
            height: pageArea.contentHeight

            initialItem: ListView {
                objectName: "settingsMenu"
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: settings.menuModel

                delegate: RowButton {
                    objectName: "menuRow_" + modelData.title
                    width: ListView.view ? ListView.view.width : 0
                    height: ListView.view ? ListView.view.height / 8 : 0
                    iconSource: modelData.icon
                    title: modelData.title
                    description: modelData.description
                    page: modelData.page
                    onClicked: settings.openPage(title, page)
                }
            }
        }
    }

    CustomPopup {
        id: confirmDialog
        objectName: "confirmDialog"
        property string command
        isDialog: true
        text: manager.dynTr + qsTr("Are you sure?")
        onButtonYesPressed: {
            if (command === "reboot")
                manager.rebootRequest()
            else if (command === "shutdown")
                manager.shutdownRequest()
            else if (command === "restart")
                manager.exitRequest()
        }
    }

    // Qt's virtual keyboard needs its panel in the window; the board's own
    // input method draws its panel itself, and this import is not there.
    // The panel exists only while the maintenance area shows: the driver
    // screens have no text field, and the terminal stands idle far longer
    // than a technician works on it.
    Loader {
        id: keyboard
        objectName: "keyboardLoader"
        anchors.fill: parent
        z: 99
        active: manager.keyboardPanel && settings.visible
        source: "Keyboard.qml"
    }
}
