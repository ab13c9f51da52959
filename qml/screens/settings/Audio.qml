import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The internal speaker's volume.
Item {
    id: page
    objectName: "audioPage"

    // The sample sound is the one the speaker check plays.
    readonly property string sound: manager.diagnostics.speakerSound

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 20

        RowLayout {
            Layout.fillWidth: true

            Label {
                text: manager.dynTr + qsTr("Audio Enabled")
                Layout.fillWidth: true
            }
            Switch {
                id: audioSwitch
                objectName: "audioEnabledSwitch"
                checked: false
            }
        }
        RowLayout {
            Layout.fillWidth: true
            enabled: audioSwitch.checked

            Label {
                text: manager.dynTr + qsTr("Audio Volume")
                Layout.fillWidth: true
            }
            Label {
                objectName: "volumeText"
                text: Math.round(volumeSlider.value) + "%"
            }
        }
        Slider {
            id: volumeSlider
            objectName: "volumeSlider"
            from: 0
            to: 100
            value: inspector.audioVolume
            enabled: audioSwitch.checked
            Layout.fillWidth: true

            ToolTip {
                parent: volumeSlider.handle
                visible: volumeSlider.pressed
                text: Math.round(volumeSlider.value) + "%"
            }

            onPressedChanged: {
                if (!pressed) {
                    inspector.audioPlay(page.sound)
                    inspector.setAudioVolume(Math.round(value))
                }
            }
        }
        Item {
            Layout.fillHeight: true
        }
    }
}
