/*
 * Maps the members of a camera's JSON message to setters of a reading through constant tables. A
 * caller first runs wrongType over the tables of its message and then apply, which converts
 * without checking. Supporting another member takes one more table row, since both functions walk
 * the same rows.
 */
#include "ReadingFields.h"

#include "ZIVReading.h"

#include <QDateTime>
#include <QTime>

namespace {

using Kind = ReadingFields::Kind;
using Member = ReadingFields::Member;

QString text(const QJsonValue &v) { return v.toString(); }
// Keeps the text as it was sent, in UTF-8; no image decoding happens here.
QByteArray bytes(const QJsonValue &v) { return v.toString().toUtf8(); }
// Gives 0 for a number with a fraction: 2.5 passes the type check but is stored as 0.
int integer(const QJsonValue &v) { return v.toInt(); }
double number(const QJsonValue &v) { return v.toDouble(); }
// Text that is not an ISO date gives an invalid time, which the freshness test treats as a reading
// without a stamp.
QDateTime dateTime(const QJsonValue &v) { return QDateTime::fromString(v.toString(), Qt::ISODate); }
QTime timeOfDay(const QJsonValue &v) { return QTime::fromString(v.toString(), Qt::ISODate); }

// The lambda captures nothing, so it converts to the plain function pointer that Member holds.
#define FIELD(key, kind, setter, convert) \
    { key, kind, [](ZIVReading &r, const QJsonValue &v) { r.setter(convert(v)); } }

const Member PlateMembers[] = {
    FIELD("processingtime", Kind::Number, setProcessingTime, number),
    FIELD("direction", Kind::Integer, setDirection, integer),
    FIELD("signaled", Kind::Integer, setSignalEd, integer),
    FIELD("tag", Kind::Integer, setTag, integer),
    FIELD("speed", Kind::Integer, setVehicleSpeed, integer),
    FIELD("category", Kind::Text, setCategory, text),
    FIELD("country", Kind::Text, setCountry, text),
    FIELD("countrycode", Kind::Text, setCountryCode, text),
    FIELD("directionstr", Kind::Text, setDirectionStr, text),
    FIELD("id", Kind::Text, setId, text),
    FIELD("imageid", Kind::Text, setImageId, text),
    FIELD("ip", Kind::Text, setIp, text),
    FIELD("plate", Kind::Text, setPlate, text),
    FIELD("state", Kind::Text, setState, text),
    FIELD("class", Kind::Text, setVehicleClass, text),
    FIELD("color", Kind::Text, setVehicleColor, text),
    FIELD("make", Kind::Text, setVehicleMake, text),
    FIELD("model", Kind::Text, setVehicleModel, text),
    FIELD("image", Kind::Bytes, setImage, bytes),
    FIELD("plateImage", Kind::Bytes, setPlateImage, bytes),
    FIELD("localtime", Kind::Time, setLocalTime, timeOfDay),
};

// The same keys as in the plate table, sent to the ADR setters instead. This lets a hazard message
// add to a reading without touching its plate.
const Member HazardMembers[] = {
    FIELD("plate", Kind::Text, setADRCode, text),
    FIELD("image", Kind::Bytes, setADRImage, bytes),
    FIELD("plateImage", Kind::Bytes, setADRPlateImage, bytes),
};

// Kept apart from the plate fields so that a signaled hazard message can leave these two out.
const Member StampMembers[] = {
    FIELD("confidence", Kind::Number, setConfidence, number),
    FIELD("timestamp", Kind::DateTime, setTimestamp, dateTime),
};

const Member ContainerMembers[] = {
    FIELD("containercode", Kind::Text, setContainerCode, text),
    FIELD("timestamp", Kind::DateTime, setTimestamp, dateTime),
    FIELD("confidence", Kind::Number, setConfidence, number),
    FIELD("processingtime", Kind::Number, setProcessingTime, number),
    FIELD("confidencecode", Kind::Integer, setConfidenceCode, integer),
    FIELD("controldigit", Kind::Integer, setControlDigit, integer),
    FIELD("numdigits", Kind::Integer, setNumDigits, integer),
    FIELD("ip", Kind::Text, setIp, text),
    FIELD("ownercity", Kind::Text, setOwnerCity, text),
    FIELD("ownercode", Kind::Text, setOwnerCode, text),
    FIELD("ownercompany", Kind::Text, setOwnerCompany, text),
    FIELD("serialcode", Kind::Text, setSerialCode, text),
    FIELD("sizecode", Kind::Text, setSizeCode, text),
    FIELD("sizetypecode", Kind::Text, setSizeTypeCode, text),
    FIELD("image", Kind::Bytes, setImage, bytes),
    FIELD("patch", Kind::Bytes, setPatch, bytes),
};

#undef FIELD

// N is deduced from the array, so the count follows when rows are added or removed.
template<int N>
ReadingFields::Table table(const Member (&members)[N])
{
    return ReadingFields::Table{members, N};
}

bool fits(Kind kind, const QJsonValue &value)
{
    // An absent or null member is no error; apply then writes the field's empty value.
    if (value.isUndefined() || value.isNull())
        return true;
    switch (kind) {
    case Kind::Number:
    case Kind::Integer:
        // A fraction passes for Integer too, as JSON has one number type.
        return value.isDouble();
    default:
        // Text, bytes, dates and times all travel as JSON strings; whether a date can be read is
        // not tested here.
        return value.isString();
    }
}

} // namespace

ReadingFields::Table ReadingFields::plate() { return table(PlateMembers); }
ReadingFields::Table ReadingFields::hazard() { return table(HazardMembers); }
ReadingFields::Table ReadingFields::stamp() { return table(StampMembers); }
ReadingFields::Table ReadingFields::container() { return table(ContainerMembers); }

// Stops at the first misfit in table order, which need not be the order of the message.
QString ReadingFields::wrongType(const QJsonObject &message, const Table &table)
{
    for (int i = 0; i < table.count; ++i) {
        const Member &member = table.members[i];
        if (!fits(member.kind, message.value(QLatin1String(member.key))))
            return QString::fromLatin1(member.key);
    }
    return QString();
}

// Expects a message that wrongType has passed. A member of another type would silently become an
// empty value or zero here.
void ReadingFields::apply(ZIVReading &reading, const QJsonObject &message, const Table &table)
{
    for (int i = 0; i < table.count; ++i) {
        const Member &member = table.members[i];
        member.apply(reading, message.value(QLatin1String(member.key)));
    }
}
