import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The board's peripheral power lines (shown only; switching is not offered).
Item {
    objectName: "powerPage"

    ListView {
        anchors.fill: parent
        anchors.margins: 20
        model: ["Display", "FTDI", "mPCIe #1", "mPCIe #2", "QR Reader", "RFID Reader", "Touch", "USB Host", "USB Hub"]
        delegate: RowLayout {
            width: ListView.view.width

            Label {
                text: modelData
                Layout.fillWidth: true
            }
            Switch {
                checked: true
            }
        }
    }
}
