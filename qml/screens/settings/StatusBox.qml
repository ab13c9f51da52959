import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// A status table in a white box whose border, and lamp, show a status. The
// box stays white in either theme, so what it holds keeps the light theme's
// dark text. Items declared inside it go below the table; a button, when it
// has a text, at the bottom right.
Rectangle {
    id: box

    property alias title: table.title
    property alias rows: table.rows
    property alias lampOn: table.lampOn
    property alias textSize: table.textSize
    property color status: Material.color(Material.Green)
    property string buttonText
    property color buttonColor: Material.color(Material.Grey, Material.Shade300)
    default property alias content: extra.data

    signal buttonClicked()

    Material.theme: Material.Light
    color: "white"
    radius: 12
    border.width: 2
    border.color: status
    implicitHeight: column.implicitHeight + 24

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 10

        CustomBubbleTable {
            id: table
            Layout.fillWidth: true
            lampColor: box.status
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
            visible: children.length > 0
            spacing: 10
        }
        Button {
            objectName: "statusBoxButton"
            visible: box.buttonText !== ""
            text: box.buttonText
            Layout.alignment: Qt.AlignRight
            Material.background: box.buttonColor
            onClicked: box.buttonClicked()
        }
    }
}
