import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// An icon with a message in the current language and, when that differs,
// the English source below it.
ColumnLayout {
    id: root

    property bool iconTop: true
    property string messageLang1
    property string messageLang2
    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"
    property int spacingSize: 20
    property int textSizeMedium: 30

    spacing: 0

    ImageBox {
        objectName: "iconAbove"
        visible: root.iconTop
        icon: root.icon
        iconSize: root.iconSize
        iconColor: root.iconColor
        Layout.bottomMargin: root.spacingSize
    }

    Text {
        objectName: "messageLang1"
        Layout.fillWidth: true
        text: root.messageLang1
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        color: "#112D63"
        font.family: "DejaVu Sans"
        font.pointSize: root.textSizeMedium
        font.bold: true
    }

    Text {
        objectName: "messageLang2"
        Layout.fillWidth: true
        visible: root.messageLang1 !== root.messageLang2
        text: root.messageLang2
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        color: "#4c576b"
        opacity: 0.8
        font.family: "DejaVu Sans"
        font.pointSize: 25
    }

    ImageBox {
        objectName: "iconBelow"
        visible: !root.iconTop
        icon: root.icon
        iconSize: root.iconSize
        iconColor: root.iconColor
        Layout.topMargin: root.spacingSize
    }
}
