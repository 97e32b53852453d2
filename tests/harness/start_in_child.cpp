#include "harness/start_in_child.hpp"

#include "harness/confine.hpp"
#include "harness/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct sigaction, as x86-64 lays it out; several other
// architectures order or size its fields differently.
#ifndef __x86_64__
#error "resetSignals knows only x86-64's struct sigaction"
#endif
// The kernel reads its members, where cppcheck cannot see it.
struct KernelSigaction {
    // cppcheck-suppress unusedStructMember
    void (*handler)(int);
    // cppcheck-suppress unusedStructMember
    unsigned long flags;
    // cppcheck-suppress unusedStructMember
    void (*restorer)();
    std::uint64_t mask;
};

// Every signal to its default, except those to ignore, and none blocked: the
// test may have inherited other dispositions and a mask (from nohup, a CI
// runner, a Python subprocess), and an exec keeps both. The system call
// itself, since the C library refuses to touch the two real-time signals it
// keeps for itself, and a parent may have left those ignored too.
bool resetSignals(const std::vector<int>& ignored)
{
    for (int sig = 1; sig < _NSIG; ++sig) {
        const bool ignore = std::find(ignored.begin(), ignored.end(), sig) != ignored.end();
        const KernelSigaction action{ignore ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
        if (sig != SIGKILL && sig != SIGSTOP &&
            syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask) != 0)
            return false;
    }
    const std::uint64_t none = 0;
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0;
}

// Lowers the hard limits, and the soft ones with them, then the soft limits,
// leaving those hard ones as inherited, so that the program could raise them
// again. No core file, unless cores are allowed, so that a death by a signal
// leaves nothing.
bool lowerLimits(const std::vector<std::pair<int, rlim_t>>& hard,
                 std::vector<std::pair<int, rlim_t>> soft, bool coresAllowed)
{
    soft.emplace_back(RLIMIT_CORE, coresAllowed ? RLIM_INFINITY : 0);
    for (const bool lowerHard : {true, false}) {
        for (const auto& [resource, value] : lowerHard ? hard : soft) {
            rlimit l{};
            if (getrlimit(resource, &l) != 0)
                return false;
            if (lowerHard)
                l.rlim_max = std::min(value, l.rlim_max);
            l.rlim_cur = std::min(lowerHard ? l.rlim_cur : value, l.rlim_max);
            if (setrlimit(resource, &l) != 0)
                return false;
        }
    }
    return true;
}

// Where to look for the program: its path, or, to find argv[0] through a
// PATH as a shell does, each directory of that PATH in turn. Unlike execvp
// it never hands a file the kernel cannot run to a shell.
std::vector<std::string> candidates(const char* path, char* const* argv, bool searchPath)
{
    if (!searchPath || argv[0] == nullptr)
        return {path};
    std::string_view dirs;
    for (char* const* e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).starts_with("PATH="))
            dirs = std::string_view(*e).substr(5);
    std::vector<std::string> found;
    for (bool more = true; more;) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        found.push_back((dir.empty() ? "." : dir) + "/" + argv[0]);
        more = colon != std::string_view::npos;
        dirs.remove_prefix(more ? colon + 1 : dirs.size());
    }
    return found;
}

bool sendListener(int report, const UniqueFd& confinement)
{
    const int listener = confinement.get();
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof listener)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof listener);
    std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
    return sendmsg(report, &message, MSG_NOSIGNAL) == 1;
}

} // namespace

std::vector<std::string> inChildArguments(const std::string& self, int report,
                                          const InChild& inChild, const std::string& path,
                                          const std::vector<std::string>& args)
{
    std::vector<std::string> a{self, startInChildOption, std::to_string(report)};
    for (const int sig : inChild.ignoredSignals)
        a.insert(a.end(), {"--ignore", std::to_string(sig)});
    for (const auto& [resource, value] : inChild.limits)
        a.insert(a.end(), {"--limit", std::to_string(resource), std::to_string(value)});
    for (const auto& [resource, value] : inChild.hardLimits)
        a.insert(a.end(), {"--hard-limit", std::to_string(resource), std::to_string(value)});
    if (inChild.user)
        a.insert(a.end(), {"--user", std::to_string(*inChild.user)});
    if (inChild.confined)
        a.emplace_back("--confine");
    if (inChild.searchPath)
        a.emplace_back("--search-path");
    if (inChild.inheritedChild)
        a.emplace_back("--inherited-child");
    if (inChild.coresAllowed)
        a.emplace_back("--cores-allowed");
    a.emplace_back("--");
    a.push_back(path);
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

void startInChild(int argc, char** argv)
{
    const int report = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : -1;
    InChild settings;
    settings.confined = false;
    int i = 3;
    auto number = [&](int at) { return std::strtoull(argv[at], nullptr, 10); };
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string_view option = argv[i];
        if (option == "--ignore" && i + 1 < argc) {
            settings.ignoredSignals.push_back(static_cast<int>(number(++i)));
        } else if (option == "--limit" && i + 2 < argc) {
            settings.limits.emplace_back(static_cast<int>(number(i + 1)), number(i + 2));
            i += 2;
        } else if (option == "--hard-limit" && i + 2 < argc) {
            settings.hardLimits.emplace_back(static_cast<int>(number(i + 1)), number(i + 2));
            i += 2;
        } else if (option == "--user" && i + 1 < argc) {
            settings.user = static_cast<uid_t>(number(++i));
        } else if (option == "--confine") {
            settings.confined = true;
        } else if (option == "--search-path") {
            settings.searchPath = true;
        } else if (option == "--inherited-child") {
            settings.inheritedChild = true;
        } else if (option == "--cores-allowed") {
            settings.coresAllowed = true;
        } else {
            errno = EINVAL;
            reportFailure(report, Step::Arguments);
        }
    }
    if (i + 1 >= argc) {
        errno = EINVAL;
        reportFailure(report, Step::Arguments);
    }
    const char* path = argv[i + 1];
    char* const* args = argv + i + 2;

    // What needs memory is made before the limits could leave no room for it.
    const std::vector<std::string> tries = candidates(path, args, settings.searchPath);
    const std::vector<sock_filter> filter =
        settings.confined ? confinementFilter() : std::vector<sock_filter>();
    UniqueFd program;
    if (settings.user && *settings.user != geteuid()) {
        // Opened while it may, so that a user who cannot reach the program's
        // directory can still be allowed to run the program itself.
        program.reset(open(path, O_RDONLY | O_CLOEXEC));
    }
    if (!resetSignals(settings.ignoredSignals))
        reportFailure(report, Step::Signals);
    // Before the confinement, which would refuse the fork, and the user.
    if (settings.inheritedChild) {
        const pid_t child = fork();
        if (child < 0)
            reportFailure(report, Step::InheritedChild);
        if (child == 0) {
            (void)close_range(0, ~0U, 0);
            for (;;)
                pause();
        }
        if (send(report, &child, sizeof child, MSG_NOSIGNAL) != sizeof child)
            reportFailure(report, Step::InheritedChild);
    }
    // Before the limits, which may leave no descriptor for the listener.
    if (settings.confined) {
        const UniqueFd listener = confineThisProcess(filter);
        if (!listener || !sendListener(report, listener))
            reportFailure(report, Step::Confinement);
    }
    if (!lowerLimits(settings.hardLimits, settings.limits, settings.coresAllowed))
        reportFailure(report, Step::Limits);
    if (settings.user && *settings.user != geteuid() &&
        (setgroups(0, nullptr) != 0 || setgid(*settings.user) != 0 || setuid(*settings.user) != 0))
        reportFailure(report, Step::User);
    // The report closes when the program runs: that tells the test it does.
    if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0)
        reportFailure(report, Step::Descriptors);
    for (const std::string& candidate : tries) {
        execve(candidate.c_str(), args, environ);
        if (errno != ENOENT && errno != ENOTDIR)
            break;
    }
    // A script needs its path, which the interpreter opens: only a program
    // that the user cannot reach is run through the descriptor. A script run
    // so fails with ENOENT, as its interpreter cannot open the descriptor;
    // the path's error is then the true one.
    if (errno == EACCES && program) {
        execveat(program.get(), "", args, environ, AT_EMPTY_PATH);
        if (errno == ENOENT)
            errno = EACCES;
    }
    reportFailure(report, Step::Program);
}

const char* nameOf(Step step)
{
    switch (step) {
    case Step::Session:
        return "setsid";
    case Step::ControllingTerminal:
        return "ioctl TIOCSCTTY";
    case Step::Descriptors:
        return "set up its descriptors";
    case Step::WorkingDirectory:
        return "fchdir";
    case Step::TestBinary:
        return "exec the test binary to start the child's half";
    case Step::Arguments:
        return "read the arguments of the child's half";
    case Step::Signals:
        return "rt_sigaction";
    case Step::Limits:
        return "setrlimit";
    case Step::User:
        return "setuid";
    case Step::Confinement:
        return "seccomp";
    case Step::InheritedChild:
        return "fork the child it inherits";
    case Step::Program:
        return "exec";
    }
    return "an unknown step";
}

void reportFailure(int report, Step step)
{
    const StartFailure f{static_cast<std::int32_t>(step), errno};
    (void)!send(report, &f, sizeof f, MSG_NOSIGNAL);
    for (;;)
        (void)raise(SIGKILL);
}
