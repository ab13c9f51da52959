import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// The software update service: state, versions, progress.
Item {
    id: page
    objectName: "updatePage"

    readonly property var update: manager.update

    function statusColor(status) {
        if (["Disconnected", "Service not running", "Installation failed", "Download failed"].indexOf(status) >= 0)
            return Material.color(Material.Red)
        if (status === "Ready to install")
            return Material.color(Material.Green)
        if (status === "Downloading" || status === "Installing")
            return Material.color(Material.Amber)
        return Material.foreground
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 15

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            rowSpacing: 15

            Label {
                text: manager.dynTr + qsTr("Status")
                Layout.preferredWidth: page.width * 0.3
            }
            Label {
                objectName: "statusText"
                text: page.update.status
                color: page.statusColor(text)
                horizontalAlignment: Text.AlignRight
                Layout.fillWidth: true
            }
            Label {
                text: manager.dynTr + qsTr("Current Version")
                Layout.preferredWidth: page.width * 0.3
            }
            Label {
                objectName: "currentText"
                text: page.update.current === "" ? "None" : page.update.current
                horizontalAlignment: Text.AlignRight
                Layout.fillWidth: true
            }
            Label {
                text: manager.dynTr + qsTr("Pending Version")
                Layout.preferredWidth: page.width * 0.3
            }
            Label {
                objectName: "pendingText"
                text: page.update.pending === "" ? "None" : page.update.pending
                horizontalAlignment: Text.AlignRight
                Layout.fillWidth: true
            }
            Label {
                text: manager.dynTr + qsTr("Progress")
                Layout.preferredWidth: page.width * 0.3
            }
            ColumnLayout {
                Layout.fillWidth: true

                ProgressBar {
                    objectName: "progressBar"
                    from: 0
                    to: 100
                    value: page.update.progressPercent
                    Layout.fillWidth: true
                }
                Label {
                    text: page.update.progressMessage
                    horizontalAlignment: Text.AlignRight
                    Layout.fillWidth: true
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 20

            Button {
                objectName: "checkButton"
                text: manager.dynTr + qsTr("Check")
                Layout.fillWidth: true
                onClicked: page.update.check()
            }
            Button {
                objectName: "installButton"
                text: manager.dynTr + qsTr("Install")
                highlighted: true
                enabled: page.update.status === "Ready to install"
                Layout.fillWidth: true
                onClicked: page.update.install()
            }
        }
    }
}
