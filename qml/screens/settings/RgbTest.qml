import QtQuick 2.15

// The display colour test: red, green, blue; each tap moves on, the tap on
// blue ends it.
Rectangle {
    id: test
    objectName: "rgbTest"

    property var finished: function () {}
    property int step: 0

    color: ["red", "lime", "blue"][step]

    MouseArea {
        anchors.fill: parent
        onClicked: {
            if (test.step < 2)
                test.step += 1
            else
                test.finished()
        }
    }
}
