import QtQuick 2.15

// Sizes, colours and key layouts of the NumberPad.
QtObject {
    property bool darkTheme: false

    property int keyWidth: 118
    property int keyHeight: 70
    property int keyRadius: 4
    property int columnSpacing: 6
    property int rowSpacing: 7
    property string fontFamily: "Arial"
    property int fontPointSize: 16

    property color keyColor: darkTheme ? "black" : "white"
    property color specialKeyColor: darkTheme ? "#787878" : "#D6D6D6"
    property color textColor: darkTheme ? "white" : "black"
    property int borderWidth: darkTheme ? 0 : 1
    property color borderColor: "black"

    readonly property string backArrow: "\u2190"
    readonly property var phoneLayout: ["1", "2", "3", "4", "5", "6", "7", "8", "9", backArrow, "0", "CLR"]
    readonly property var keypadLayout: ["7", "8", "9", "4", "5", "6", "1", "2", "3", backArrow, "0", "CLR"]
    // "phone", "keypad" or "custom" (then customLayout holds the twelve keys).
    property string layout: "phone"
    property var customLayout: []
    readonly property var keys: layout === "keypad" ? keypadLayout : layout === "custom" ? customLayout : phoneLayout
}
