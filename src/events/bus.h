// A synchronous publish/subscribe channel for command events.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"

using EventType = std::string;
inline const EventType EventCommandExecuted = "command_executed";

struct Event {
    EventType Type;
    TimePoint Timestamp;
    std::string Command;  // the command name, lower-cased
    std::string Raw;      // the trimmed command line as typed
    std::string File;     // the absolute path acted on, or empty
    std::map<std::string, std::string> Metadata;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual void Handle(Event event) = 0;
};

class Bus {
public:
    // Adds listener at the end of the delivery order. The bus does not own it.
    void Subscribe(Listener& listener);
    // Hands each listener its own copy of event, in subscription order, before returning.
    void Publish(const Event& event);

private:
    std::shared_mutex mu_;
    std::vector<Listener*> listeners_;
};
