import QtQuick 2.15

// Date above time, renewed every second. It is also the header's hidden
// button: a long press, or more than two taps within a second, raises
// pressAndHold.
Item {
    id: root

    property string dateFormat: "dd-MM-yyyy"
    property string timeFormat: "hh:mm"
    property alias dateText: date.text
    property alias timeText: time.text
    // Stopped, the texts stay as they are (a picture taken of the screen).
    property alias running: tick.running
    property int taps: 0

    signal clicked()
    signal pressAndHold()

    width: 200
    height: 65

    function renew() {
        var now = new Date()
        date.text = Qt.formatDate(now, root.dateFormat)
        time.text = now.toLocaleTimeString(Qt.locale(), root.timeFormat)
    }

    Column {
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.verticalCenter: parent.verticalCenter

        Text {
            id: date
            objectName: "clockDate"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 20
            font.weight: Font.Medium
            font.letterSpacing: 0.2
        }
        Text {
            id: time
            objectName: "clockTime"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 42
            font.bold: true
            font.letterSpacing: 0.8
        }
    }

    Timer {
        id: tick
        interval: 1000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: root.renew()
    }

    Timer {
        id: tapWindow
        interval: 1000
        onTriggered: {
            console.info("[QML][Clock] Press time expired : " + root.taps + " click(s)")
            if (root.taps > 2) {
                console.info("[QML][Clock] More than 2 taps detected within 1 sec.")
                root.pressAndHold()
            }
            root.taps = 0
        }
    }

    MouseArea {
        anchors.fill: parent
        onPressed: {
            if (!tapWindow.running)
                tapWindow.start()
            root.taps += 1
        }
        onClicked: root.clicked()
        onPressAndHold: {
            console.info("[QML][Clock] Press and hold detected")
            root.pressAndHold()
        }
    }
}
