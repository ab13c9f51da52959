/*
 * Follows the terminal's growing log and collects the passage records it names. Each query first
 * calls read(), which parses only what was appended since the last read and adds it to m_records.
 * begin() moves the uuids collected so far to m_before, so that a uuid logged again later is
 * marked as an earlier passage's.
 */
#include "PassageRecords.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

PassageRecords::PassageRecords(const QString &logFile)
    : m_file(logFile)
    , m_offset(QFileInfo(logFile).size())
{
}

void PassageRecords::begin()
{
    // Reading first puts the lines logged up to now among the earlier ones; otherwise the next
    // read would count them as the new passage's.
    read();
    for (const Record &record : qAsConst(m_records))
        m_before.insert(record.uuid);
    m_records.clear();
}

QString PassageRecords::uuidOf(const QString &card)
{
    if (card.isEmpty())
        return QString();
    read();
    for (const Record &record : qAsConst(m_records)) {
        if (record.card == card)
            return record.uuid;
    }
    return QString();
}

QList<PassageRecords::Record> PassageRecords::records()
{
    read();
    return m_records;
}

void PassageRecords::read()
{
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() < m_offset) {
        // A new log: read from its start.
        m_offset = 0;
        m_rest.clear();
    }
    if (!file.seek(m_offset))
        return;
    const QByteArray data = file.readAll();
    m_offset += data.size();
    QList<QByteArray> lines = (m_rest + data).split('\n');
    // The last piece has no newline yet, so it waits: "ab\ncd" yields "ab" and keeps "cd" for the
    // next read.
    m_rest = lines.takeLast();
    // "Open passage record kept : <uuid> (type=ISSUANCE, cardUid=<card>, created=...)"
    // "Sending CardBO transaction : <uuid> (type=ISSUANCE, cardUid=<card>, created=...)"
    static const QRegularExpression record(QStringLiteral(
        "(?:Open passage record kept|Sending CardBO transaction) : (\\S+) \\(type=(\\w+), cardUid=([^,]*),"));
    for (const QByteArray &line : qAsConst(lines)) {
        if (!line.contains(" : "))
            continue;
        const QRegularExpressionMatch m = record.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString uuid = m.captured(1);
        auto known = std::find_if(m_records.begin(), m_records.end(),
                                  [&uuid](const Record &r) { return r.uuid == uuid; });
        // A uuid logged again updates only the type; its card and its place in the list stay.
        if (known != m_records.end()) {
            known->type = m.captured(2);
            continue;
        }
        m_records.append({uuid, m.captured(3), m.captured(2), m_before.contains(uuid)});
    }
}
