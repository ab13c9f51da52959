import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// The terminal is not registered with the back-office: what an installer
// needs to register it.
Item {
    id: root

    Column {
        id: title
        anchors.top: parent.top
        anchors.topMargin: 120 + 70
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40

        Text {
            objectName: "initTitle"
            width: parent.width
            text: manager.dynTr + qsTr("Not Registered")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pointSize: 32
            font.bold: true
        }
        Text {
            width: parent.width
            text: "Not Registered"
            horizontalAlignment: Text.AlignHCenter
            color: "#4c576b"
            opacity: 0.8
            font.family: "DejaVu Sans"
            font.pointSize: 27
        }
    }

    RowLayout {
        anchors.top: title.bottom
        anchors.topMargin: 80
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 10

        Repeater {
            model: [
                { heading: manager.dynTr + qsTr("Device S/N"), value: terminal.serialNum, name: "serialNum" },
                { heading: manager.dynTr + qsTr("IP Address"), value: network.ethernet.ipv4.address, name: "address" },
                { heading: manager.dynTr + qsTr("Subnet Mask"), value: network.ethernet.ipv4.mask, name: "mask" },
                { heading: manager.dynTr + qsTr("Gateway"), value: network.ethernet.ipv4.gateway, name: "gateway" }
            ]
            delegate: Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                spacing: 6

                Text {
                    width: parent.width
                    text: modelData.heading
                    horizontalAlignment: Text.AlignHCenter
                    color: "#333333"
                    font.family: "DejaVu Sans"
                    font.pointSize: 14
                    font.bold: true
                }
                Text {
                    objectName: "init_" + modelData.name
                    width: parent.width
                    text: modelData.value
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAnywhere
                    color: "#333333"
                    font.family: "DejaVu Sans"
                    font.pointSize: 14
                }
            }
        }
    }
}
