#include "harness/reap.hpp"

#include "harness/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The children the test started and has not yet reaped.
std::vector<pid_t>& running()
{
    static std::vector<pid_t> pids;
    return pids;
}

// The children the test had before it started any: its caller's, such as a
// job the caller left running in the background. They are never strays.
std::vector<pid_t>& inherited()
{
    static std::vector<pid_t> pids;
    return pids;
}

bool isIn(const std::vector<pid_t>& pids, pid_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::vector<pid_t> childrenOfTheTest()
{
    // The test has one thread, so its children are those of that thread.
    const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    const UniqueFd list = openFile(path.c_str(), O_RDONLY);
    std::vector<pid_t> pids;
    std::istringstream words(readAvailable(list.get()));
    for (pid_t pid = 0; words >> pid;)
        pids.push_back(pid);
    return pids;
}

} // namespace

void prepareTheTest()
{
    // If the test runs with a standard descriptor closed (CI may give it no
    // standard input), a new pipe could take that number and reach the child
    // as the wrong stream; keep 0 to 2 taken.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            throwSystemError("open /dev/null");
    // An ignored SIGCHLD would have the kernel reap its children before it
    // could wait for them.
    if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        throwSystemError("signal SIGCHLD");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throwSystemError("prctl PR_SET_CHILD_SUBREAPER");
    static const bool recorded = [] {
        inherited() = childrenOfTheTest();
        return true;
    }();
    (void)recorded;
}

void track(pid_t pid)
{
    running().push_back(pid);
}

void reap(pid_t pid, int* waitStatus)
{
    while (waitpid(pid, waitStatus, 0) < 0 && errno == EINTR) {
    }
    running().erase(std::remove(running().begin(), running().end(), pid), running().end());
}

bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

void killGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); // in case it left its group
    reap(pid);
    endStrays();
}

std::vector<std::string> endStrays()
{
    std::vector<std::string> found;
    // Killing a stray hands its own children to the test in turn; the rounds
    // are bounded so that strays that keep forking cannot hold it forever.
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> strays = childrenOfTheTest();
        strays.erase(std::remove_if(
                         strays.begin(), strays.end(),
                         [](pid_t pid) { return isIn(running(), pid) || isIn(inherited(), pid); }),
                     strays.end());
        if (strays.empty())
            break;
        for (const pid_t pid : strays) {
            std::string name = procFile(pid, "comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            kill(pid, SIGKILL);
            reap(pid);
            found.push_back("left a process behind: " + std::to_string(pid) + " (" + name + ")");
        }
    }
    return found;
}

std::string procFile(pid_t pid, const std::string& name)
{
    const UniqueFd fd(
        open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    // A process that ends as it is read gives ESRCH: what came is all there is.
    for (ssize_t n; fd && (n = read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno != EINTR)
            break;
        text.append(buf, transferred(n));
    }
    return text;
}
