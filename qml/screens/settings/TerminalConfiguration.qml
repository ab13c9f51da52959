import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The terminal's own settings; stored only on "Save".
Item {
    id: page
    objectName: "terminalConfigurationPage"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 20

        RowLayout {
            Layout.fillWidth: true

            Label {
                id: errorDescLabel
                text: manager.dynTr + qsTr("Show Error Description")
                font.pointSize: 14
                Layout.fillWidth: true

                ToolTip.visible: hover.hovered
                ToolTip.text: "If enabled, a full error description will\n"
                              + "be displayed in the 'Out-of-Order' screen\n"
                              + "instead of just an error code."

                HoverHandler {
                    id: hover
                }
            }
            Switch {
                id: errorDescSwitch
                objectName: "showErrorDescSwitch"
                checked: manager.showErrorDesc
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 20

            Button {
                objectName: "backButton"
                text: manager.dynTr + qsTr("Back")
                Layout.fillWidth: true
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onClicked: page.StackView.view.pop()
            }
            Button {
                objectName: "saveButton"
                text: manager.dynTr + qsTr("Save")
                highlighted: true
                enabled: errorDescSwitch.checked !== manager.showErrorDesc
                Layout.fillWidth: true
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onClicked: {
                    manager.showErrorDesc = errorDescSwitch.checked
                    page.StackView.view.pop()
                }
            }
        }
    }
}
