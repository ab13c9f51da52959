import QtQuick 2.15
import "../controls"

// Idle exit lane: the driver hands the card back.
Item {
    id: root

    Plate {
        anchors.top: parent.top
        anchors.topMargin: 120 + 30
        anchors.horizontalCenter: parent.horizontalCenter
        plateTypeLang1: manager.dynTr + qsTr("Rear License Plate")
        plateTypeLang2: "Rear License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 120 + 240
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        iconTop: false
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
        messageLang1: manager.dynTr + qsTr("Insert your card")
        messageLang2: "Insert your card"
    }
}
