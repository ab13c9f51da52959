import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../controls"

// Something is under way: the message, a turning wheel and, during a
// passage, the plate.
Item {
    id: root

    readonly property bool plateShown: manager.plate !== ""

    Plate {
        id: plate
        objectName: "busyPlate"
        anchors.top: parent.top
        anchors.topMargin: 120 + 30
        anchors.horizontalCenter: parent.horizontalCenter
        plateVisible: root.plateShown
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
    }

    Item {
        id: area
        anchors.fill: parent
        anchors.topMargin: 120
    }

    Column {
        id: body
        objectName: "busyBody"
        width: parent.width - 40
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: root.plateShown ? area.top : undefined
        anchors.topMargin: 210
        anchors.verticalCenter: root.plateShown ? undefined : area.verticalCenter
        spacing: 30

        Text {
            objectName: "busyMessage"
            width: parent.width
            text: manager.message
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pointSize: 30
        }
        Text {
            objectName: "busyMessageTr"
            width: parent.width
            visible: manager.messageTr !== manager.message
            text: manager.messageTr
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: "#4c576b"
            opacity: 0.8
            font.family: "DejaVu Sans"
            font.pointSize: 25
        }
        BusyIndicator {
            objectName: "busyIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(root.width, root.height) / 5
            height: width
            Material.accent: "#009FDF"
            running: root.visible
        }
    }
}
