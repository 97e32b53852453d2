#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How often a waiting test looks at the child.
constexpr milliseconds sampling{100};
// A child that sleeps this long while the test has nothing more for it has hung.
constexpr seconds asleepLimit{2};
// A child still running this long after it started has hung, whatever it does.
constexpr seconds wallLimit{120};

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The bytes that a read or a write moved: none when it failed.
std::size_t moved(ssize_t n)
{
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The two ends of a pipe, or of a pair of connected stream sockets.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe(int flags = 0)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0)
        fail("pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// `read` is the program's end and `write` the test's; either end can do both.
Pipe makeSocketPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openFile(const char* path, int flags)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd)
        fail(std::string("open ") + path);
    return fd;
}

// A copy of a descriptor the test lends, so that the run can own what it holds.
UniqueFd duplicate(int fd)
{
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy)
        fail("duplicate descriptor " + std::to_string(fd));
    return copy;
}

void setFlag(int fd, int flag)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | flag) != 0)
        fail("fcntl");
}

std::string temporaryDirectory()
{
    return std::filesystem::temp_directory_path().string();
}

void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno != EINTR)
            fail("write");
        text.remove_prefix(moved(n));
    }
}

// The file from its current offset to its end, or a pipe's contents up to
// the point where a read would block.
std::string readRest(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0 && errno != EINTR)
            fail("read");
        text.append(buf, moved(n));
    }
    return text;
}

} // namespace

UniqueFd temporaryFile(std::string_view contents)
{
    std::string path = temporaryDirectory() + "/greet-test-XXXXXX";
    UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd)
        fail("make a file in " + temporaryDirectory());
    unlink(path.c_str());
    writeAll(fd.get(), contents);
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        fail("lseek");
    return fd;
}

std::string contentsOf(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0) {
        if (n < 0 && errno != EINTR)
            fail("pread");
        text.append(buf, moved(n));
    }
    return text;
}

// An empty directory made for one run: the child's working directory, and
// its HOME and TMPDIR unless the test gives its whole environment. It is
// removed with whatever the child left in it.
class RunDirectory {
  public:
    explicit RunDirectory(std::optional<uid_t> owner)
        : path_(temporaryDirectory() + "/greet-run-XXXXXX")
    {
        if (mkdtemp(path_.data()) == nullptr)
            fail("make a directory in " + temporaryDirectory());
        fd_ = UniqueFd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_ || (owner && chown(path_.c_str(), *owner, *owner) != 0)) {
            const int err = errno;
            remove();
            errno = err;
            fail("prepare " + path_);
        }
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    ~RunDirectory() { remove(); }

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        std::transform(std::filesystem::directory_iterator(path_),
                       std::filesystem::directory_iterator(), std::back_inserter(found),
                       [](const std::filesystem::directory_entry& entry) {
                           return "left " + entry.path().filename().string() +
                                  " in its working, home and temporary directory";
                       });
        return found;
    }

  private:
    void remove() const
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::string path_;
    UniqueFd fd_;
};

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

void reap(pid_t pid, int* status = nullptr)
{
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    running().erase(std::remove(running().begin(), running().end(), pid), running().end());
}

// Whether the child has ended, without reaping it: for a kernel or a
// valgrind with no pidfd_open.
bool childHasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

std::string fileOfProcess(pid_t pid, const std::string& name)
{
    UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? readRest(fd.get()) : "";
}

std::vector<pid_t> childrenOfTheTest()
{
    // The test has one thread, so its children are those of that thread.
    const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    const UniqueFd list = openFile(path.c_str(), O_RDONLY);
    std::vector<pid_t> pids;
    std::istringstream words(readRest(list.get()));
    for (pid_t pid = 0; words >> pid;)
        pids.push_back(pid);
    return pids;
}

// Processes that a child started and left behind come to the test, its
// subreaper, once the child has ended. Kills and reaps them, and says what
// each was. Killing one hands its own children to the test in turn; the
// rounds are bounded so that strays that keep forking cannot hold it forever.
std::vector<std::string> endStrays()
{
    std::vector<std::string> found;
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> strays = childrenOfTheTest();
        strays.erase(std::remove_if(
                         strays.begin(), strays.end(),
                         [](pid_t pid) { return isIn(running(), pid) || isIn(inherited(), pid); }),
                     strays.end());
        if (strays.empty())
            break;
        for (const pid_t pid : strays) {
            std::string name = fileOfProcess(pid, "comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            kill(pid, SIGKILL);
            reap(pid);
            found.push_back("left a process behind: " + std::to_string(pid) + " (" + name + ")");
        }
    }
    return found;
}

// What the test needs of its own process, whatever it inherited.
void prepareTheTest()
{
    // If the test runs with a standard descriptor closed (CI may give it no
    // standard input), a new pipe could take that number and reach the child
    // as the wrong stream; keep 0 to 2 taken.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            fail("open /dev/null");
    // An ignored SIGCHLD would have the kernel reap its children before it
    // could wait for them.
    if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        fail("signal");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl PR_SET_CHILD_SUBREAPER");
    static const bool recorded = [] {
        inherited() = childrenOfTheTest();
        return true;
    }();
    (void)recorded;
}

// The test's environment, with each of `settings` ("NAME=value") in place
// of any variable of the same name.
std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& settings)
{
    auto isSet = [&settings](std::string_view var) {
        return std::any_of(settings.begin(), settings.end(), [var](std::string_view s) {
            return var.substr(0, var.find('=') + 1) == s.substr(0, s.find('=') + 1);
        });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!isSet(*e))
            env.emplace_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// The null-terminated array of C strings that execve takes.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(p),
                   [](std::string& s) { return s.data(); });
    p.push_back(nullptr);
    return p;
}

// What the child sets up for itself between fork and exec.
struct ChildSetup {
    std::array<int, 3> fds{-1, -1, -1}; // fds[i] becomes descriptor i; -1 leaves it closed
    int descriptor3 = -1;               // becomes descriptor 3, if given
    int controllingTerminal = -1;
    int directory = -1;
    rlim_t addressSpace = RLIM_INFINITY;
    rlim_t fileSize = RLIM_INFINITY;
    std::vector<int> ignoredSignals;
    std::optional<uid_t> user;
    bool confined = true;
    bool searchPath = false; // find argv[0] through the PATH of its environment
};

// What the child sends back when a step before or at exec fails; exec
// closes the pipe, so reading nothing means the program is running.
struct StartFailure {
    const char* step; // a string literal: the same address in both processes
    int error;
};

[[noreturn]] void failInChild(int report, const char* step)
{
    const StartFailure f{step, errno};
    (void)!write(report, &f, sizeof f);
    _exit(127);
}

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

// Every signal to its default, except those the child is asked to ignore,
// and none blocked: the test may have inherited other dispositions and a
// mask (from nohup, a CI runner, a Python subprocess), and an exec keeps
// both. The system call itself, since the C library refuses to touch the
// two real-time signals it keeps for itself, and a parent may have left
// those ignored too.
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

// Lowers the soft limits and leaves the hard ones as inherited, as
// `ulimit -S` or a service manager does, so that the program could raise
// them again. No core file, so that a death by a signal leaves nothing.
bool lowerSoftLimits(const ChildSetup& setup)
{
    for (const auto& [resource, value] : {std::pair{RLIMIT_AS, setup.addressSpace},
                                          {RLIMIT_FSIZE, setup.fileSize},
                                          {RLIMIT_CORE, rlim_t{0}}}) {
        rlimit l{};
        if (value == RLIM_INFINITY)
            continue;
        if (getrlimit(resource, &l) != 0)
            return false;
        l.rlim_cur = std::min(value, l.rlim_max);
        if (setrlimit(resource, &l) != 0)
            return false;
    }
    return true;
}

// Has the kernel kill the process, from its exec on, if it makes a call that
// changes the world outside its streams: one that creates, removes or renames
// a file, opens one for writing, opens a socket, starts a process, or leaves
// its process group or session. Threads stay allowed (a sanitizer's leak
// check starts one, sharing the memory), and clone3 and openat2, whose
// arguments a filter cannot read, look unknown, so the C library falls back
// to clone and openat.
bool confine()
{
    constexpr std::uint32_t die = SECCOMP_RET_KILL_PROCESS;
    constexpr std::uint32_t unknown = SECCOMP_RET_ERRNO | ENOSYS;
    constexpr std::uint32_t number = offsetof(seccomp_data, nr);
    // The low half of an argument, which holds every flag tested here.
    auto argument = [](int i) {
        return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * std::size_t(i));
    };
    std::vector<sock_filter> p{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, die),
        // The x32 calls, numbered from bit 30, would bypass the numbers below.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, die),
    };
    auto answer = [&p](int call, std::uint32_t verdict) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, verdict));
    };
    // A call that is killed when one of its arguments has any of some bits.
    struct Flagged {
        int call;
        int argument;
        std::uint32_t bits;
    };
    // Kills as `f` says; then reloads the number.
    auto killWithFlags = [&p, &argument](const Flagged& f) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(f.call), 0, 4));
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(f.argument)));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, f.bits, 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, die));
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number));
    };
    for (const int call :
         {SYS_creat,  SYS_mkdir,    SYS_mkdirat,   SYS_mknod,    SYS_mknodat,  SYS_link,
          SYS_linkat, SYS_symlink,  SYS_symlinkat, SYS_rename,   SYS_renameat, SYS_renameat2,
          SYS_unlink, SYS_unlinkat, SYS_rmdir,     SYS_truncate, SYS_socket,   SYS_socketpair,
          SYS_fork,   SYS_vfork,    SYS_setsid,    SYS_setpgid})
        answer(call, die);
    answer(SYS_clone3, unknown);
    answer(SYS_openat2, unknown);
    constexpr std::uint32_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
    killWithFlags({SYS_open, 1, writing});
    killWithFlags({SYS_openat, 2, writing});
    // A clone that shares the memory and does not wait as vfork does is a thread.
    killWithFlags({SYS_clone, 0, CLONE_VFORK});
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, die));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(p.size()), p.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs argv[0] from the first directory of the PATH in `envp` that has it, as
// a shell does, but does not hand a file the kernel cannot run to a shell as
// execvp would. Returns with errno set if it cannot.
void execThroughPath(char* const* argv, char* const* envp)
{
    std::string_view dirs;
    for (char* const* e = envp; *e != nullptr; ++e)
        if (std::string_view(*e).starts_with("PATH="))
            dirs = std::string_view(*e).substr(5);
    for (bool more = true; more;) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        execve(((dir.empty() ? "." : dir) + "/" + argv[0]).c_str(), argv, envp);
        if (errno != ENOENT && errno != ENOTDIR)
            return;
        more = colon != std::string_view::npos;
        dirs.remove_prefix(more ? colon + 1 : dirs.size());
    }
    errno = ENOENT;
}

// The test process has one thread, so the child may make any call between
// fork and exec, not only the async-signal-safe ones; it allocates nothing.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp,
                            const ChildSetup& setup, int report)
{
    // A session of its own, so that it has no controlling terminal but the
    // one it is given, and whatever it starts is killed with it.
    if (setsid() < 0)
        failInChild(report, "setsid");
    if (setup.controllingTerminal >= 0 && ioctl(setup.controllingTerminal, TIOCSCTTY, 0) < 0)
        failInChild(report, "ioctl TIOCSCTTY");
    // The test keeps 0 to 2 taken, so every descriptor given is 3 or more.
    for (int target = 0; target < 3; ++target) {
        const int fd = setup.fds[static_cast<std::size_t>(target)];
        if (fd >= 0 && dup2(fd, target) < 0)
            failInChild(report, "dup2");
    }
    for (int target = 0; target < 3; ++target)
        if (setup.fds[static_cast<std::size_t>(target)] < 0)
            close(target);
    int kept = 3;
    if (setup.descriptor3 >= 0) {
        // dup2 onto itself would leave it close-on-exec.
        if (setup.descriptor3 == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(setup.descriptor3, 3) < 0)
            failInChild(report, "dup2");
        kept = 4;
    }
    // Only its streams go with it, whatever the test was handed; the report
    // pipe is close-on-exec already and stays open until the exec.
    if (close_range(static_cast<unsigned>(kept), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        failInChild(report, "close_range");
    if (setup.directory >= 0 && fchdir(setup.directory) != 0)
        failInChild(report, "fchdir");
    if (!resetSignals(setup.ignoredSignals))
        failInChild(report, "rt_sigaction");
    if (!lowerSoftLimits(setup))
        failInChild(report, "setrlimit");
    UniqueFd program;
    if (setup.user && *setup.user != geteuid()) {
        // Opened while it may, so that a user who cannot reach the program's
        // directory can still be allowed to run the program itself.
        program.reset(open(path, O_RDONLY | O_CLOEXEC));
        if (setgroups(0, nullptr) != 0 || setgid(*setup.user) != 0 || setuid(*setup.user) != 0)
            failInChild(report, "setuid");
    }
    if (setup.confined && !confine())
        failInChild(report, "seccomp");
    if (setup.searchPath) {
        execThroughPath(argv, envp);
    } else {
        execve(path, argv, envp);
    }
    // A script needs its path, which the interpreter opens: only a program
    // that the user cannot reach is run through the descriptor. A script run
    // so fails with ENOENT, as its interpreter cannot open the descriptor;
    // the path's error is then the true one.
    if (errno == EACCES && program) {
        execveat(program.get(), "", argv, envp, AT_EMPTY_PATH);
        if (errno == ENOENT)
            errno = EACCES;
    }
    failInChild(report, nullptr);
}

struct Sample {
    char state = 0; // as ps shows it; 0 once it is gone
    double cpuSeconds = 0;
};

Sample sample(pid_t pid)
{
    const std::string stat = fileOfProcess(pid, "stat");
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return {};
    Sample s;
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    long long utime = 0;
    long long stime = 0;
    fields >> s.state;
    for (int field = 4; field < 14; ++field)
        fields >> skipped;
    fields >> utime >> stime;
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

bool asleep(char state)
{
    return state == 'S' || state == 'T' || state == 't';
}

// Whether `pid` or any process it started, such as a shell's job, is awake.
// The processes looked at are bounded, so that one that keeps starting
// others cannot hold the test.
bool awake(pid_t pid)
{
    std::vector<pid_t> family{pid};
    for (std::size_t i = 0; i < family.size() && i < 64; ++i) {
        if (!asleep(sample(family[i]).state))
            return true;
        std::istringstream children(
            fileOfProcess(family[i], "task/" + std::to_string(family[i]) + "/children"));
        for (pid_t child = 0; children >> child;)
            family.push_back(child);
    }
    return false;
}

// Tells a hung child from a slow one. On a loaded machine a sound child, or
// a process it started, is runnable, not asleep, whenever the test has
// nothing for it, and its CPU time does not grow with the load; so a child
// that sleeps with all it started while nothing happens, or that spends far
// more CPU time than the work needs, has hung.
class Watch {
  public:
    Watch(pid_t pid, seconds cpuLimit, Clock::time_point started)
        : pid_(pid), cpuLimit_(cpuLimit), started_(started)
    {
    }
    void activity() { active_ = Clock::now(); }

    // Why the child has hung, or nothing.
    std::optional<std::string> hung()
    {
        const auto now = Clock::now();
        if (now - checked_ < sampling)
            return std::nullopt;
        // Far longer than a sampling period since the last look: the test
        // itself did not run, and cannot tell what the child was doing.
        if (now - checked_ > 3 * sampling)
            active_ = now;
        checked_ = now;
        const Sample s = sample(pid_);
        if (awake(pid_))
            active_ = now;
        if (now - active_ >= asleepLimit)
            return "slept for 2 s while the test had nothing more to give it or take from it";
        if (s.cpuSeconds > static_cast<double>(cpuLimit_.count()))
            return "used more than " + std::to_string(cpuLimit_.count()) + " s of CPU time";
        if (now - started_ >= wallLimit)
            return "had not ended 120 s after it started";
        return std::nullopt;
    }

  private:
    pid_t pid_;
    seconds cpuLimit_;
    Clock::time_point started_;
    Clock::time_point active_ = Clock::now();
    Clock::time_point checked_ = active_;
};

// A sound program reads a long word at tens of megabytes a second of CPU
// time, even under a sanitizer; this allows many times that.
seconds cpuLimitFor(std::size_t inputBytes)
{
    return seconds(1 + (inputBytes >> 20));
}

// A relative path is taken from the test's working directory: say which it is.
std::string describe(const std::string& path)
{
    std::error_code ec;
    return path.empty() || path.front() == '/'
               ? path
               : path + " (relative to " + std::filesystem::current_path(ec).string() + ")";
}

struct Child {
    pid_t pid;
    UniqueFd pidfd; // readable once it has ended; none without pidfd_open
    Clock::time_point started = Clock::now();
};

// Forks a child that runs `path`, and returns once it does; if it cannot,
// throws with the path and the reason.
Child spawn(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
            const ChildSetup& setup)
{
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(env);
    Pipe report = makePipe();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        execChild(path.c_str(), argv.data(), envp.data(), setup, report.write.get());
    running().push_back(pid);
    report.write.reset();
    StartFailure f{};
    ssize_t n = -1;
    // A child that cannot go on, such as one blocked on a full pipe of the
    // test's, must not hold the test.
    Watch watch(pid, cpuLimitFor(0), Clock::now());
    for (pollfd p{report.read.get(), POLLIN, 0}; n < 0;) {
        if (poll(&p, 1, static_cast<int>(sampling.count())) > 0 &&
            (n = read(report.read.get(), &f, sizeof f)) < 0 && errno != EINTR)
            fail("read the child's report");
        if (const auto why = n < 0 ? watch.hung() : std::nullopt) {
            kill(pid, SIGKILL);
            reap(pid);
            throw std::runtime_error("cannot start " + describe(path) + ": the child " + *why +
                                     " before it could run it");
        }
    }
    if (n == 0) {
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd || errno == ENOSYS)
            return {pid, std::move(pidfd)};
        f = {"pidfd_open", errno};
        kill(pid, SIGKILL);
    }
    reap(pid);
    if (n != 0 && n != static_cast<ssize_t>(sizeof f))
        throw std::runtime_error("cannot run " + describe(path) + ": the child failed unseen");
    const std::string reason = std::strerror(f.error);
    throw std::runtime_error(f.step
                                 ? "cannot start " + describe(path) + ": " + f.step + ": " + reason
                                 : "cannot run " + describe(path) + ": " + reason);
}

// The poll entry that tells when `c` has ended; with no pidfd, none, and the
// caller asks hasEnded at every tick.
pollfd endOf(const Child& c)
{
    return {c.pidfd ? c.pidfd.get() : -1, POLLIN, 0};
}

bool ended(const Child& c, const pollfd& p)
{
    return c.pidfd ? p.revents != 0 : childHasEnded(c.pid);
}

void killGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); // in case it left its group
    reap(pid);
    endStrays();
}

// Notes what a run left behind: files in its directory, and processes still running.
void noteLeftovers(const RunDirectory& dir, std::vector<std::string>& disturbed)
{
    const std::vector<std::string> files = dir.leftovers();
    const std::vector<std::string> strays = endStrays();
    disturbed.insert(disturbed.end(), files.begin(), files.end());
    disturbed.insert(disturbed.end(), strays.begin(), strays.end());
}

std::string describeFlags(int flags)
{
    std::string s = std::to_string(flags & O_ACCMODE);
    for (const auto& [flag, name] : {std::pair{O_APPEND, "O_APPEND"},
                                     {O_NONBLOCK, "O_NONBLOCK"},
                                     {O_DIRECT, "O_DIRECT"},
                                     {O_ASYNC, "O_ASYNC"}})
        if ((flags & flag) != 0)
            s.append("|").append(name);
    return s;
}

// Notes a change of the file status flags of `what`.
void noteFlags(const std::string& what, int before, int after, std::vector<std::string>& disturbed)
{
    if (after != before)
        disturbed.push_back("changed " + what + "'s file status flags from " +
                            describeFlags(before) + " to " + describeFlags(after));
}

// Notes a death by the kernel's filter (see confine).
void noteConfinement(int waitStatus, std::vector<std::string>& disturbed)
{
    if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGSYS)
        disturbed.emplace_back("was killed (SIGSYS) for a call that creates, removes or renames a "
                               "file, opens one for writing, opens a socket, starts a process, "
                               "or leaves its process group or session");
}

// Whether the test feeds the input through a pipe or a socket as it runs.
bool fedAsItRuns(Input in)
{
    return in == Input::Pipe || in == Input::PipeLeftOpen || in == Input::NonBlockingPipe ||
           in == Input::Socket;
}

bool carriesInput(Input in)
{
    return in == Input::Pipe || in == Input::PipeLeftOpen || in == Input::NonBlockingPipe ||
           in == Input::Socket || in == Input::File;
}

// Rejects a run with a field set that its kinds of stream do not use.
void checkMeaning(const Invocation& run)
{
    const char* wrong = nullptr;
    if (!run.input.empty() && !carriesInput(run.in))
        wrong = "input, which only pipes, sockets and files carry";
    else if ((run.givenIn >= 0) != (run.in == Input::Given))
        wrong = "givenIn, which goes with Input::Given and only with it";
    else if ((run.givenOut >= 0) != (run.out == Output::Given))
        wrong = "givenOut, which goes with Output::Given and only with it";
    else if (run.readerTakes && run.out != Output::Pipe)
        wrong = "readerTakes, which is for Output::Pipe";
    else if (run.fileSizeLimit && run.out != Output::File)
        wrong = "fileSizeLimit, which is for Output::File";
    if (wrong != nullptr)
        throw std::invalid_argument(std::string("an Invocation that sets ") + wrong);
}

constexpr const char* streamNames[3] = {"standard input", "standard output", "standard error"};

// One run's streams: the child's ends, which the test keeps until the child
// has ended, to see their flags and what is left in them, and the test's.
struct Streams {
    std::array<UniqueFd, 3> child;
    UniqueFd descriptor3;
    UniqueFd feed; // the test's end of a pipe or socket to standard input
    std::size_t fed = 0;
    UniqueFd outRead; // the test's end of standard output, read as it comes
    UniqueFd errRead;
};

void openInput(const Invocation& run, Streams& s)
{
    switch (run.in) {
    case Input::Pipe:
    case Input::PipeLeftOpen:
    case Input::NonBlockingPipe:
    case Input::Socket: {
        Pipe p = run.in == Input::Socket ? makeSocketPair() : makePipe();
        s.child[0] = std::move(p.read);
        s.feed = std::move(p.write);
        if (run.in == Input::NonBlockingPipe) {
            writeAll(s.feed.get(), run.input); // a pipe holds 64 KiB before a write blocks
            s.fed = run.input.size();
            setFlag(s.child[0].get(), O_NONBLOCK);
        }
        setFlag(s.feed.get(), O_NONBLOCK);
        break;
    }
    case Input::File:
        s.child[0] = temporaryFile(run.input);
        break;
    case Input::DevNull:
        s.child[0] = openFile("/dev/null", O_RDONLY);
        break;
    case Input::Given:
        s.child[0] = duplicate(run.givenIn);
        break;
    case Input::Closed:
        break;
    case Input::Directory:
        s.child[0] = openFile("/", O_RDONLY | O_DIRECTORY);
        break;
    }
}

void openOutput(const Invocation& run, Streams& s)
{
    switch (run.out) {
    case Output::Pipe:
    case Output::NonBlockingPipe: {
        Pipe p = makePipe();
        s.child[1] = std::move(p.write);
        s.outRead = std::move(p.read);
        setFlag(s.outRead.get(), O_NONBLOCK);
        if (run.out == Output::NonBlockingPipe)
            setFlag(s.child[1].get(), O_NONBLOCK);
        break;
    }
    case Output::Socket: {
        Pipe p = makeSocketPair();
        s.child[1] = std::move(p.read);
        s.outRead = std::move(p.write);
        setFlag(s.outRead.get(), O_NONBLOCK);
        break;
    }
    case Output::File:
        s.child[1] = temporaryFile();
        break;
    case Output::DevNull:
        s.child[1] = openFile("/dev/null", O_WRONLY);
        break;
    case Output::Given:
        s.child[1] = duplicate(run.givenOut);
        break;
    case Output::Closed:
        break;
    case Output::DevFull:
        s.child[1] = openFile("/dev/full", O_WRONLY);
        break;
    case Output::BrokenPipe:
        s.child[1] = makePipe().write;
        break;
    case Output::BrokenSocket:
        s.child[1] = makeSocketPair().read;
        break;
    }
}

Streams openStreams(const Invocation& run)
{
    Streams s;
    openInput(run, s);
    openOutput(run, s);
    if (!run.errorClosed) {
        Pipe p = makePipe(O_DIRECT);
        s.child[2] = std::move(p.write);
        s.errRead = std::move(p.read);
        setFlag(s.errRead.get(), O_NONBLOCK);
    }
    if (run.descriptor3 >= 0)
        s.descriptor3 = duplicate(run.descriptor3);
    return s;
}

// Reads what is ready on `fd` into `text`, and into `reads` as one string a
// read if given; closes `fd` at its end or once `text` holds `room` bytes.
// Returns whether it read anything.
bool readSome(UniqueFd& fd, std::string& text, std::size_t room,
              std::vector<std::string>* reads = nullptr)
{
    if (!fd)
        return false;
    char buf[65536];
    const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, room - text.size()));
    text.append(buf, moved(n));
    if (reads != nullptr && n > 0)
        reads->emplace_back(buf, moved(n));
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || n == 0 || text.size() == room)
        fd.reset();
    return n > 0;
}

// Feeds the child its input and takes what it writes, until it has ended.
void exchange(const Child& c, const Invocation& run, Streams& s, Result& result)
{
    const std::size_t room = run.readerTakes.value_or(SIZE_MAX);
    Watch watch(c.pid, cpuLimitFor(run.input.size()), c.started);
    for (bool done = false; !done;) {
        // While a reader with limited room is still there, the input waits.
        const bool held = run.readerTakes && s.outRead;
        if (s.feed && s.fed == run.input.size() && !held) {
            // The end of its input.
            if (run.in == Input::Pipe)
                s.feed.reset();
            else if (run.in == Input::Socket && shutdown(s.feed.get(), SHUT_WR) != 0)
                fail("shutdown");
        }
        const bool feeding = s.feed && s.fed < run.input.size() && !held;
        pollfd fds[4] = {{feeding ? s.feed.get() : -1, POLLOUT, 0},
                         {s.outRead.get(), POLLIN, 0},
                         {s.errRead.get(), POLLIN, 0},
                         endOf(c)};
        const int ready = poll(fds, 4, static_cast<int>(sampling.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        if (ready > 0)
            watch.activity();
        if (fds[0].revents != 0) {
            const ssize_t n =
                write(s.feed.get(), run.input.data() + s.fed, run.input.size() - s.fed);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("write to the child's input");
            s.fed += moved(n);
        }
        if (fds[1].revents != 0)
            readSome(s.outRead, result.out, room);
        if (fds[2].revents != 0)
            readSome(s.errRead, result.err, SIZE_MAX, &result.errWrites);
        done = ended(c, fds[3]);
        if (const auto why = done ? std::nullopt : watch.hung()) {
            killGroup(c.pid);
            const std::string taken =
                fedAsItRuns(run.in) ? ", having taken " + std::to_string(s.fed) + " of the " +
                                          std::to_string(run.input.size()) + " bytes of its input"
                                    : "";
            throw std::runtime_error("the child " + *why + ", and was killed" + taken +
                                     "; it had written " + excerpt(result.out) +
                                     " to standard output and " + excerpt(result.err) +
                                     " to standard error");
        }
    }
    // It has ended: what it wrote is all in the pipes.
    while (readSome(s.outRead, result.out, room)) {
    }
    while (readSome(s.errRead, result.err, SIZE_MAX, &result.errWrites)) {
    }
}

} // namespace

Result runChild(const std::string& program, const Invocation& run)
{
    checkMeaning(run);
    prepareTheTest();
    const RunDirectory dir(run.user);
    Streams s = openStreams(run);

    std::array<int, 3> flagsBefore{};
    ChildSetup setup;
    for (std::size_t i = 0; i < 3; ++i) {
        setup.fds[i] = s.child[i].get();
        flagsBefore[i] = s.child[i] ? fcntl(s.child[i].get(), F_GETFL) : 0;
    }
    setup.descriptor3 = s.descriptor3.get();
    setup.directory = dir.fd();
    setup.addressSpace = run.addressSpace;
    if (run.fileSizeLimit)
        setup.fileSize = *run.fileSizeLimit;
    setup.ignoredSignals = run.ignoredSignals;
    setup.user = run.user;
    const std::filesystem::path path(program);
    std::vector<std::string> settings{"HOME=" + dir.path(), "TMPDIR=" + dir.path()};
    std::vector<std::string> args;
    if (run.argv0 == Argv0::Path)
        args.push_back(program);
    if (run.argv0 == Argv0::BareName) {
        args.push_back(path.filename().string());
        const char* inherited = std::getenv("PATH");
        settings.push_back("PATH=" + path.parent_path().string() + ":" +
                           (inherited != nullptr ? inherited : "/usr/bin:/bin"));
        setup.searchPath = true;
    }
    if (run.argv0 == Argv0::None && !run.args.empty())
        throw std::invalid_argument("an Invocation with arguments but no argv[0]");
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env = run.env.value_or(inheritedEnvironment(settings));
    if (run.env && setup.searchPath)
        env.insert(env.begin(), settings.back()); // the first PATH is the one searched
    const Child c = spawn(program, std::move(args), std::move(env), setup);

    Result result;
    exchange(c, run, s, result);
    int status = 0;
    reap(c.pid, &status);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);

    noteConfinement(status, result.disturbed);
    for (std::size_t i = 0; i < 3; ++i)
        noteFlags(streamNames[i], flagsBefore[i], s.child[i] ? fcntl(s.child[i].get(), F_GETFL) : 0,
                  result.disturbed);
    noteLeftovers(dir, result.disturbed);

    if (run.in == Input::File) {
        result.unread = readRest(s.child[0].get());
    } else if (fedAsItRuns(run.in)) {
        setFlag(s.child[0].get(), O_NONBLOCK);
        result.unread = readRest(s.child[0].get()) + run.input.substr(s.fed);
    }
    if (run.out == Output::File)
        result.out = contentsOf(s.child[1].get());
    return result;
}

Terminal::Terminal()
{
    prepareTheTest();
    int masterFd = -1;
    int slaveFd = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0)
        fail("cannot open a pseudo-terminal");
    master_.reset(masterFd);
    slave_.reset(slaveFd);
    if (fcntl(masterFd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slaveFd, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    if (tcgetattr(slaveFd, &settings_) != 0 || (flags_ = fcntl(slaveFd, F_GETFL)) < 0)
        fail("tcgetattr");
}

Terminal::~Terminal()
{
    if (pid_ > 0) {
        try {
            killGroup(pid_);
        } catch (const std::exception&) { // nothing left to report it to
        }
    }
}

void Terminal::start(const std::string& program, const TerminalRun& run)
{
    dir_ = std::make_unique<RunDirectory>(std::nullopt);
    ChildSetup setup;
    for (std::size_t i = 0; i < 3; ++i)
        setup.fds[i] = run.streams[i] >= 0 ? run.streams[i] : slave_.get();
    setup.controllingTerminal = slave_.get();
    setup.directory = dir_->fd();
    setup.ignoredSignals = run.ignoredSignals;
    setup.confined = run.confined;
    // A colour terminal emulator's, whatever the test itself runs under.
    std::vector<std::string> settings{"TERM=xterm-256color", "COLORTERM=truecolor",
                                      "HOME=" + dir_->path(), "TMPDIR=" + dir_->path()};
    settings.insert(settings.end(), run.env.begin(), run.env.end());
    std::vector<std::string> args{program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    Child c = spawn(program, std::move(args), inheritedEnvironment(settings), setup);
    pid_ = c.pid;
    pidfd_ = std::move(c.pidfd);
    started_ = c.started;
}

void Terminal::type(std::string_view keys) const
{
    writeAll(master_.get(), keys);
}

bool Terminal::pump(milliseconds timeout)
{
    pollfd fds[2] = {{master_.get(), POLLIN, 0},
                     {ended_ || !pidfd_ ? -1 : pidfd_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        fail("poll");
    if (fds[0].revents != 0) {
        char buf[4096];
        const ssize_t n = read(master_.get(), buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            fail("read the terminal");
        pending_.append(buf, moved(n));
    }
    if (!ended_ && (pidfd_ ? fds[1].revents != 0 : childHasEnded(pid_)))
        ended_ = true;
    return ready > 0;
}

std::string Terminal::take()
{
    return std::exchange(pending_, std::string());
}

template <typename Done>
void Terminal::pumpUntil(Done done, const std::string& forWhat, milliseconds tick)
{
    Watch watch(pid_, cpuLimitFor(0), started_);
    auto quiet = Clock::now();
    while (!done()) {
        if (pump(tick)) {
            watch.activity();
            quiet = Clock::now();
        }
        // Once it has ended, what it wrote last may still be on its way.
        if (ended_ && Clock::now() - quiet >= asleepLimit)
            return;
        if (ended_)
            continue;
        if (const auto why = watch.hung())
            throw std::runtime_error(
                "the program on the terminal " + *why + ", and was killed; the test was waiting " +
                forWhat + ", and it had written " + excerpt(pending_) + " since the last read");
    }
}

std::string Terminal::readUntil(std::string_view tail)
{
    pumpUntil([&] { return std::string_view(pending_).ends_with(tail); },
              "for " + excerpt(tail) + " at the end of the screen");
    return take();
}

std::string Terminal::readUntilShown(std::string_view text)
{
    pumpUntil([&] { return pending_.find(text) != std::string::npos; }, "for " + excerpt(text));
    return take();
}

std::string Terminal::readFor(milliseconds period)
{
    for (const auto end = Clock::now() + period; Clock::now() < end;)
        pump(std::chrono::ceil<milliseconds>(end - Clock::now()));
    return take();
}

int Terminal::timesAwake(milliseconds period)
{
    int awake = 0;
    for (const auto end = Clock::now() + period; Clock::now() < end;) {
        pump(milliseconds(10));
        if (!ended_ && !asleep(sample(pid_).state))
            ++awake;
    }
    return awake;
}

namespace {

// Whether a signal sent to `pid` has yet to be taken.
bool signalPending(pid_t pid)
{
    const std::string status = fileOfProcess(pid, "status");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
        const std::size_t at = status.find(field);
        if (at != std::string::npos &&
            std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) != 0)
            return true;
    }
    return false;
}

} // namespace

void Terminal::waitUntilAsleep()
{
    pumpUntil([this] { return ended_ || (!awake(pid_) && !signalPending(pid_)); },
              "for it to sleep", milliseconds(10));
}

int Terminal::waitForEnd()
{
    pumpUntil([this] { return ended_; }, "for it to end");
    int status = 0;
    reap(pid_, &status);
    pid_ = -1;

    termios now{};
    if (tcgetattr(slave_.get(), &now) != 0)
        fail("tcgetattr");
    if (now.c_iflag != settings_.c_iflag || now.c_oflag != settings_.c_oflag ||
        now.c_cflag != settings_.c_cflag || now.c_lflag != settings_.c_lflag ||
        cfgetispeed(&now) != cfgetispeed(&settings_) ||
        cfgetospeed(&now) != cfgetospeed(&settings_) ||
        !std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(settings_.c_cc)))
        disturbed_.emplace_back("changed the terminal's settings");
    noteFlags("the terminal", flags_, fcntl(slave_.get(), F_GETFL), disturbed_);
    noteConfinement(status, disturbed_);
    noteLeftovers(*dir_, disturbed_);
    return status;
}

std::string Terminal::nextLine() const
{
    pollfd p{slave_.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return "";
    char buf[4096];
    const ssize_t n = read(slave_.get(), buf, sizeof buf);
    return std::string(buf, moved(n));
}

std::string excerpt(std::string_view text, std::size_t shown)
{
    std::string e = "\"";
    for (const char c : text.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            e += c;
        } else {
            constexpr const char* digits = "0123456789abcdef";
            e.append("\\x").append(1, digits[u >> 4]).append(1, digits[u & 0xf]);
        }
    }
    e += '"';
    if (text.size() > shown)
        e += "... (" + std::to_string(text.size()) + " bytes in all)";
    return e;
}
