import QtQuick 2.15
import "../controls"

// The card is out, or the passage ends.
Item {
    id: root

    Plate {
        anchors.top: parent.top
        anchors.topMargin: 120 + 30
        anchors.horizontalCenter: parent.horizontalCenter
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 120 + 180
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        spacingSize: 20
        icon: "qrc:/qml/images/Icons/valid.svg"
        iconSize: Qt.size(130, 130)
        iconColor: "#41b987"
        messageLang1: manager.message
        messageLang2: manager.messageTr
    }
}
