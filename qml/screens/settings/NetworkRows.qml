import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// A heading over rows of title and value, the values of the connection
// states coloured.
ColumnLayout {
    id: rowsView

    property string heading
    property var rows: []

    function valueColor(title, value) {
        if (title === "Connection State" || title === "State") {
            if (value === "Connected")
                return Material.color(Material.Green)
            return value === "Disconnected" ? Material.color(Material.Red) : Material.color(Material.Amber)
        }
        if (title === "Connectivity") {
            if (value === "Full")
                return Material.color(Material.Green)
            return value === "Portal" || value === "Limited" ? Material.color(Material.Amber)
                                                             : Material.color(Material.Red)
        }
        return Material.foreground
    }

    spacing: 8

    Label {
        text: rowsView.heading
        font.pointSize: 12
        color: Material.accent
        Layout.bottomMargin: 6
    }
    Repeater {
        model: rowsView.rows

        RowLayout {
            Layout.fillWidth: true

            Label {
                text: modelData.title
                Layout.preferredWidth: rowsView.width / 2
                elide: Text.ElideRight
            }
            Label {
                objectName: "networkValue"
                text: modelData.value === undefined || modelData.value === null ? "" : String(modelData.value)
                color: rowsView.valueColor(modelData.key, text)
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }
}
