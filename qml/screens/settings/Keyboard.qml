import QtQuick 2.15
import QtQuick.VirtualKeyboard 2.15

// The on-screen keyboard of the maintenance area: below the page, sliding up
// while the input method is shown; its Enter key hides it. The panel keeps
// its own height inside the area given to it (which takes no touch).
Item {
    id: area

    // The height the keyboard takes from the bottom of the area while shown.
    readonly property real keyboardHeight: inputPanel.active ? inputPanel.height : 0

    InputPanel {
        id: inputPanel
        objectName: "inputPanel"
        x: 0
        y: area.height
        width: area.width

        states: State {
            name: "visible"
            when: inputPanel.active
            PropertyChanges {
                target: inputPanel
                y: area.height - inputPanel.height
            }
        }
        transitions: Transition {
            NumberAnimation {
                properties: "y"
                duration: 150
                easing.type: Easing.InOutQuad
            }
        }

        Connections {
            target: InputContext.inputEngine
            function onVirtualKeyClicked(key, text, modifiers) {
                if (key === Qt.Key_Return || key === Qt.Key_Enter)
                    Qt.inputMethod.hide()
            }
        }
    }
}
