#pragma once

#include <QJsonValue>

// Reading rules shared by the device service proxies.
namespace DeviceJson {

// A JSON number as an int: cut toward zero and held inside the int range;
// NaN and anything that is not a number give 0.
int toInt(const QJsonValue &value);

} // namespace DeviceJson
