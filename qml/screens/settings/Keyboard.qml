import QtQuick 2.15
import QtQuick.VirtualKeyboard 2.15

// The on-screen keyboard of the maintenance area: below the page, sliding up
// while the input method is shown; its Enter key hides it. The panel is
// panelHeight high across the area (which takes no touch): the keyboard's
// style is given proportions of that height, so that every key lies inside.
Item {
    id: area

    readonly property int panelHeight: 250
    // The height the keyboard takes from the bottom of the area while shown.
    readonly property real keyboardHeight: inputPanel.active ? inputPanel.height : 0

    InputPanel {
        id: inputPanel
        objectName: "inputPanel"
        // The input method may move the panel to the window's root item once
        // the focus moves in another visit of the area: placed from the
        // area's corner in whatever item holds it, it stays below the page.
        readonly property point origin: parent ? area.mapToItem(parent, 0, 0) : Qt.point(0, 0)
        x: origin.x
        y: origin.y + area.height
        width: area.width

        states: State {
            name: "visible"
            when: inputPanel.active
            PropertyChanges {
                target: inputPanel
                y: inputPanel.origin.y + area.height - inputPanel.height
            }
        }
        transitions: Transition {
            NumberAnimation {
                properties: "y"
                duration: 150
                easing.type: Easing.InOutQuad
            }
        }

        // The style draws a keyboard as high as its design's proportions
        // make it at this width; a design height in those proportions gives
        // the panel's own height, with keys and glyphs laid out inside it.
        Binding {
            target: inputPanel.keyboard.style
            property: "keyboardDesignHeight"
            value: inputPanel.keyboard.style.keyboardDesignWidth * area.panelHeight / Math.max(1, area.width)
            when: inputPanel.keyboard.style !== null && area.width > 0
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
