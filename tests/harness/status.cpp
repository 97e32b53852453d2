/*
 * Splits the packed status that waitpid gives into an exit code or a signal, and words the result
 * for test failures.
 */
#include "harness/status.hpp"

#include <cstring>
#include <sys/wait.h>

Status exitedWith(int code)
{
    return {code, 0};
}

Status killedBy(int signal)
{
    return {-1, signal};
}

Status statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return exitedWith(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return killedBy(WTERMSIG(waitStatus));
    // A stopped or continued child gets here: code -1 with signal 0, which no real end gives,
    // prints as "not ended".
    return {};
}

bool operator==(const Status& a, const Status& b)
{
    return a.exitCode == b.exitCode && a.signal == b.signal;
}

void PrintTo(const Status& status, std::ostream* os)
{
    if (status.signal != 0)
        *os << "killed by " << signalName(status.signal);
    else if (status.exitCode >= 0)
        *os << "exited with " << status.exitCode;
    else
        *os << "not ended";
}

std::string signalName(int signal)
{
    // The abbreviation lacks its prefix, "PIPE" for SIGPIPE, and is null for an unknown number.
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}
