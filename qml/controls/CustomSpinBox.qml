import QtQuick 2.15
import QtQuick.Controls 2.15

// An editable whole number without arrows, on an underline, with its unit at
// the right and the allowed range below.
Item {
    id: box

    property int from: 0
    property int to: 100
    property int value: 0
    property string textType

    function parse(text) {
        var number = parseInt(text, 10)
        return isNaN(number) ? 0 : number
    }

    // A number outside the range is taken as its nearest end.
    function bounded(number) {
        return Math.min(to, Math.max(from, number))
    }

    implicitWidth: field.width + unit.implicitWidth + 4
    implicitHeight: field.height + range.implicitHeight + 2

    TextField {
        id: field
        objectName: "spinField"
        width: Math.max(1, text.length) * 10 + 40
        height: 25
        padding: 0
        topPadding: 0
        bottomPadding: 0
        text: String(box.value)
        font.pixelSize: 14
        color: "black"
        horizontalAlignment: Text.AlignHCenter
        inputMethodHints: Qt.ImhDigitsOnly
        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        background: Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: "black"
        }
        onTextEdited: box.value = box.bounded(box.parse(text))
        onEditingFinished: text = String(box.value)
    }
    Label {
        id: unit
        anchors.left: field.right
        anchors.leftMargin: 4
        anchors.verticalCenter: field.verticalCenter
        text: box.textType
        font.pixelSize: 12
        opacity: 0.5
    }
    Label {
        id: range
        objectName: "spinRange"
        anchors.top: field.bottom
        anchors.topMargin: 2
        anchors.horizontalCenter: field.horizontalCenter
        text: "n: " + box.from + "-" + box.to
        font.pixelSize: 8
        opacity: 0.5
    }
}
