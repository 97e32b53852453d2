// Holding a child to what the manual promises: that greet changes nothing but
// its output. It creates, removes, renames, truncates and writes no file but
// through its streams, opens no socket, starts no process, and stays in the
// process group and the session it was started in. And that it waits for
// the name as long as that takes: it arms no timer, sleeps in no thread,
// and gives no wait a deadline, any of which would end the wait only long
// after every test has ended.
//
// A confined child's calls that could break that stop in the kernel until
// the test, the child's supervisor, has looked at them (seccomp's user
// notification). It lets a call through when it keeps the promise, such as
// opening /dev/null to write or starting a thread, and refuses the rest with
// EPERM, noting what the child tried. The rules, a table to hold against the
// manual's sentence, are in confine.cpp.
//
// It cannot see what a child does through descriptors it holds already: its
// streams (which the tests read back), or their ftruncate and fchmod.
#pragma once

#include "harness/fd.hpp"

#include <linux/filter.h>
#include <string>
#include <vector>

// The filter, built before the child lowers its limits, which could leave
// no room to build it.
std::vector<sock_filter> confinementFilter();
// In the child, just before it runs the program: installs the filter and
// returns the listener that the supervisor serves, or an invalid UniqueFd
// with errno set.
UniqueFd confineThisProcess(const std::vector<sock_filter>& filter);

// The test's end of one child's confinement.
class Supervisor {
  public:
    Supervisor() = default;
    explicit Supervisor(UniqueFd listener) : listener_(std::move(listener)) {}

    // To poll for calls that wait; -1 for a child that is not confined.
    int fd() const { return listener_.get(); }
    // Answers every call that waits; returns whether there was one.
    bool serve();
    // What the child tried and was refused, one sentence each.
    const std::vector<std::string>& refused() const { return refused_; }

  private:
    UniqueFd listener_;
    std::vector<std::string> refused_;
};
