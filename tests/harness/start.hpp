// Starting a child, the test's half: it forks, sets up the child's session,
// terminal, working directory and descriptors, and has the child's half
// (start_in_child.hpp) do the rest; it returns once the program runs, or says
// why it could not start. What the child then does is for run_on_streams.hpp
// and run_on_a_terminal.hpp to see; reap.hpp collects it.
//
// A child starts in a session and a process group of its own, with no
// controlling terminal but the one it is given, so that whatever it starts
// is killed with it. It gets the descriptors it is given as 0 to 2, and as
// 3 if one is lent for that, and no others.
#pragma once

#include "harness/confine.hpp"
#include "harness/fd.hpp"
#include "harness/start_in_child.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct ChildSetup {
    std::array<int, 3> fds{-1, -1, -1}; // fds[i] becomes descriptor i; -1 leaves it closed
    int descriptor3 = -1;               // becomes descriptor 3, if given
    int controllingTerminal = -1;
    int directory = -1; // its working directory
    InChild inChild;
};

// A child that the program inherited (InChild::inheritedChild). It is the
// program's until the program ends, and then comes to the test, which reaps
// it: it is never taken for a process the program left behind.
class InheritedChild {
  public:
    InheritedChild() = default;
    explicit InheritedChild(pid_t pid);
    InheritedChild(InheritedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_))
    {
    }
    InheritedChild& operator=(InheritedChild&& other) noexcept;
    ~InheritedChild() { reap(); }

    explicit operator bool() const { return pid_ > 0; }
    // Ends it by SIGTERM, as its own end would come, and returns once it
    // has ended: a zombie, left for the program to reap.
    void end() const;
    // Once the program has ended: kills it if it still runs, and reaps it.
    void reap();

  private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

struct Child {
    pid_t pid = -1;
    UniqueFd pidfd; // readable once it has ended; none under valgrind, which lacks pidfd_open
    Supervisor supervisor;
    InheritedChild inherited;
};

// What to run, as execve takes it.
struct Command {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// Starts the command as `setup` says, and returns once it runs. Throws,
// with the path and the reason, when it cannot, or when the test has said
// that it runs nothing.
Child startProgram(const Command& command, const ChildSetup& setup);

// Says, in the test's report, that the running test starts no program, as
// one that only reads a document: it passes against any program, which CI
// allows when it runs the suite on one that is not greet.
void runsNothing();

// The test's environment with each of `settings` ("NAME=value") in place of
// the variable of that name.
std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& settings);
// "PATH=" and `dir` alone: a program found through it by its bare name is
// the one in `dir`, or none, whatever else the test's own PATH holds.
std::string pathOf(const std::filesystem::path& dir);
// "PATH=" with `dir` first and then the system's standard one, as confstr
// gives it: for a shell that is to find a program in `dir` by its bare
// name, and the standard utilities too, whatever the test's own PATH.
std::string pathLeadingWith(const std::filesystem::path& dir);

// Whether the test runs under valgrind, as ctest -T memcheck runs it.
bool underValgrind();
