#include "events/bus.h"

#include <mutex>

void Bus::Subscribe(Listener& listener) {
    std::unique_lock lock(mu_);
    listeners_.push_back(&listener);
}

// The reader lock is held across the listeners' Handle calls, so a listener
// must never subscribe to this bus from inside Handle.
void Bus::Publish(const Event& event) {
    std::shared_lock lock(mu_);
    for (Listener* listener : listeners_)
        listener->Handle(event);  // by value: each listener gets its own copy
}
