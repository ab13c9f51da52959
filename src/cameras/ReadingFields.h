#pragma once

#include <QJsonObject>
#include <QString>

class ZIVReading;

// The members of a pushed camera message and the reading fields they fill.
// Each message kind is a table of members; a table is applied in its order,
// and a member that is missing (or null) writes the field's empty value.
class ReadingFields
{
public:
    enum class Kind { Text, Number, Integer, Bytes, DateTime, Time };

    struct Member
    {
        const char *key;
        Kind kind;
        void (*apply)(ZIVReading &reading, const QJsonValue &value);
    };

    struct Table
    {
        const Member *members;
        int count;
    };

    // Plate message fields but "confidence" and "timestamp".
    static Table plate();
    // Hazard-plate fields: "plate", "image", "plateImage".
    static Table hazard();
    // "confidence" and "timestamp", which close both plate message forms.
    static Table stamp();
    static Table container();

    // The first member of the table present with a type that does not fit
    // its field; "" when every present member fits.
    static QString wrongType(const QJsonObject &message, const Table &table);
    static void apply(ZIVReading &reading, const QJsonObject &message, const Table &table);
};
