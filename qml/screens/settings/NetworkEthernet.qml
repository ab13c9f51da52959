import QtQuick 2.15
import QtQuick.Controls 2.15

// The wired interface and the way to its configuration.
Item {
    id: sub
    objectName: "networkEthernet"

    readonly property var link: network.ethernet
    readonly property var address: link ? link.ipv4 : null

    NetworkRows {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        heading: "Connection State"
        rows: [
            { key: "State", title: manager.dynTr + qsTr("State"), value: link ? link.state : "" },
            { key: "IPv4 Address", title: manager.dynTr + qsTr("IPv4 Address"), value: address ? address.address : "" },
            { key: "IPv4 Netmask", title: manager.dynTr + qsTr("IPv4 Netmask"), value: address ? address.mask : "" },
            { key: "IPv4 Gateway", title: manager.dynTr + qsTr("IPv4 Gateway"), value: address ? address.gateway : "" },
            { key: "IPv4 DNS#0", title: manager.dynTr + qsTr("IPv4 DNS#0"), value: address ? address.dns0 : "" },
            { key: "IPv4 DNS#1", title: manager.dynTr + qsTr("IPv4 DNS#1"), value: address ? address.dns1 : "" },
            { key: "MAC", title: manager.dynTr + qsTr("MAC"), value: link ? link.mac : "" },
            { key: "Interface", title: manager.dynTr + qsTr("Interface"), value: link ? link.interface : "" },
            { key: "State Change Reason", title: manager.dynTr + qsTr("State Change Reason"), value: link ? link.reason : "" }
        ]
    }

    Button {
        objectName: "ethernetConfigureButton"
        text: manager.dynTr + qsTr("Configure")
        highlighted: true
        width: sub.width / 2
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        onClicked: sub.SwipeView.view.parent.StackView.view.push("qrc:/qml/screens/settings/EthernetConfiguration.qml")
    }
}
