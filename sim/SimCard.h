#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// One physical contactless card of the simulated card machine: its uid and
// technology, and the card document stored on it (a blank card has none).
// Written usage records are appended to the card's own log.
class SimCard
{
public:
    SimCard() = default;
    SimCard(const QString &uid, int type);

    // A card as a driver brings it: {"uid", "type", "template", "data"}.
    static SimCard fromDocument(const QJsonObject &doc);

    QString uid() const { return m_uid; }
    int type() const { return m_type; }
    QString templateName() const { return m_template; }
    bool isFormatted() const { return !m_template.isEmpty(); }
    QJsonObject data() const { return m_data; }

    // The document as the reader reports it, with at most the last
    // usageLogs records of the log (all of them when usageLogs < 0).
    QJsonObject document(int usageLogs = -1) const;

    // Lays out an empty structure of the template.
    void create(const QString &templateName);
    // Stores "info" and "usageCounter" and appends "usageLog" to the log.
    void write(const QJsonObject &data);

private:
    QString m_uid;
    int m_type = 0;
    QString m_template;
    QJsonObject m_data;
};
