import QtQuick 2.15

// Stands in, at build time, for a page of the window's list that is not in
// the tree yet.
Item {
}
