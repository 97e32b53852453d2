// Starting a child, the child's half: the test binary run again, in the
// child that start.hpp forked, which sets the child's signals, limits, user
// and confinement and then runs the program. It runs natively even when the
// suite runs under valgrind, which does not follow an exec: valgrind could
// neither install the confinement nor run under the limits that the program
// must have.
//
// Both halves report a failure to the test on a socket that the program's
// exec closes; the child's half also hands the test the confinement's
// listener there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// What the child's half sets up.
struct InChild {
    std::vector<int> ignoredSignals; // SIG_IGN; every other signal at its default, none blocked
    // Soft limits, lowered as `ulimit -S` does, the hard ones left as inherited.
    // The core-file limit is 0 unless cores are allowed.
    std::vector<std::pair<int, rlim_t>> limits;
    // The core-file limit raised to its hard one, as `ulimit -c unlimited`
    // raises it, so that a death by a signal that dumps core leaves a core.
    bool coresAllowed = false;
    // Limits lowered soft and hard, as a login session sets a user's: the
    // program cannot raise them again.
    std::vector<std::pair<int, rlim_t>> hardLimits;
    std::optional<uid_t> user; // this user and the group of the same number
    bool confined = true;      // see confine.hpp
    bool searchPath = false;   // find argv[0] through the PATH of its environment
    // A child of its own that it did not start, as `sh -c 'sleep 60 & exec
    // greet'` leaves it: forked before the program runs, holding none of its
    // descriptors, unconfined, and waiting until it is killed. Its pid is
    // sent to the test on the report socket.
    bool inheritedChild = false;
};

// The first argument that makes the test binary run the child's half.
constexpr const char* startInChildOption = "--start-in-child";

// The arguments of the child's half: it reports on descriptor `report`, does
// as `inChild` says, and then runs `path` with `args` as its argv.
std::vector<std::string> inChildArguments(const std::string& self, int report,
                                          const InChild& inChild, const std::string& path,
                                          const std::vector<std::string>& args);

// The child's half's main: it runs the program, or reports why it cannot and ends.
[[noreturn]] void startInChild(int argc, char** argv);

// The steps of a start that can fail, in either half.
enum class Step : std::int32_t {
    Session,
    ControllingTerminal,
    Descriptors,
    WorkingDirectory,
    TestBinary,
    Arguments,
    Signals,
    Limits,
    User,
    Confinement,
    InheritedChild,
    Program,
};
const char* nameOf(Step step);

// What a half sends when a step fails: no padding, so every byte is set.
struct StartFailure {
    std::int32_t step;
    std::int32_t error;
};

// Sends why the start failed, with errno as the reason, and ends the process
// by SIGKILL, so that nothing runs at its end: not even valgrind's leak
// check, which would report the memory of the test that the child copied.
[[noreturn]] void reportFailure(int report, Step step);
