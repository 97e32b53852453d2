// How a process ended, as its wait status tells, printed as a person would
// say it: "exited with 1", "killed by SIGPIPE".
#pragma once

#include <ostream>
#include <string>

struct Status {
    int exitCode = -1; // -1 when a signal ended it
    int signal = 0;    // 0 when it exited
};

Status exitedWith(int code);
Status killedBy(int signal);
Status statusOf(int waitStatus); // as waitpid gives it
bool operator==(const Status& a, const Status& b);
void PrintTo(const Status& status, std::ostream* os);

// "SIGPIPE", or "signal 99" for one with no name.
std::string signalName(int signal);
