import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// A titled status panel: the title with a status lamp, then one row per entry
// of `rows`, each {title, value}. A row may carry `red`, the value that shows
// it red, in place of the one the table below gives for its title.
ColumnLayout {
    id: table

    property string title
    property bool lampOn: false
    property color lampColor: Material.color(Material.Green)
    property var rows: []
    property int textSize: 13
    property int titleSize: 15

    // Row titles with the value that shows red; any other value of such a
    // row shows green. Values compare as shown, so true matches "true".
    readonly property var redValues: ({
        "Service": false,
        "Device Active": false,
        "Catridge Status": "empty",
        "Catridge Percent": 0,
        "Catridge Door Opened": true,
        "Jammed": true,
        "Device State": 5,
        "State": 3,
        "Reason": "Disconnected"
    })

    function shownText(value) {
        if (title === "Camera")
            return value === "ON" ? "OK" : value === "OFF" ? "Error" : "Pending..."
        if (value === undefined || value === null)
            return ""
        return String(value)
    }

    function valueColor(row, text) {
        if (title === "Camera") {
            if (text === "OK")
                return Material.color(Material.Green)
            return text === "Pending..." ? Material.color(Material.Amber) : Material.color(Material.Red)
        }
        var red = row.red !== undefined ? row.red : redValues[row.title]
        if (red !== undefined && text !== "")
            return text === String(red) ? Material.color(Material.Red) : Material.color(Material.Green)
        if (text === "Error" || text === "Failed")
            return Material.color(Material.Red)
        return Material.color(Material.Blue)
    }

    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: 10

        Label {
            objectName: "bubbleTitle"
            text: table.title
            font.bold: true
            font.pixelSize: table.titleSize
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        Rectangle {
            objectName: "bubbleLamp"
            width: 16
            height: 16
            radius: 8
            color: table.lampOn ? table.lampColor : "transparent"
            border.width: 1
            border.color: table.lampOn ? table.lampColor : "#bdbdbd"
        }
    }

    Repeater {
        model: table.rows

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Label {
                text: modelData.title ? modelData.title : "No Title"
                font.pixelSize: table.textSize
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "bubbleValue_" + (modelData.title ? modelData.title : "")
                text: table.shownText(modelData.value)
                color: table.valueColor(modelData, text)
                font.pixelSize: table.textSize
                horizontalAlignment: Text.AlignRight
                Layout.maximumWidth: table.width * 0.6
                elide: Text.ElideRight
            }
        }
    }
}
