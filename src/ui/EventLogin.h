#pragma once

#include "Event.h"

// The event of a maintenance login; only its kind sets it apart.
class EventLogin : public Event
{
    Q_OBJECT

public:
    using Event::Event;
};
