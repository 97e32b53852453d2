// Collecting children once they end: the test's own, which it started and
// reaps; those it inherited from its caller, which it never touches; and the
// strays that a child left behind, which come to the test as their
// subreaper once the child has ended, and which it kills.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What the test needs of its own process, whatever it inherited: its
// descriptors 0 to 2 taken, SIGCHLD at its default, and itself the subreaper
// of what its children start. Called before each child starts.
void prepareTheTest();

// Notes `pid` as the test's own child, until it is reaped.
void track(pid_t pid);
// Waits for the child to end and reaps it, storing its wait status if asked.
void reap(pid_t pid, int* waitStatus = nullptr);
// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid);
// Kills the child's process group and the child, and reaps it and its strays.
void killGroup(pid_t pid);
// Kills and reaps the strays that children left behind, saying what each was.
std::vector<std::string> endStrays();

// The contents of /proc/PID/NAME, or "" when it cannot be read.
std::string procFile(pid_t pid, const std::string& name);
