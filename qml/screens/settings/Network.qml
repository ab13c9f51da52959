import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The network: the primary connection and the wired interface.
Item {
    id: page
    objectName: "networkPage"

    TabBar {
        id: tabs
        width: parent.width
        currentIndex: swipe.currentIndex

        TabButton {
            text: "General"
        }
        TabButton {
            text: "Ethernet"
        }
    }

    SwipeView {
        id: swipe
        objectName: "networkSwipe"
        anchors.top: tabs.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        currentIndex: tabs.currentIndex
        clip: true

        NetworkGeneral {
        }
        NetworkEthernet {
        }
    }
}
