/*
 * Checks one pushed container message against the container table and, when it fits, writes it
 * into the given reading, so a refused body leaves that reading as it was.
 */
#include "Container.h"

#include "LogText.h"
#include "ReadingFields.h"
#include "ZIVReading.h"

#include <QDebug>

Container::Container(ZIVCamera::Type kind, const QUrl &url, QObject *parent)
    : ZIVCamera(kind, url, parent)
{
}

bool Container::processData(const QByteArray &body, const QSharedPointer<ZIVReading> &reading)
{
    qInfo().noquote().nospace() << prefix() << "Container::processData";
    QJsonObject message;
    // The parse runs before the null test, so a bad body gets its warning even when there is no
    // reading to fill.
    if (!parseMessage(body, {ReadingFields::container()}, &message) || !reading)
        return false;

    // Members the message lacks are written as empty values, so nothing from an earlier message
    // survives in these fields.
    ReadingFields::apply(*reading, message, ReadingFields::container());
    reading->setType(type());

    const ZIVReading &r = *reading;
    qInfo().noquote().nospace() << "[ZIVCamera] "
                                << LogText::line(QStringLiteral("Container : %1, Date : %2, Confidence : %3, "
                                                                "Processingtime : %4, SizeCode : %5, IP : %6")
                                                     .arg(r.containerCode(), r.timestamp().toString(Qt::ISODate),
                                                          QString::number(r.confidence()),
                                                          QString::number(r.processingTime()), r.sizeCode(), r.ip()));
    return true;
}
