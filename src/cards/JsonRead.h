#pragma once

#include <QJsonValue>

// Reading rules shared by the card document and the service proxies.
namespace JsonRead {

// A JSON number with an integral value that fits an int; anything else
// (a fraction, a text, a boolean, null, a number out of range) gives def.
int toInt(const QJsonValue &value, int def = 0);

} // namespace JsonRead
