import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// The terminal, its dispenser, barrier and RFID reader at a glance.
Item {
    id: page
    objectName: "terminalPage"

    readonly property var dispenser: terminal.dispenser
    readonly property var barrier: terminal.barrier
    readonly property var rfid: terminal.rfid

    // The dispenser has no service flag: a dispenser that is not active
    // (its service down included) is offline.
    readonly property string dispenserStatus: !dispenser.active ? "offline"
                                              : dispenser.isJammed ? "Error" : "online"
    readonly property string rfidStatus: manager.diagnostics.rfidService !== "OK" ? "offline"
                                         : rfid.state === 5 ? "Error" : "online"
    // Error is the barrier's fourth state (3).
    readonly property string barrierStatus: barrier.state === 3 ? "Error"
                                            : barrier.state === 0 ? "out-of-service" : "online"

    function borderColor(status) {
        if (status === "offline" || status === "Error")
            return Material.color(Material.Red)
        if (status === "out-of-service")
            return Material.color(Material.Amber)
        return Material.color(Material.Green)
    }

    function cardText(tag) {
        var uid = manager.diagnostics.tagUid(tag)
        return uid === "" ? "None" : uid
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 15
        anchors.bottomMargin: 75
        columns: 3
        columnSpacing: 15

        ColumnLayout {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            spacing: 15

            StatusBox {
                objectName: "terminalBox"
                Layout.fillWidth: true
                status: page.borderColor(page.dispenserStatus)
                title: "Terminal"
                rows: [
                    { title: "Type", value: terminal.type },
                    { title: "Serial Number", value: terminal.serialNum },
                    { title: "Customs", value: terminal.customsId },
                    { title: "Location", value: terminal.locationId },
                    { title: "Uptime", value: terminal.uptime }
                ]
            }
            StatusBox {
                objectName: "dispenserBox"
                Layout.fillWidth: true
                status: page.borderColor(page.dispenserStatus)
                title: "Dispenser"
                rows: [
                    { title: "Status", value: page.dispenserStatus },
                    { title: "Manufacturer", value: page.dispenser.manufacturer },
                    { title: "Model", value: page.dispenser.model },
                    { title: "Firmware", value: page.dispenser.firmware },
                    { title: "Software", value: page.dispenser.software },
                    { title: "Catridge Status", value: page.dispenser.cartridge }
                ]
            }
        }
        StatusBox {
            objectName: "barrierBox"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            status: page.borderColor(page.barrierStatus)
            title: "Barrier"
            rows: [
                { title: "Manufacturer", value: page.barrier.manufacturer },
                { title: "Model", value: page.barrier.model },
                { title: "State", value: page.barrier.state },
                { title: "Reason", value: page.barrier.reason },
                { title: "Open", value: page.barrier.isOpen },
                { title: "Loop A engaged", value: page.barrier.loopA },
                { title: "Loop B engaged", value: page.barrier.loopB }
            ]
        }
        StatusBox {
            objectName: "rfidBox"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            status: page.borderColor(page.rfidStatus)
            title: "RFID"
            rows: [
                { title: "Status", value: page.rfidStatus },
                { title: "UID", value: page.rfid.uid },
                { title: "Manufacturer", value: page.rfid.manufacturer },
                { title: "Model", value: page.rfid.model },
                { title: "Firmware", value: page.rfid.firmware },
                { title: "Software", value: page.rfid.software },
                // The reader's Error is its sixth state (5), not the barrier's 3.
                { title: "State", value: page.rfid.state, red: 5 },
                { title: "Error", value: page.rfid.error },
                { title: "Active card", value: page.cardText(page.rfid.activeCard) }
            ]
        }
    }

    Button {
        objectName: "configureButton"
        text: manager.dynTr + qsTr("Configure")
        highlighted: true
        width: page.width / 2
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        onClicked: page.StackView.view.push("qrc:/qml/screens/settings/TerminalConfiguration.qml")
    }
}
