#include "events/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what it receives into a journal shared with other listeners, so the
// journal shows the order of delivery across listeners and every field that
// arrived. (Each listener gets its own copy of the event: Handle takes it by
// value from a const reference, so no listener can change what the next one
// or the publisher sees.)
class Recorder : public Listener {
public:
    Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

    void Handle(Event event) override {
        std::string entry = name_ + ":" + event.Command + ":" + event.Raw + ":" + event.File;
        for (const auto& [key, value] : event.Metadata)
            entry += ":" + key + "=" + value;
        journal_.push_back(entry);
    }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

Event sampleEvent(std::string raw, std::string file) {
    return Event{.Type = EventCommandExecuted,
                 .Timestamp = {},
                 .Command = "insert",
                 .Raw = std::move(raw),
                 .File = std::move(file),
                 .Metadata = {{"k", "v"}}};
}

// An event published before a listener subscribes never reaches it: nothing
// is kept for later. Each event reaches every subscription whole, in the
// order of subscription, before Publish returns.
TEST(Bus, DeliversToEachSubscriptionInOrder) {
    std::vector<std::string> journal;
    Recorder a("A", journal);
    Recorder b("B", journal);
    Bus bus;
    bus.Publish(sampleEvent("unheard", "/u"));
    bus.Subscribe(a);
    bus.Subscribe(b);
    bus.Subscribe(a);  // a second subscription is a second delivery

    bus.Publish(sampleEvent("first", "/f"));
    EXPECT_EQ(journal.size(), 3u);
    bus.Publish(sampleEvent("second", ""));  // an empty File is delivered like any other

    std::vector<std::string> want = {"A:insert:first:/f:k=v", "B:insert:first:/f:k=v", "A:insert:first:/f:k=v",
                                     "A:insert:second::k=v",  "B:insert:second::k=v",  "A:insert:second::k=v"};
    EXPECT_EQ(journal, want);
}

}  // namespace
