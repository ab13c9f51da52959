import QtQuick 2.15

// The session's licence plate and, at an exit lane, its container code.
Row {
    id: root

    property bool plateVisible: true
    property string plateTypeLang1
    property string plateTypeLang2

    spacing: 50
    visible: plateVisible

    Column {
        width: 320

        TextBox {
            objectName: "plateText"
            width: parent.width
            height: 45
            text: manager.plate
            textSize: 36
            textBold: true
        }
        TextBox {
            width: parent.width
            text: root.plateTypeLang1
            textSize: 16
        }
        TextBox {
            width: parent.width
            text: root.plateTypeLang2
            textSize: 13
            textColor: "#4c576b"
            opacity: 0.8
            visible: root.plateTypeLang1 !== root.plateTypeLang2
        }
    }

    Column {
        objectName: "containerBlock"
        width: 330
        visible: terminal.type === "CARD_COLLECTION_MACHINE"

        TextBox {
            width: parent.width
            height: 45
            text: manager.container
            textSize: 36
            textBold: true
        }
        TextBox {
            width: parent.width
            text: manager.dynTr + qsTr("Container Plate")
            textSize: 16
        }
        TextBox {
            width: parent.width
            text: "Container Plate"
            textSize: 13
            textColor: "#4c576b"
            opacity: 0.8
        }
    }
}
