import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// Display brightness, cursor, theme and the display-off delay.
Item {
    id: page
    objectName: "displayPage"

    readonly property var appWindow: ApplicationWindow.window

    GridLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 30
        columns: 2
        rowSpacing: 15
        columnSpacing: 20

        Label {
            text: manager.dynTr + qsTr("Brightness Mode")
            Layout.fillWidth: true
        }
        ComboBox {
            id: modeBox
            objectName: "brightnessModeBox"
            model: ["manual"]
            Layout.preferredWidth: 200
            onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
        }

        Label {
            text: manager.dynTr + qsTr("Display Brightness")
            Layout.fillWidth: true
        }
        Label {
            objectName: "brightnessText"
            text: Math.round(brightnessSlider.value) + "%"
            Layout.alignment: Qt.AlignRight
        }
        Slider {
            id: brightnessSlider
            objectName: "brightnessSlider"
            from: 0
            to: 100
            value: board.displayBrightness
            enabled: modeBox.currentText === "manual"
            Layout.columnSpan: 2
            Layout.fillWidth: true

            ToolTip {
                parent: brightnessSlider.handle
                visible: brightnessSlider.pressed
                text: Math.round(brightnessSlider.value) + "%"
            }

            onPressedChanged: {
                if (!pressed)
                    board.displayBrightness = Math.round(value)
            }
        }

        Label {
            text: manager.dynTr + qsTr("Show Cursor")
            Layout.fillWidth: true
        }
        // Written only when the technician toggles it.
        Switch {
            objectName: "showCursorSwitch"
            checked: manager.showCursor
            Layout.alignment: Qt.AlignRight
            onToggled: manager.showCursor = checked
        }

        Label {
            text: manager.dynTr + qsTr("Dark Theme")
            Layout.fillWidth: true
        }
        Switch {
            objectName: "darkThemeSwitch"
            checked: page.appWindow ? page.appWindow.Material.theme === Material.Dark : false
            Layout.alignment: Qt.AlignRight
            onToggled: {
                if (!page.appWindow)
                    return
                if (checked) {
                    console.log("[QML] Switching to dark theme")
                    page.appWindow.Material.theme = Material.Dark
                } else {
                    console.log("[QML] Switching to light theme")
                    page.appWindow.Material.theme = Material.Light
                }
            }
        }

        Label {
            text: manager.dynTr + qsTr("Display OFF (min)")
            Layout.fillWidth: true

            ToolTip.visible: offHover.hovered
            ToolTip.text: "The interval, in minutes, after which \n"
                          + "the display will turn off , if in Out-\n"
                          + "of-Order or Out-of-Service state."

            HoverHandler {
                id: offHover
            }
        }
        SpinBox {
            objectName: "displayOffSpinBox"
            from: 0
            to: 86400
            stepSize: 1
            editable: true
            value: manager.displayOffMin
            Layout.preferredWidth: 200
            Layout.alignment: Qt.AlignRight
            onValueModified: manager.displayOffMin = value
        }
    }
}
