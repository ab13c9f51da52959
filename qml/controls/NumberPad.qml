import QtQuick 2.15

// A 4 x 3 keypad. Digit keys call the hosting screen's calcNumberPressed,
// the left special key (index 9) its customLeftPressed and the right one
// (index 11) its customRightPressed, each with the key's text.
Grid {
    id: pad

    property NumberPadStyle style: NumberPadStyle {}
    // The screen that handles the keys.
    property var host
    property var disabledKeys: []

    // Enables every key, or disables the listed ones (all when the list is empty).
    function controlButtons(enableAll, indices) {
        if (enableAll) {
            disabledKeys = []
            return
        }
        var all = []
        for (var i = 0; i < style.keys.length; ++i)
            all.push(i)
        disabledKeys = indices && indices.length > 0 ? indices : all
    }

    function keyPressed(index, key) {
        if (!host)
            return
        if (index === 9)
            host.customLeftPressed(key)
        else if (index === 11)
            host.customRightPressed(key)
        else
            host.calcNumberPressed(key)
    }

    columns: 3
    rows: 4
    columnSpacing: style.columnSpacing
    rowSpacing: style.rowSpacing

    Repeater {
        model: pad.style.keys

        CustomButton {
            objectName: "key_" + index
            readonly property bool special: index === 9 || index === 11
            readonly property bool keyEnabled: pad.disabledKeys.indexOf(index) < 0
            width: pad.style.keyWidth
            height: pad.style.keyHeight
            radius: pad.style.keyRadius
            flat: true
            text: index === 11 ? manager.dynTr + qsTr("CLR") : modelData
            color: special ? pad.style.specialKeyColor : pad.style.keyColor
            textColor: pad.style.textColor
            fontFamily: pad.style.fontFamily
            textSize: pad.style.fontPointSize
            fontWeight: Font.Medium
            borderWidth: pad.style.borderWidth
            borderColor: pad.style.borderColor
            enabled: keyEnabled
            opacity: keyEnabled ? 1.0 : 0.3
            onClicked: pad.keyPressed(index, modelData)
        }
    }
}
