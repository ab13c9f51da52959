import QtQuick 2.15

// The bar over every screen but the maintenance menu: logo and clock. The
// clock is the hidden button that opens the maintenance login.
Item {
    id: root

    signal magicButtonPressed()

    Image {
        anchors.left: parent.left
        anchors.leftMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        width: 266
        height: 74
        sourceSize: Qt.size(266, 74)
        fillMode: Image.Stretch
        source: "qrc:/qml/images/Icons/orvo-logo-top-gr.svg"
    }

    Clock {
        id: clock
        objectName: "clock"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        dateFormat: "dd-MM-yyyy"
        timeFormat: "hh:mm"
        onClicked: console.info("[QML] Clock tapped.")
        onPressAndHold: root.magicButtonPressed()
    }
}
