import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

// The peripheral diagnostics (page 1) and the card tests with the operator
// checks (page 2).
Item {
    id: diagnostics
    objectName: "diagnosticsPage"

    property int pageNumber: 1
    readonly property var pages: ["qrc:/qml/screens/settings/PeripheralDiagnostics.qml",
                                  "qrc:/qml/screens/settings/CardDiagnostics.qml"]

    Loader {
        id: pageLoader
        objectName: "diagnosticsLoader"
        anchors.fill: parent
        anchors.margins: 20
        anchors.bottomMargin: 90
        source: diagnostics.pages[diagnostics.pageNumber - 1]
    }

    component Chevron: Item {
        id: chevron
        property url source
        property bool leads: true
        signal tapped()
        width: 50
        height: 50
        opacity: leads ? 1.0 : 0.3

        ThemedIcon {
            anchors.fill: parent
            source: chevron.source
            lightColor: "#112D63"
        }
        MouseArea {
            anchors.fill: parent
            enabled: chevron.leads
            onClicked: chevron.tapped()
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        spacing: 30

        Chevron {
            objectName: "previousPage"
            source: "qrc:/qml/images/Icons/chevron-left.svg"
            leads: diagnostics.pageNumber > 1
            onTapped: diagnostics.pageNumber -= 1
        }
        Label {
            objectName: "pageNumber"
            anchors.verticalCenter: parent.verticalCenter
            text: diagnostics.pageNumber + " / 2"
            font.pixelSize: 20
        }
        Chevron {
            objectName: "nextPage"
            source: "qrc:/qml/images/Icons/chevron-right.svg"
            leads: diagnostics.pageNumber < 2
            onTapped: diagnostics.pageNumber += 1
        }
    }
}
