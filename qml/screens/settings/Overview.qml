import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The board at a glance.
Item {
    objectName: "overviewPage"

    GridLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        columns: 2
        rowSpacing: 10

        Label { text: "Device S/N"; Layout.fillWidth: true }
        Label { text: "" }
        Label { text: "Hardware"; Layout.fillWidth: true }
        Label { text: board.model }
        Label { text: "Ignition"; Layout.fillWidth: true }
        Label { text: "" }
        Label { text: "Voltage"; Layout.fillWidth: true }
        Label { text: "" }
        Label { text: "Temperature"; Layout.fillWidth: true }
        Label { text: "" }
    }
}
