#include "events/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what it receives into a journal shared with other listeners, so the
// journal shows the order of delivery across listeners.
class Recorder : public Listener {
public:
    Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

    void Handle(Event event) override { journal_.push_back(name_ + ":" + event.Raw + ":" + event.File); }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

// Changes every field it can of the event it was handed.
class Scribbler : public Listener {
public:
    void Handle(Event event) override {
        event.Command = "scribbled";
        event.Raw = "scribbled";
        event.File = "/scribbled";
        event.Metadata["k"] = "v";
        ++calls;
    }
    int calls = 0;
};

Event sampleEvent(std::string raw, std::string file) {
    return Event{.Type = EventCommandExecuted,
                 .Timestamp = {},
                 .Command = "insert",
                 .Raw = std::move(raw),
                 .File = std::move(file),
                 .Metadata = {}};
}

TEST(Bus, PublishingWithoutListenersDoesNothing) {
    Bus bus;
    bus.Publish(sampleEvent("save", "/tmp/a.txt"));
}

TEST(Bus, DeliversToEachSubscriptionInOrder) {
    std::vector<std::string> journal;
    Recorder a("A", journal);
    Recorder b("B", journal);
    Bus bus;
    bus.Subscribe(a);
    bus.Subscribe(b);
    bus.Subscribe(a);  // a second subscription is a second delivery

    bus.Publish(sampleEvent("first", "/f"));
    bus.Publish(sampleEvent("second", ""));  // an empty File is delivered like any other

    std::vector<std::string> want = {"A:first:/f", "B:first:/f", "A:first:/f",
                                     "A:second:", "B:second:", "A:second:"};
    EXPECT_EQ(journal, want);
}

TEST(Bus, EachListenerGetsItsOwnCopy) {
    std::vector<std::string> journal;
    Scribbler scribbler;
    Recorder after("R", journal);
    Bus bus;
    bus.Subscribe(scribbler);
    bus.Subscribe(after);
    bus.Subscribe(scribbler);

    const Event event = sampleEvent("insert 1:1 \"x\"", "/w/a.txt");
    bus.Publish(event);

    EXPECT_EQ(scribbler.calls, 2);
    EXPECT_EQ(journal, std::vector<std::string>{"R:insert 1:1 \"x\":/w/a.txt"});
    EXPECT_EQ(event.Command, "insert");
    EXPECT_EQ(event.Raw, "insert 1:1 \"x\"");
    EXPECT_EQ(event.File, "/w/a.txt");
    EXPECT_TRUE(event.Metadata.empty());
}

}  // namespace
