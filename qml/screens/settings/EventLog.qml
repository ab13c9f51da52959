import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// The event log, newest first, with a name search and a period.
Pane {
    id: page
    objectName: "eventLogPage"

    readonly property var periods: ["All history", "Last hour", "Last 2 hours", "Today", "Yesterday",
                                    "Last week", "Last month"]

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            ThemedIcon {
                objectName: "searchIcon"
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                source: "qrc:/qml/images/Icons/search.svg"
            }
            TextField {
                id: searchField
                objectName: "searchField"
                placeholderText: manager.dynTr + qsTr("Search")
                Layout.fillWidth: true
                onTextChanged: eventLogManager.applyFilter(text)
            }
            Button {
                objectName: "clearButton"
                text: "CLEAR"
                onClicked: {
                    searchField.clear()
                    Qt.inputMethod.hide()
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            // Events carry no severity: the choice is kept for the technician's eye only.
            ComboBox {
                objectName: "severityBox"
                model: ["Critical", "Warning", "All messages"]
                currentIndex: 2
                Layout.fillWidth: true
                onActivated: Qt.inputMethod.hide()
            }
            ComboBox {
                objectName: "periodBox"
                model: page.periods
                currentIndex: 0
                Layout.fillWidth: true
                onActivated: {
                    Qt.inputMethod.hide()
                    eventLogManager.applyFilterPeriod(page.periods[index])
                }
            }
        }

        ListView {
            id: list
            objectName: "eventList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 600
            spacing: 5
            clip: true

            header: RowLayout {
                width: list.width
                spacing: 8

                ThemedIcon {
                    objectName: "calendarIcon"
                    Layout.preferredWidth: 22
                    Layout.preferredHeight: 22
                    source: "qrc:/qml/images/Icons/calendar.svg"
                }
                Label {
                    text: ""
                    font.family: "Roboto"
                    font.pixelSize: 18
                    font.weight: Font.Medium
                    font.letterSpacing: 0.8
                    Layout.fillWidth: true
                }
            }

            model: SortFilterModel {
                model: eventLogManager.data

                delegate: MessageRowItem {
                    objectName: "eventRow"
                    width: list.width
                    height: implicitHeight
                    title: modelData.name
                    message: modelData.description
                    time: modelData.timestamp.toLocaleString(Qt.locale(manager.language), "dd-MMM-yy hh:mm")
                    expandable: true
                    colorAnimation: true
                    scale: down ? 0.95 : 1.0
                    property bool down: false
                    onPressed: down = true
                    onReleased: down = false
                }
            }
        }
    }
}
