import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// The card machine, its tests, and the checks an operator confirms.
Item {
    id: page
    objectName: "cardDiagnostics"

    readonly property var diag: manager.diagnostics
    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    readonly property bool rfidService: diag.rfidService === "OK"
    // Rows running a test, in the order the end of a test takes them back.
    property var running: ({ "acceptDispose": false, "dispense": false, "acceptEject": false })

    // The dispenser proxy has no service flag of its own: a dispenser whose
    // service is down reports itself inactive.
    function dispenserColor() {
        return dispenser.active ? Material.color(Material.Green) : Material.color(Material.Red)
    }
    function rfidColor() {
        if (!rfidService)
            return Material.color(Material.Grey)
        return rfid.active ? Material.color(Material.Green) : Material.color(Material.Red)
    }
    function setRunning(mode, on) {
        var marks = Object.assign({}, running)
        marks[mode] = on
        running = marks
    }
    function percentOf(mode) {
        var value = parseInt(diag.testPercent, 10)
        return running[mode] && value >= 1 && value <= 100 ? value : 0
    }
    function resultColor(result) {
        if (result === "")
            return Material.color(Material.Grey)
        if (result === "OK")
            return Material.color(Material.Green)
        if (result === "ERROR" || result === "Failed")
            return Material.color(Material.Red)
        return Material.color(Material.Blue)
    }

    Connections {
        target: page.diag
        function onTestFinished(test) {
            console.info("Test finished")
            var order = ["acceptDispose", "dispense", "acceptEject"]
            for (var i = 0; i < order.length; ++i) {
                if (page.running[order[i]]) {
                    page.setRunning(order[i], false)
                    break
                }
            }
        }
        function onSaveReportFinished(result, message) {
            reportPopup.succeeded = result
            reportPopup.image = result ? page.diag.generateQr() : ""
            reportPopup.text = message
            reportPopup.open()
        }
    }

    component TestRow: RowLayout {
        id: testRow
        property string mode
        property string unit
        property string runText
        property string stopText
        property string logText
        property bool allowed: true
        spacing: 15

        CustomSpinBox {
            id: count
            objectName: "testCount_" + testRow.mode
            from: 1
            to: 250
            value: 1
            textType: testRow.unit
            Layout.preferredWidth: 110
        }
        Button {
            objectName: "testButton_" + testRow.mode
            text: page.running[testRow.mode] ? testRow.stopText : testRow.runText
            enabled: testRow.allowed
            flat: !enabled
            Material.background: enabled ? Material.color(Material.Blue) : Material.color(Material.Grey)
            Material.foreground: "white"
            Layout.fillWidth: true
            onClicked: {
                console.info(testRow.logText)
                Qt.inputMethod.hide()
                if (page.running[testRow.mode]) {
                    page.setRunning(testRow.mode, false)
                    page.diag.cancelTest()
                } else {
                    page.setRunning(testRow.mode, true)
                    page.diag.performTestQml(testRow.mode, count.value)
                }
            }
        }
        Label {
            text: "Success : " + page.percentOf(testRow.mode) + "%"
            Layout.preferredWidth: 110
        }
    }

    component CheckButton: Button {
        property string result
        property string question
        font.pointSize: 10
        Layout.fillWidth: true
        Layout.preferredHeight: 40
        Material.background: page.resultColor(result)
        Material.foreground: "white"
    }

    GridLayout {
        anchors.fill: parent
        columns: 2
        columnSpacing: 20
        rowSpacing: 15

        ColumnLayout {
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 15

            StatusBox {
                objectName: "dispenserBox"
                Layout.fillWidth: true
                status: page.dispenserColor()
                title: "Dispenser"
                lampOn: true
                rows: [
                    { title: "Device Active", value: page.dispenser.active },
                    { title: "Has Card In Mouth", value: page.dispenser.cardInMouth },
                    { title: "Has Card In RFID", value: page.dispenser.cardInRfid },
                    { title: "Catridge Status", value: page.dispenser.cartridge },
                    { title: "Catridge Percent", value: page.dispenser.cartridgePercent },
                    { title: "Catridge Door Opened", value: page.dispenser.isDoorOpen },
                    { title: "Jammed", value: page.dispenser.isJammed }
                ]
            }
            StatusBox {
                objectName: "rfidBox"
                Layout.fillWidth: true
                status: page.rfidColor()
                title: "RFID"
                lampOn: page.rfidService
                rows: [
                    { title: "Service", value: page.rfidService },
                    { title: "Device Active", value: page.rfid.active },
                    { title: "Device State", value: page.rfid.state }
                ]
            }
        }

        ColumnLayout {
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 15

            StatusBox {
                objectName: "testBox"
                Layout.fillWidth: true
                status: page.rfidColor()
                title: "TEST"
                lampOn: page.rfidService

                TestRow {
                    mode: "dispense"
                    unit: "cards"
                    runText: "Run Dispenser Test"
                    stopText: "Stop Dispenser Test"
                    logText: "Perfrom Dispenser test"
                    allowed: page.dispenser.active
                }
                TestRow {
                    mode: "acceptEject"
                    unit: "times"
                    runText: "Run Eject Test"
                    stopText: "Stop Eject Test"
                    logText: "Perfrom Active & Eject test"
                    allowed: page.dispenser.active
                }
                TestRow {
                    mode: "acceptDispose"
                    unit: "times"
                    runText: "Run Discard Test"
                    stopText: "Stop Discard Test"
                    logText: "Perfrom Active & Discard test"
                }
            }

            Item {
                Layout.fillHeight: true
            }

            GridLayout {
                Layout.fillWidth: true
                columns: 6
                columnSpacing: 5

                CheckButton {
                    objectName: "checkBuzzer"
                    text: "Buzzer"
                    result: page.diag.buzzer
                    onClicked: checkDialog.ask("Can you hear the buzzer?", "buzzer")
                }
                CheckButton {
                    objectName: "checkLeds"
                    text: "LEDs"
                    result: page.diag.leds
                    onClicked: checkDialog.ask("Can you see the LEDs flashing?", "leds")
                }
                CheckButton {
                    objectName: "checkSpeaker"
                    text: "Speaker"
                    result: page.diag.speaker
                    onClicked: {
                        inspector.audioPlay(page.diag.speakerSound)
                        checkDialog.ask("Can you hear the internal speaker?", "speaker")
                    }
                }
                CheckButton {
                    objectName: "checkSensor"
                    text: "Sensor"
                    result: page.diag.lightSensor
                    onClicked: checkDialog.ask("Is LCD brightness adjusting?\nBrightness : "
                                               + board.displayBrightness + "%", "lightSensor")
                }
                CheckButton {
                    objectName: "checkRgb"
                    text: "RGB"
                    result: page.diag.rgbTest
                    onClicked: {
                        settings.headerShown = false
                        stack.push("qrc:/qml/screens/settings/RgbTest.qml", {
                            "finished": function () {
                                settings.headerShown = true
                                stack.pop()
                                checkDialog.ask("Was the RGB test successful?", "rgbTest")
                            }
                        })
                    }
                }
                Button {
                    objectName: "finishButton"
                    text: "FINISH"
                    highlighted: true
                    font.pointSize: 10
                    Layout.fillWidth: true
                    Layout.preferredHeight: 40
                    onClicked: page.diag.saveReport()
                }
            }
        }
    }

    CustomPopup {
        id: checkDialog
        objectName: "checkDialog"
        property string target
        parent: Overlay.overlay
        isDialog: true

        function ask(question, property) {
            target = property
            text = question
            open()
        }

        onButtonYesPressed: page.diag[target] = "OK"
        onButtonNoPressed: page.diag[target] = "ERROR"
    }

    CustomPopup {
        id: reportPopup
        objectName: "reportPopup"
        property bool succeeded: false
        parent: Overlay.overlay

        onClosed: {
            if (succeeded) {
                succeeded = false
                stack.pop()
            }
        }
    }
}
