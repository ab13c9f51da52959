import QtQuick 2.15
import "../controls"

// The passage failed: the session's error below the heading.
Item {
    id: root

    MessageScreen {
        id: block
        anchors.top: parent.top
        anchors.topMargin: 120 + 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        icon: "qrc:/qml/images/Icons/invalid.svg"
        iconSize: Qt.size(150, 150)
        iconColor: "#db4a37"
        messageLang1: manager.dynTr + qsTr("Transaction error")
        messageLang2: "Transaction error"
    }

    TextBox {
        objectName: "ErrorMessage"
        anchors.top: block.bottom
        anchors.topMargin: 35
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 80
        height: 100
        textVAlign: Text.AlignTop
        text: manager.message
        textSize: 14
    }
}
