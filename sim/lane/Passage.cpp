/*
 * Renders a passage two ways: line() flattens it to one text line through field(), while toJson()
 * keeps the raw strings and adds the events.
 */
#include "Passage.h"

#include <QJsonArray>

namespace {

// Splitting the line at spaces must give one piece per value, so an empty one becomes "-" and "AB
// 12" becomes "AB_12".
QString field(const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("-");
    QString text = value;
    text.replace(QLatin1Char(' '), QLatin1Char('_'));
    return text;
}

} // namespace

QString Passage::line() const
{
    // Each arg() call fills the lowest markers left: number takes %1, the seven strings %2 to %8,
    // the duration %9.
    return QStringLiteral("passage n=%1 lane=%2 plate=%3 card=%4 outcome=%5 tx=%6 uuid=%7 faults=%8 ms=%9 reason=%10 type=%11")
        .arg(number)
        .arg(lane, field(plate), field(card), field(outcome), field(transaction), field(uuid),
             field(faults.join(QLatin1Char(','))))
        .arg(endMs - startMs)
        .arg(field(reason), field(type));
}

QJsonObject Passage::toJson() const
{
    QJsonArray laneEvents;
    for (const auto &event : events)
        laneEvents.append(QJsonArray{event.first, double(event.second)});
    return QJsonObject{
        {"n", number},
        {"lane", lane},
        {"plate", plate},
        {"card", card},
        {"outcome", outcome},
        {"reason", reason},
        {"transaction", transaction},
        {"uuid", uuid},
        {"type", type},
        {"faults", QJsonArray::fromStringList(faults)},
        {"startMs", double(startMs)},
        {"endMs", double(endMs)},
        {"events", laneEvents},
    };
}
