import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// The barrier, the push button, the cameras and the induction loop.
Item {
    id: page
    objectName: "peripheralDiagnostics"

    readonly property var barrier: terminal.barrier
    readonly property var cameras: window.cameraList
    // Moves on every minute so that the relative times follow.
    property date now: new Date()

    function statusColor(text) {
        if (text === "")
            return Material.color(Material.Grey)
        if (text === "OK" || text === "Ready")
            return Material.color(Material.Green)
        if (text === "ERROR" || text === "Failed" || text === "Error")
            return Material.color(Material.Red)
        return Material.color(Material.Amber)
    }

    function relativeTime(time) {
        if (!time || isNaN(time.getTime()))
            return "No change"
        var s = Math.round((page.now.getTime() - time.getTime()) / 1000)
        var m = Math.round(s / 60)
        var h = Math.round(m / 60)
        if (s < 60)
            return "Just now"
        if (m < 60)
            return m + " min(s)"
        if (h < 24)
            return h + " hour(s)"
        return Qt.formatDateTime(time, "dd/MM/yyyy hh:mm")
    }

    function cameraColor() {
        var allEmpty = true
        for (var i = 0; i < cameras.length; ++i) {
            var status = String(cameras[i].status).trim()
            if (status === "OFF" || status === "Error" || status === "Failed")
                return Material.color(Material.Red)
            if (status !== "")
                allEmpty = false
        }
        return allEmpty ? Material.color(Material.Amber) : Material.color(Material.Green)
    }

    function cameraTitle(type) {
        return type === "alpr1" ? "ALPR Front" : type === "alpr2" ? "ALPR Back" : type
    }

    Timer {
        objectName: "relativeTimeTimer"
        interval: 60000
        repeat: true
        running: page.visible
        onTriggered: page.now = new Date()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 20

        ColumnLayout {
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 20

            StatusBox {
                objectName: "barrierBox"
                Layout.fillWidth: true
                lampOn: true
                title: "Barrier"
                status: page.statusColor(page.barrier.stateString)
                rows: [
                    { title: "Status", value: page.barrier.stateString },
                    { title: "Opened", value: page.barrier.isOpen },
                    { title: "Last Changed", value: page.relativeTime(page.barrier.lastChange) }
                ]
            }
            StatusBox {
                objectName: "buttonBox"
                Layout.fillWidth: true
                lampOn: true
                title: "Button"
                rows: [
                    { title: "Last Press", value: page.relativeTime(terminal.button.lastPress) }
                ]
                buttonText: "Press"
            }
        }
        ColumnLayout {
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 20

            StatusBox {
                objectName: "cameraBox"
                Layout.fillWidth: true
                lampOn: true
                title: "Camera"
                status: page.cameraColor()
                rows: {
                    var list = []
                    for (var i = 0; i < page.cameras.length; ++i)
                        list.push({ title: page.cameras[i].title, value: page.cameras[i].status })
                    return list
                }
                buttonText: "Trigger"
                buttonColor: Material.color(Material.Amber)
                onButtonClicked: triggerPopup.open()
            }
            StatusBox {
                objectName: "loopBox"
                Layout.fillWidth: true
                lampOn: true
                title: "Magnetic Loop"
                rows: [
                    { title: "Occupied", value: terminal.loop.isOccupied },
                    { title: "Last Change", value: page.relativeTime(terminal.loop.lastChange) }
                ]
                buttonText: "Engage"
            }
        }
    }

    CustomPopup {
        id: triggerPopup
        objectName: "triggerPopup"

        property var results: []

        parent: Overlay.overlay
        height: Math.max(200, triggerTable.implicitHeight + 40)

        contentItem: Item {
            CustomBubbleTable {
                id: triggerTable
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                title: "Camera trigger"
                textSize: 15
                rows: triggerPopup.results
            }
            MouseArea {
                anchors.fill: parent
                onClicked: triggerPopup.close()
            }
        }

        onOpened: {
            var list = []
            for (var i = 0; i < page.cameras.length; ++i)
                list.push({ type: page.cameras[i].type, title: page.cameraTitle(page.cameras[i].type), value: "Pending..." })
            results = list
            terminal.cameras.cameraDiagnosticsTrigger()
        }
        onClosed: {
            results = []
            Qt.inputMethod.hide()
        }

        Connections {
            target: terminal.cameras
            function onDiagnosticsTrigger(type, res) {
                var list = triggerPopup.results.slice()
                for (var i = 0; i < list.length; ++i) {
                    if (list[i].title === page.cameraTitle(type))
                        list[i] = { type: list[i].type, title: list[i].title, value: res }
                }
                triggerPopup.results = list
            }
        }
    }
}
