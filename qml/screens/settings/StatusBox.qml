import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// A status table in a white box whose border shows a status.
Rectangle {
    id: box

    property alias title: table.title
    property alias rows: table.rows
    property alias lampOn: table.lampOn
    property alias lampColor: table.lampColor
    property alias textSize: table.textSize

    color: "white"
    radius: 12
    border.width: 2
    implicitHeight: table.implicitHeight + 24

    CustomBubbleTable {
        id: table
        anchors.fill: parent
        anchors.margins: 12
    }
}
