import QtQuick 2.15
import QtQml.Models 2.15

// A delegate model that shows, in model order, only the items its
// filterAcceptsItem function accepts (all by default).
DelegateModel {
    id: filtered

    property var filterAcceptsItem: function (item) { return true }

    function refilter() {
        for (var i = 0; i < allItems.count; ++i) {
            var entry = allItems.get(i)
            entry.inShown = !!filterAcceptsItem(entry.model)
        }
    }

    items.includeByDefault: false
    groups: [
        DelegateModelGroup {
            id: allItems
            name: "all"
            includeByDefault: true
            onChanged: filtered.refilter()
        },
        DelegateModelGroup {
            name: "shown"
        }
    ]
    filterOnGroup: "shown"

    onFilterAcceptsItemChanged: refilter()
}
