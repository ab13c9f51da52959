#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// One truck's passage as the lane saw it.
struct Passage
{
    int number = 0;
    QString lane;
    QString plate;
    QString card;
    // "passed" (barrier opened, truck through), "refused" (the passage ended
    // with the barrier shut), "error" (the terminal went out of order),
    // "cut" (the terminal process went away), "stuck" (no end in time).
    QString outcome;
    QString reason;          // the terminal's error text, when it gave one
    // The passage's record, whatever ended the passage: "sent" (the back
    // office received it), "pending" (in the terminal's store) or "none".
    QString transaction;
    QString uuid;            // of the passage's record, when one was seen
    QString type;            // the record's type (ISSUANCE, SCAN, ERROR_REPORT), when one was seen
    QStringList faults;
    QList<QPair<QString, qint64>> events; // the lane events of the passage, on the lane's clock
    qint64 startMs = 0;      // on the lane's clock
    qint64 endMs = 0;

    // One line, key=value fields separated by single spaces; values carry no spaces.
    QString line() const;
    QJsonObject toJson() const;
};
