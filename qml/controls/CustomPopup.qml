import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// The window's one message pop-up. As a dialog it asks Yes or No and stays
// until one is pressed; otherwise a tap anywhere closes it.
Popup {
    id: root

    property string text
    property bool isDialog: false
    property url image
    property size imageSize: Qt.size(200, 200)
    readonly property bool hasImage: image != ""

    signal buttonYesPressed()
    signal buttonNoPressed()

    // Opens the pop-up with a message (and Yes/No buttons when asked).
    function show(message, dialog) {
        root.text = message
        root.isDialog = dialog === true
        root.open()
    }

    modal: true
    anchors.centerIn: parent
    width: 400
    height: hasImage ? 300 : 200
    closePolicy: isDialog ? Popup.NoAutoClose : Popup.CloseOnReleaseOutside

    background: Rectangle {
        color: root.Material.background
        border.color: root.Material.accent
        border.width: 2
        radius: 4
    }

    contentItem: Item {
        MouseArea {
            anchors.fill: parent
            enabled: !root.isDialog
            onClicked: root.close()
        }

        Column {
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: buttons.visible ? buttons.top : parent.bottom
            spacing: 10

            Image {
                id: picture
                objectName: "popupImage"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.hasImage
                width: root.imageSize.width
                height: root.hasImage ? root.imageSize.height : 0
                // Drawn at the size it is shown: a code stays sharp enough to scan.
                sourceSize: Qt.size(width, height)
                smooth: false
                fillMode: Image.PreserveAspectFit
                source: root.image
            }
            Text {
                objectName: "popupText"
                width: parent.width
                height: parent.height - (root.hasImage ? picture.height + parent.spacing : 0)
                text: root.text
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: root.Material.foreground
                font.family: "DejaVu Sans"
                font.pointSize: 10
            }
        }

        Row {
            id: buttons
            visible: root.isDialog
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 15
            spacing: 60

            CustomButton {
                objectName: "popupYes"
                width: 100
                height: 40
                radius: 4
                text: manager.dynTr + qsTr("Yes")
                onClicked: {
                    root.buttonYesPressed()
                    root.close()
                }
            }
            CustomButton {
                objectName: "popupNo"
                width: 100
                height: 40
                radius: 4
                text: manager.dynTr + qsTr("No")
                onClicked: {
                    root.buttonNoPressed()
                    root.close()
                }
            }
        }
    }
}
