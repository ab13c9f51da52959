import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// The wired interface's addressing: automatic, or the addresses entered here.
Item {
    id: page
    objectName: "ethernetConfigurationPage"

    readonly property var link: network.ethernet
    readonly property bool manual: modeBox.currentText === "manual"
    readonly property var addressPattern: /^((25[0-5]|(2[0-4]|1\d|[1-9]|)\d)\.?\b){4}$/

    function isValid(text) {
        return text === "" || addressPattern.test(text)
    }

    // The first reason the entered addresses cannot be saved, or "".
    function problem() {
        if (!manual)
            return ""
        if (addressField.text === "")
            return manager.dynTr + qsTr("IPv4 address cannot be empty in 'manual' mode")
        if (maskField.text === "")
            return manager.dynTr + qsTr("IPv4 netmask cannot be empty in 'manual' mode")
        if (!isValid(addressField.text))
            return manager.dynTr + qsTr("IPv4 address is not a valid IP address")
        if (!isValid(maskField.text))
            return manager.dynTr + qsTr("IPv4 netmask is not a valid IP address")
        if (!isValid(gatewayField.text))
            return manager.dynTr + qsTr("IPv4 gateway is not a valid IP address")
        if (!isValid(dns0Field.text))
            return manager.dynTr + qsTr("IPv4 DNS #0 is not a valid IP address")
        if (!isValid(dns1Field.text))
            return manager.dynTr + qsTr("IPv4 DNS #1 is not a valid IP address")
        return ""
    }

    function save() {
        Qt.inputMethod.hide()
        var text = problem()
        if (text !== "") {
            settings.showMessage(text)
            return
        }
        var config = link.config
        config.address = addressField.text
        config.mask = maskField.text
        config.gateway = gatewayField.text
        config.dns0 = dns0Field.text
        config.dns1 = dns1Field.text
        link.save()
        page.StackView.view.pop()
    }

    component AddressField: TextField {
        property bool valid: true
        enabled: page.manual
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        color: valid ? Material.foreground : Material.color(Material.Red)
        Layout.fillWidth: true
        onEditingFinished: valid = page.isValid(text)
    }

    component FieldLabel: Label {
        enabled: page.manual
        Layout.preferredWidth: page.width * 0.35
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Label {
            text: manager.dynTr + qsTr("Ethernet Configuration")
            font.pointSize: 12
            color: Material.accent
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            rowSpacing: 0
            columnSpacing: 10

            Label {
                text: manager.dynTr + qsTr("Mode")
                Layout.preferredWidth: page.width * 0.35
            }
            ComboBox {
                id: modeBox
                objectName: "modeBox"
                model: ["auto", "manual"]
                currentIndex: page.link.method === "auto" ? 0 : 1
                Layout.fillWidth: true
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onActivated: page.link.method = model[index]
            }

            FieldLabel { text: "IPV4 Address" }
            AddressField {
                id: addressField
                objectName: "addressField"
                text: page.link.config.address
            }
            FieldLabel { text: "IPV4 Netmask" }
            AddressField {
                id: maskField
                objectName: "maskField"
                text: page.link.config.mask
            }
            FieldLabel { text: "IPV4 Gateway" }
            AddressField {
                id: gatewayField
                objectName: "gatewayField"
                text: page.link.config.gateway
            }
            FieldLabel { text: "DNS #0" }
            AddressField {
                id: dns0Field
                objectName: "dns0Field"
                text: page.link.config.dns0
            }
            FieldLabel { text: "DNS #1" }
            AddressField {
                id: dns1Field
                objectName: "dns1Field"
                text: page.link.config.dns1
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 20

            Button {
                objectName: "backButton"
                text: manager.dynTr + qsTr("Back")
                Layout.fillWidth: true
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onClicked: page.StackView.view.pop()
            }
            Button {
                objectName: "saveButton"
                text: manager.dynTr + qsTr("Save")
                highlighted: true
                Layout.fillWidth: true
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onClicked: page.save()
            }
        }
    }
}
