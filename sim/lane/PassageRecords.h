#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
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
    struct Record
    {
        QString uuid;
        QString card;
        QString type;         // as last logged (a kept record may be kept again under another type)
        bool earlier = false; // its uuid was logged before the passage began: an earlier passage's record
    };

    // What the log holds already (of an earlier run in the same folder) is not read.
    explicit PassageRecords(const QString &logFile);

    // A passage begins: what the log said before is no longer looked at.
    void begin();
    // The uuid the terminal gave the passage under way for this card; empty while it gave none.
    QString uuidOf(const QString &card);
    // The records logged since the passage began, each uuid once, in the order first logged.
    QList<Record> records();

private:
    void read();

    QString m_file;
    qint64 m_offset = 0;
    QByteArray m_rest;
    QList<Record> m_records;
    QSet<QString> m_before; // uuids logged before the passage under way began
};
