/*
 * Fills a reading from one pushed plate message, picking the field table by "country": "ADR"
 * selects the hazard fields, other values the plate fields. The two forms can meet in one reading,
 * because the hazard table writes the ADR fields and leaves the plate fields alone.
 */
#include "Plate.h"

#include "LogText.h"
#include "ReadingFields.h"
#include "ZIVReading.h"

#include <QDebug>

Plate::Plate(ZIVCamera::Type kind, const QUrl &url, QObject *parent)
    : ZIVCamera(kind, url, parent)
{
}

bool Plate::processData(const QByteArray &body, const QSharedPointer<ZIVReading> &reading)
{
    qInfo().noquote().nospace() << prefix() << "Plate::processData";
    QJsonObject message;
    // The hazard table needs no check of its own: its three keys also stand in the plate table
    // with the same kinds.
    if (!parseMessage(body, {ReadingFields::plate(), ReadingFields::stamp()}, &message) || !reading)
        return false;

    reading->setType(type());
    if (message.value(QStringLiteral("country")).toString() == QLatin1String("ADR")) {
        ReadingFields::apply(*reading, message, ReadingFields::hazard());
        // In signaled mode the hazard message joins a plate message in one reading, so it must not
        // overwrite that message's confidence and timestamp. In other modes it stands alone and
        // needs both, the confidence to be ranked and the timestamp to be checked for freshness.
        if (mode() == QLatin1String("signaled")) {
            qInfo().noquote().nospace() << "[ZIVCamera] ADR Code : " << LogText::line(reading->adrCode());
            return true;
        }
    } else {
        ReadingFields::apply(*reading, message, ReadingFields::plate());
    }
    ReadingFields::apply(*reading, message, ReadingFields::stamp());

    const ZIVReading &r = *reading;
    qInfo().noquote().nospace() << "[ZIVCamera] "
                                << LogText::line(QStringLiteral("Plate : %1, ADR Code : %2, Country : %3, Country Code : %4, "
                                                                "Confidence : %5, Direction : %6, Directionstr : %7, "
                                                                "Id : %8, Imageid : %9")
                                                     .arg(r.plate(), r.adrCode(), r.country(), r.countryCode(),
                                                          QString::number(r.confidence()),
                                                          QString::number(r.direction()), r.directionStr(), r.id(),
                                                          r.imageId())
                                                 + QStringLiteral(", IP : ") + r.ip());
    return true;
}
