import QtQuick 2.15
import "../controls"

// Idle entry lane: the driver presses the button for a card.
Item {
    id: root

    Plate {
        anchors.top: parent.top
        anchors.topMargin: 120 + 30
        anchors.horizontalCenter: parent.horizontalCenter
        plateTypeLang1: manager.dynTr + qsTr("Front License Plate")
        plateTypeLang2: "Front License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 120 + 240
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        iconTop: false
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
        messageLang1: manager.dynTr + qsTr("Press button to issue card")
        messageLang2: "Press button to issue card"
    }
}
