import QtQuick 2.15

// The configured background with the configured image in its centre.
Rectangle {
    id: root

    color: manager.screenSaverBg

    Image {
        anchors.centerIn: parent
        width: 300
        height: 300
        sourceSize: Qt.size(300, 300)
        fillMode: Image.PreserveAspectFit
        source: manager.screenSaverImg
    }
}
