#pragma once

#include <QString>

namespace Backend {

class ESB;

// What the weighing-server client reads of the lane it serves: the service
// bus client and the licence-plate cameras. The terminal provides it.
class LocalServerLane
{
public:
    virtual ~LocalServerLane() = default;

    // The service bus client, which lives as long as the lane.
    virtual ESB *esb() const = 0;

    // Whether the lane has a camera of that name ("alpr1"...); when it has,
    // zoradId receives the camera's id, empty while its configuration holds none.
    virtual bool findCamera(const QString &name, QString *zoradId) const = 0;
};

} // namespace Backend
