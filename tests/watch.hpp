// Telling a child that works or waits from one that has hung.
//
// On a loaded machine a sound child, or a process it started, is runnable,
// not asleep, whenever the test has nothing for it, and its CPU time does not
// grow with the load. So a child has hung when it sleeps, with all it
// started, for 2 s while the test has nothing more to give it or take from
// it; when it has used a second of CPU time, and a second more a MiB of its
// input; or, as a backstop, when the test has run for GREET_TEST_TIME_LIMIT
// seconds. A period in which the test itself did not get to run is not
// counted as the child's sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

using Clock = std::chrono::steady_clock;

// How often a waiting test looks at the child.
constexpr std::chrono::milliseconds sampling{100};

// Whether `pid` or any process it started, such as a shell's job, is awake:
// running or waiting for a processor. A process that has ended but is not
// yet reaped counts as awake: it is on its way out.
bool awake(pid_t pid);
// How many times `pid`, its threads and the processes it started have been
// switched out: unchanged over a while only when none of them has run.
std::uint64_t switches(pid_t pid);
// Whether a signal sent to `pid` has yet to be taken.
bool signalPending(pid_t pid);
// The CPU time that `pid` has used, in seconds.
double cpuSeconds(pid_t pid);

// How much CPU time a child reading `inputBytes` may use.
std::chrono::seconds cpuLimitFor(std::size_t inputBytes);

class Watch {
  public:
    Watch(pid_t pid, std::chrono::seconds cpuLimit);
    // The test gave the child something or took something from it.
    void activity() { active_ = Clock::now(); }
    // Why the child has hung, or nothing.
    std::optional<std::string> hung();

  private:
    pid_t pid_;
    std::chrono::seconds cpuLimit_;
    std::chrono::system_clock::time_point deadline_;
    Clock::time_point active_ = Clock::now();
    Clock::time_point checked_ = active_;
};
