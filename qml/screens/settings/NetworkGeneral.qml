import QtQuick 2.15
import QtQuick.Controls 2.15

// The primary connection.
Item {
    objectName: "networkGeneral"

    readonly property var connection: network.primaryConnection
    readonly property var address: connection ? connection.ipv4 : null

    NetworkRows {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        heading: "Primary Connection"
        rows: [
            { key: "Connection State", title: manager.dynTr + qsTr("Connection State"), value: network.connectionState },
            { key: "Connectivity", title: manager.dynTr + qsTr("Connectivity"), value: network.connectivity },
            { key: "Hostname", title: manager.dynTr + qsTr("Hostname"), value: network.hostname },
            { key: "Connection Type", title: manager.dynTr + qsTr("Connection Type"), value: connection ? connection.type : "" },
            { key: "Interface", title: manager.dynTr + qsTr("Interface"), value: connection ? connection.interface : "" },
            { key: "IPv4 Address", title: manager.dynTr + qsTr("IPv4 Address"), value: address ? address.address : "" },
            { key: "IPv4 Netmask", title: manager.dynTr + qsTr("IPv4 Netmask"), value: address ? address.mask : "" },
            { key: "IPv4 Gateway", title: manager.dynTr + qsTr("IPv4 Gateway"), value: address ? address.gateway : "" },
            { key: "IPv4 DNS", title: manager.dynTr + qsTr("IPv4 DNS"), value: address ? address.dns0 : "" }
        ]
    }
}
