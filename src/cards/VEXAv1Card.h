#pragma once

#include "Card.h"

#include <QDateTime>
#include <QList>

// The card document of template "VEXAv1": customs id, status, usage counter and
// usage log. Records read from a card and records added to this object are kept
// in two lists; only the added ones are written, the card keeps the rest.
class VEXAv1Card : public Card
{
public:
    struct _Usage
    {
        QString type;
        QString deviceId;
        QString locationId;
        QDateTime timestamp;
        int usageCounter = 0;

        QJsonObject toJson() const;
        _Usage &fromJson(const QJsonObject &obj);
    };

    static const QString Name;
    // Timestamps of usage records: local time, no fraction, no zone.
    static const QString TimestampFormat;

    VEXAv1Card();
    ~VEXAv1Card() override;

    QJsonObject data() const override;
    void setData(const QJsonObject &data) override;

    QString status() const { return m_status; }
    void setStatus(const QString &status) { m_status = status; }
    int customsId() const { return m_customsId; }
    void setCustomsId(int id) { m_customsId = id; }
    int usageCounter() const { return m_usageCounter; }
    void incrUsageCounter(int n);

    // The records read from the card.
    const QList<_Usage> &usageLogs() const { return m_usageRead; }
    // The last record read from the card, or null.
    const _Usage *lastUsage() const;

    void addUsageLog(const _Usage &usage);
    // A record stamped now with the current usage counter.
    void addUsageLog(const QString &type, const QString &deviceId, const QString &locationId);

    static QSharedPointer<VEXAv1Card> fromJson(const QJsonObject &doc);

private:
    QString m_status = QStringLiteral("available");
    int m_customsId = 0;
    int m_usageCounter = 0;
    QList<_Usage> m_usageRead;
    QList<_Usage> m_usageNew;
};
