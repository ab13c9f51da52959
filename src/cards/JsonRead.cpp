/*
 * Converts JSON numbers to int strictly, giving the default instead of rounding or clamping.
 */
#include "JsonRead.h"

#include <cmath>
#include <limits>

int JsonRead::toInt(const QJsonValue &value, int def)
{
    if (!value.isDouble())
        return def;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d)
        return def;
    // Casting a double outside the int range is undefined, so the range is tested first.
    if (d < double(std::numeric_limits<int>::min()) || d > double(std::numeric_limits<int>::max()))
        return def;
    return int(d);
}
