// Telling a child that works or waits from one that has hung.
//
// A sound child, or a process it started, is awake (running, or runnable
// and waiting for a processor, or waiting on the disk) whenever the test has
// nothing for it, however loaded the machine. And the processor time it
// spends in its own code, its user time, is small whatever the load or the
// memory pressure: the time the kernel spends on its behalf, such as
// reclaiming memory when memory is short, is system time, and grows with
// both. So a child has hung when it sleeps, with all it started, for 2 s
// while the test has nothing more to give it or take from it; when it and
// all it started have used their budget of user time, if it has one; or, as
// a backstop, when the test has run for GREET_TEST_TIME_LIMIT seconds. A
// period in which the test itself did not get to run is not counted as the
// child's sleep.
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
// running, waiting for a processor or waiting on the disk. A process that
// has ended but is not yet reaped counts as awake: it is on its way out; a
// process below it that has ended waits only for it, and does not.
bool awake(pid_t pid);
// How many times `pid`, its threads and the processes it started have been
// switched out: unchanged over a while only when none of them has run.
std::uint64_t switches(pid_t pid);
// Whether a signal sent to `pid` has yet to be taken.
bool signalPending(pid_t pid);
// The user time that `pid` and the processes it started have used, in seconds.
double userSeconds(pid_t pid);

// The user time a program reading `inputBytes` may use: many times what a
// sound one needs to read a long word, even under a sanitizer.
std::chrono::seconds userTimeFor(std::size_t inputBytes);

class Watch {
  public:
    // With no budget of user time, as while a child is being started: what
    // runs then is the harness's own code, which does not loop.
    Watch(pid_t pid, std::optional<std::chrono::seconds> userTimeLimit);
    // The test gave the child something or took something from it.
    void activity() { active_ = Clock::now(); }
    // Why the child has hung, or nothing.
    std::optional<std::string> hung();

  private:
    pid_t pid_;
    std::optional<std::chrono::seconds> userTimeLimit_;
    std::chrono::system_clock::time_point deadline_;
    Clock::time_point active_ = Clock::now();
    Clock::time_point checked_ = active_;
};
