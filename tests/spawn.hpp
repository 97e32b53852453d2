// Starting a program directly, as a child of the test: its descriptors, its
// session and terminal and its working directory here, the rest through the
// launcher (launch.hpp); and, when it cannot start, why.
//
// A child starts in a session and a process group of its own, with no
// controlling terminal but the one it is given, so that whatever it starts
// is killed with it. It gets the descriptors it is given as 0 to 2, and as
// 3 if one is lent for that, and no others.
#pragma once

#include "confinement.hpp"
#include "fd.hpp"
#include "launch.hpp"
#include "watch.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildSetup {
    std::array<int, 3> fds{-1, -1, -1}; // fds[i] becomes descriptor i; -1 leaves it closed
    int descriptor3 = -1;               // becomes descriptor 3, if given
    int controllingTerminal = -1;
    int directory = -1; // its working directory
    Launch launch;
};

struct Child {
    pid_t pid = -1;
    UniqueFd pidfd; // readable once it has ended; none under valgrind, which lacks pidfd_open
    Supervisor supervisor;
    Clock::time_point started = Clock::now();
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
Child spawn(const Command& command, const ChildSetup& setup);

// Says, in the test's report, that the running test starts no program, as
// one that only reads a document: it passes against any program, which CI
// allows when it runs the suite on one that is not greet.
void runsNothing();

// The test's environment with each of `settings` ("NAME=value") in place of
// the variable of that name.
std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& settings);
// "PATH=" with `dir` first and then the test's own PATH: for a program to be
// found by its bare name.
std::string pathLeadingWith(const std::filesystem::path& dir);

// Whether the test runs under valgrind, as ctest -T memcheck runs it.
bool underValgrind();
