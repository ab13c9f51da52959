import QtQuick 2.15
import "../controls"

// The terminal cannot serve: its own reason, kept current.
Item {
    id: root

    MessageScreen {
        id: block
        anchors.top: parent.top
        anchors.topMargin: 120 + 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        icon: "qrc:/qml/images/Icons/warning.svg"
        iconSize: Qt.size(150, 150)
        iconColor: "#db4a37"
        messageLang1: manager.dynTr + qsTr("Out-of-order")
        messageLang2: "Out-of-order"
    }

    TextBox {
        objectName: "OutOfOrderMessage"
        anchors.top: block.bottom
        anchors.topMargin: 35
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 80
        textVAlign: Text.AlignTop
        text: terminal.reason
        textSize: 20
    }
}
