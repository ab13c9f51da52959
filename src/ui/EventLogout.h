#pragma once

#include "Event.h"

// The event of a maintenance logout; only its kind sets it apart.
class EventLogout : public Event
{
    Q_OBJECT

public:
    using Event::Event;
};
