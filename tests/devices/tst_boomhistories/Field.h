#pragma once

// A lane's field, simulated step by step around BoomRules alone: a boom
// and its controller, the Modbus link, the lane's loop and loop B, trucks,
// remote requests and the engine's part of the open command (its retry
// timer and the send decision it asks BoomRules for). No event loop, timer
// or socket: time is a number that the run advances.

#include "BoomRules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boomsim {

// One moment of a history. The field's randomness lives in the events, so
// that a history cut short or with an event removed replays the same.
struct Event
{
    enum Kind {
        Truck,          // a truck arrives: a behaviour, b patience or crossing delay (ms), c time on loop B (ms),
                        // d: it rolls off the lane's loop just before its Exit, and back onto it d ms later;
                        // e: a long truck, on the lane's loop and loop B at once for e ms as it crosses;
                        // f: it queues nose to tail, onto the lane's loop f ms after the truck before it left
                        // it (whatever that one does next, and loop B)
        LinkDown,       // the link is cut for a ms
        LoseRequest,    // the next request is lost on its way (a: 0 read, 1 write)
        LoseReply,      // the next reply is lost after the controller acted on it (a: 0 read, 1 write)
        SlowReplies,    // replies take a ms more for b ms
        Restart,        // the controller restarts for a ms; b: 1 keeps the boom's position; c: 1 its
                        // restart words read loop B occupied; d: 1 it drops the TCP connection, and takes
                        // none until it is back
        MotorDead,      // the motor does not run for a ms
        MotorSlow,      // the motor runs at a tenth of its speed for a ms
        Halfway,        // the next motion stops half-way, for a ms
        LoopBFlicker,   // loop B reads occupied and free in turn for a ms
        LoopBStuck,     // loop B's detector reads occupied for a ms; b: 1 from the moment the boom next
                        // opens or stands half-way (a vehicle that is not there, read as the boom moves)
        RemoteOpen,     // a remote open request; a: 1 with priority
        RemoteClose,    // a remote close request
        TerminalRestart, // the program is ended and started again (the boom stays as it is)
        NoseOnLoopB,    // the truck at the boom noses onto loop B for a ms, and back: a vehicle
                        // there, not a detector's fault
        NotReady,       // the controller reports no ready bit for a ms (after a fault, or homing), the boom's
                        // position as it is, and drops the commands it is written (it answers them)
        LoopBFault,     // loop B's word reports its detector's error for a ms (0: from now on, for good)
        HandCommand,    // the controller takes command a (1 open, 2 close) from its own panel, not the link
        LaneDropout,    // the truck on the lane's loop goes off it for a ms and comes back: within the
                        // dropout bound a trailer gap or the detector dropping out, beyond it a truck gone
        BothLimits,     // a limit switch stuck for a ms: the status word reports the boom closed (bit 20)
                        // and open (bit 23) at once, wherever the boom is
        Blocked,        // the program's main thread is blocked for a ms (a long call, or a machine too loaded
                        // to run it): it sends no request and takes no answer, its timers and the lane's loop
                        // wait, and the controller, the link and the trucks go on; b: 1 it then takes the
                        // answers that came meanwhile before it reads the lane's loop
        ControllerFault // the controller reports its own fault bit a (1 error, 2 homing missing, 4
                        // temperature) for b ms: no ready bit, and it drops the commands it is written
    };
    std::int64_t at;
    Kind kind;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    int e = 0;
    int f = 0;
};

// Truck behaviours.
enum Behaviour { Crosses = 0, BacksOff = 1, Sits = 2 };

struct History
{
    std::uint64_t seed = 0;
    // Every fault and request happens before this; the field is sound after it.
    std::int64_t faultsEnd = 0;
    std::int64_t end = 0;
    // The boom's travel and start lag, the passage's time before Exit.
    int travelMsec = 2000;
    int startLagMsec = 300;
    int toExitMsec = 3000;
    bool boomOpenAtStart = false;
    // How often the Modbus client sends a read or a close again that had no
    // answer in time (0: the first time-out fails it). It takes the first
    // answer to any of them, so that a read's words may be from a moment
    // well after it was first sent, or from before a command sent after it.
    int clientRetries = 0;
    std::vector<Event> events;
};

// A seed's history; `latest` false leaves out the field behaviours drawn
// from the third random stream (the history the seed made before them).
History generate(std::uint64_t seed, bool latest = true);
std::string describe(const History &history);

// What a run found: empty `violation` when every invariant held.
struct Verdict
{
    std::string violation;
    std::int64_t at = -1;
    std::vector<std::string> trace;
    // Figures for the report.
    int passages = 0;
    int passed = 0;
    int notCrossed = 0; // ended, not passed: the truck gone before it could have crossed
    bool ok() const { return violation.empty(); }
};

Verdict run(const History &history, bool trace);

// The shortest failing history found from a failing one: cut after the
// failure, then each event left out in turn while it still fails.
History shorten(const History &history, const Verdict &verdict);

} // namespace boomsim
