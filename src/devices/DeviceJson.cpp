/*
 * Converts JSON numbers to int, clamping before the cast because casting an out-of-range double is
 * undefined.
 */
#include "DeviceJson.h"

#include <QtGlobal>

#include <climits>
#include <cmath>

int DeviceJson::toInt(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::isnan(number))
        return 0;
    return int(qBound(double(INT_MIN), number, double(INT_MAX)));
}
