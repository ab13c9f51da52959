#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The records the terminal gives the passages, as its log tells them: the
// record it keeps once a passage's card is committed, and the one it sends at
// the passage's close, each under the passage's own uuid. A passage's record
// is the one logged since that passage began for its card: a card used by an
// earlier passage (a reused card, one a jam left in the machine) has that
// passage's record too, under another uuid.
class PassageRecords
{
public:
    // What the log holds already (of an earlier run in the same folder) is not read.
    explicit PassageRecords(const QString &logFile);

    // A passage begins: what the log said before is no longer looked at.
    void begin();
    // The uuid the terminal gave the passage under way for this card; empty while it gave none.
    QString uuidOf(const QString &card);

private:
    void read();

    QString m_file;
    qint64 m_offset = 0;
    QByteArray m_rest;
    QList<QPair<QString, QString>> m_records; // (uuid, card) in the order logged
};
