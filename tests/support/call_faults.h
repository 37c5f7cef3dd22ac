// The editor's system calls failed on demand inside the test's own process,
// through the one layer every call on a file goes through
// (store/system_calls.h): a call of a kind, on a path, from its nth time on;
// or the nth call of all, whatever it is; or a step at which the test acts.
//
//   CallFaults faults;
//   faults.Fail(sys::Call::Sync, EIO, dir / "a.txt");   // every sync of a.txt fails
//   faults.FailStep(7, EIO);                            // the 7th call fails
//
// For a walk over every call an operation makes, FailEachStep.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/system_calls.h"

class CallFaults final : public sys::Interceptor {
public:
    CallFaults() : previous_(sys::Intercept(this)) {}
    ~CallFaults() override { sys::Intercept(previous_); }
    CallFaults(const CallFaults&) = delete;
    CallFaults& operator=(const CallFaults&) = delete;

    // Calls of that kind whose path starts with prefix (any path when empty)
    // fail with errnum: from the nth of them on, or only the nth when once.
    void Fail(sys::Call call, int errnum, std::string prefix = {}, int nth = 1, bool once = false) {
        rules_.push_back({call, errnum, std::move(prefix), nth, once, 0});
    }
    // The step-th call from now, whatever it is, fails with errnum.
    void FailStep(long step, int errnum) {
        failStep_ = step;
        failErrno_ = errnum;
    }
    // Runs act just before the step-th call from now is made.
    void At(long step, std::function<void()> act) {
        actStep_ = step;
        act_ = std::move(act);
    }

    struct Seen {
        sys::Call call;
        std::string path;
    };
    // Every call made since, and the one failed by FailStep (if it came).
    const std::vector<Seen>& Calls() const { return seen_; }
    const Seen* FailedStep() const { return failedStep_ ? &failed_ : nullptr; }

    int Before(sys::Call call, std::string_view path) override {
        seen_.push_back({call, std::string(path)});
        const long step = static_cast<long>(seen_.size());
        if (step == actStep_ && act_) {
            auto act = std::move(act_);
            act_ = nullptr;
            act();
        }
        if (step == failStep_) {
            failedStep_ = true;
            failed_ = seen_.back();
            return failErrno_;
        }
        for (auto& rule : rules_) {
            if (rule.call != call || !path.starts_with(rule.prefix))
                continue;
            ++rule.count;
            if (rule.count == rule.nth || (!rule.once && rule.count > rule.nth))
                return rule.errnum;
        }
        return 0;
    }

private:
    struct Rule {
        sys::Call call;
        int errnum;
        std::string prefix;
        int nth;
        bool once;
        int count;
    };

    sys::Interceptor* previous_;
    std::vector<Rule> rules_;
    std::vector<Seen> seen_;
    long failStep_ = 0;
    int failErrno_ = 0;
    long actStep_ = 0;
    std::function<void()> act_;
    bool failedStep_ = false;
    Seen failed_{};
};

// Runs setUp, then op, once for every call op makes, each time failing that
// one call (with errnum) and no other, and then check with what op returned
// and the call that failed: the walk SQLite's test file system makes. setUp
// and check run with no call failed; the walk ends at the first run in
// which op makes fewer calls. Returns how many calls op makes.
template <class Op, class Check>
long FailEachStep(const std::function<void()>& setUp, const Op& op, const Check& check, int errnum = EIO) {
    for (long step = 1;; ++step) {
        setUp();
        std::optional<CallFaults::Seen> failed;
        auto result = [&] {
            CallFaults faults;
            faults.FailStep(step, errnum);
            auto returned = op();
            if (const auto* at = faults.FailedStep())
                failed = *at;
            return returned;
        }();
        if (!failed)
            return step - 1;
        check(result, *failed);
    }
}
