import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// Language, time zone and time synchronisation.
Item {
    id: page
    objectName: "regionPage"

    readonly property var clock: terminal.clock
    readonly property var locales: ["en_US", "en_IE", "el_GR"]
    readonly property var currentLocale: Qt.locale(manager.language)
    property date now: new Date()

    Component.onCompleted: clock.refresh()

    Timer {
        interval: 1000
        repeat: true
        running: page.visible
        onTriggered: page.now = new Date()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 0

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            rowSpacing: 0
            columnSpacing: 10

            // Locale
            Label {
                text: manager.dynTr + qsTr("Locale")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            ComboBox {
                id: localeBox
                objectName: "localeBox"
                model: page.locales
                currentIndex: Math.max(0, page.locales.indexOf(manager.language))
                Layout.fillWidth: true
                Layout.preferredHeight: page.height * 0.08
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onActivated: manager.language = page.locales[index]
            }

            // Language and its flag
            Label {
                text: manager.dynTr + qsTr("Language")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: page.height * 0.08
                spacing: 10

                Label {
                    objectName: "languageName"
                    text: page.currentLocale.nativeLanguageName
                    font.bold: true
                    horizontalAlignment: Text.AlignRight
                    Layout.fillWidth: true
                }
                Image {
                    objectName: "flag"
                    source: manager.language === "el_GR" ? "qrc:/qml/images/Flags/gr.png"
                                                        : "qrc:/qml/images/Flags/uk.png"
                    sourceSize.height: 30
                    Layout.preferredHeight: 30
                    Layout.preferredWidth: 45
                    fillMode: Image.PreserveAspectFit
                }
            }

            // Currency format
            Label {
                text: manager.dynTr + qsTr("Currency Format")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            Label {
                text: Number(0.99).toLocaleCurrencyString(page.currentLocale)
                font.bold: true
                horizontalAlignment: Text.AlignRight
                Layout.fillWidth: true
            }

            // Time format
            Label {
                text: manager.dynTr + qsTr("Time Format")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            Label {
                objectName: "timeFormat"
                text: page.now.toLocaleString(page.currentLocale, "d MMM yy, hh:mm:ss t")
                font.bold: true
                horizontalAlignment: Text.AlignRight
                Layout.fillWidth: true
            }

            // Time zone
            Label {
                text: manager.dynTr + qsTr("Timezone")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            ComboBox {
                id: timezoneBox
                objectName: "timezoneBox"
                model: page.clock.timezones
                currentIndex: page.clock.timezones.indexOf(page.clock.timezone)
                Layout.fillWidth: true
                Layout.preferredHeight: page.height * 0.08
                onActiveFocusChanged: if (activeFocus) Qt.inputMethod.hide()
                onActivated: page.clock.timezone = page.clock.timezones[index]
            }

            // NTP server
            Label {
                text: manager.dynTr + qsTr("NTP server")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            TextField {
                objectName: "ntpServerField"
                text: page.clock.ntpServer
                Layout.fillWidth: true
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                onEditingFinished: page.clock.ntpServer = text
            }

            // NTP on or off: written only when the technician toggles it.
            Label {
                text: manager.dynTr + qsTr("NTP Active")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            Switch {
                objectName: "ntpActiveSwitch"
                checked: page.clock.ntpEnabled
                Layout.alignment: Qt.AlignRight
                onToggled: page.clock.ntpEnabled = checked
            }

            // NTP synchronised
            Label {
                text: manager.dynTr + qsTr("NTP Synced")
                Layout.preferredWidth: page.width / 3
                Layout.preferredHeight: page.height * 0.08
                verticalAlignment: Text.AlignVCenter
            }
            Rectangle {
                objectName: "ntpSyncedLamp"
                width: 30
                height: 30
                radius: 15
                Layout.alignment: Qt.AlignRight
                color: page.clock.ntpSynced ? Material.color(Material.Green) : "transparent"
                border.width: 2
                border.color: Material.color(Material.Green)
            }
        }

        Item {
            Layout.fillHeight: true
        }

        Button {
            objectName: "ntpSyncButton"
            text: manager.dynTr + qsTr("NTP SYNC")
            highlighted: true
            Layout.fillWidth: true
            onClicked: page.clock.ntpSync()
        }
    }
}
