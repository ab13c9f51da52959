import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// Nothing but the window: the size, place and colour of the terminal's.
ApplicationWindow {
    x: 0
    y: -1
    width: 1024
    height: 600
    visible: true
    flags: Qt.Window
    title: "bare window"
    color: "#FFFFFF"
}
