import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15

// One entry of the maintenance menu: icon, title with description, arrow.
Button {
    id: row

    property url iconSource
    property string title
    property string description
    property string page
    readonly property color tint: "#e7e7e7"

    padding: 0
    topInset: 0
    bottomInset: 0
    leftPadding: 15
    rightPadding: 15

    contentItem: RowLayout {
        spacing: 20

        Item {
            Layout.preferredWidth: row.height * 0.45
            Layout.preferredHeight: row.height * 0.45

            Image {
                id: icon
                anchors.fill: parent
                sourceSize: Qt.size(width, height)
                source: row.iconSource
                visible: false
            }
            ColorOverlay {
                anchors.fill: icon
                source: icon
                color: row.tint
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                text: row.title
                color: row.tint
                font.pixelSize: Math.max(1, row.height / 4)
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                text: row.description
                color: row.tint
                opacity: 0.6
                font.pixelSize: Math.max(1, row.height / 8)
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
        Item {
            Layout.preferredWidth: row.height * 0.35
            Layout.preferredHeight: row.height * 0.35

            Image {
                id: arrow
                anchors.fill: parent
                sourceSize: Qt.size(width, height)
                source: "qrc:/qml/images/Icons/arrow-right.svg"
                visible: false
            }
            ColorOverlay {
                anchors.fill: arrow
                source: arrow
                color: row.tint
            }
        }
    }

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: row.down ? "#222" : "#333" }
            GradientStop { position: 1.0; color: "#222" }
        }
        Rectangle {
            width: parent.width
            height: 1
            anchors.top: parent.top
            color: "#444"
            visible: !row.down
        }
        Rectangle {
            width: parent.width
            height: 1
            anchors.bottom: parent.bottom
            color: "#000"
        }
    }
}
