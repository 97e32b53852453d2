#include "harness/confine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Which calls of a kind could break the promise.
enum class When {
    Always,
    Writing,        // its flags open the file to create, truncate or write it
    StartsAProcess, // a clone that does not share the memory, or waits as vfork does
    Deadline,       // a wait whose timeout, in milliseconds, is more than 0
    DeadlineGiven,  // a wait given a timeout at all: its pointer is not null
    SocketDeadline, // SO_RCVTIMEO or SO_SNDTIMEO, after which a socket's reads or writes give up
};

struct Rule {
    const char* name;
    const char* breaks; // the promise such a call breaks: "which ..."
    int call;
    When when;
    int path;         // the argument that names a file, or -1
    int directory;    // the argument a relative path is taken from, or -1 for the working directory
    int flags;        // the argument that holds open's flags, or -1
    bool nullIsFine;  // the null device may be opened this way
    int timeout = -1; // the argument that holds a wait's timeout, or -1
};

constexpr std::uint32_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// The calls the manual's sentence rules out, by what each would break.
// clang-format off
constexpr Rule rules[] = {
    // name          which ...                      call            when                  path dir flags /dev/null
    {"creat",       "creates or truncates a file", SYS_creat,      When::Always,         0,  -1, -1,  true},
    {"open",        "creates or writes a file",    SYS_open,       When::Writing,        0,  -1,  1,  true},
    {"openat",      "creates or writes a file",    SYS_openat,     When::Writing,        1,   0,  2,  true},
    {"truncate",    "truncates a file",            SYS_truncate,   When::Always,         0,  -1, -1, false},
    {"mkdir",       "creates a directory",         SYS_mkdir,      When::Always,         0,  -1, -1, false},
    {"mkdirat",     "creates a directory",         SYS_mkdirat,    When::Always,         1,   0, -1, false},
    {"mknod",       "creates a file",              SYS_mknod,      When::Always,         0,  -1, -1, false},
    {"mknodat",     "creates a file",              SYS_mknodat,    When::Always,         1,   0, -1, false},
    {"link",        "creates a link",              SYS_link,       When::Always,         1,  -1, -1, false},
    {"linkat",      "creates a link",              SYS_linkat,     When::Always,         3,   2, -1, false},
    {"symlink",     "creates a link",              SYS_symlink,    When::Always,         1,  -1, -1, false},
    {"symlinkat",   "creates a link",              SYS_symlinkat,  When::Always,         2,   1, -1, false},
    {"rename",      "renames a file",              SYS_rename,     When::Always,         0,  -1, -1, false},
    {"renameat",    "renames a file",              SYS_renameat,   When::Always,         1,   0, -1, false},
    {"renameat2",   "renames a file",              SYS_renameat2,  When::Always,         1,   0, -1, false},
    {"unlink",      "removes a file",              SYS_unlink,     When::Always,         0,  -1, -1, false},
    {"unlinkat",    "removes a file",              SYS_unlinkat,   When::Always,         1,   0, -1, false},
    {"rmdir",       "removes a directory",         SYS_rmdir,      When::Always,         0,  -1, -1, false},
    {"socket",      "opens a socket",              SYS_socket,     When::Always,        -1,  -1, -1, false},
    {"socketpair",  "opens a socket",              SYS_socketpair, When::Always,        -1,  -1, -1, false},
    {"fork",        "starts a process",            SYS_fork,       When::Always,        -1,  -1, -1, false},
    {"vfork",       "starts a process",            SYS_vfork,      When::Always,        -1,  -1, -1, false},
    {"clone",       "starts a process",            SYS_clone,      When::StartsAProcess,-1,  -1, -1, false},
    {"setsid",      "leaves its session",          SYS_setsid,     When::Always,        -1,  -1, -1, false},
    {"setpgid",     "leaves its process group",    SYS_setpgid,    When::Always,        -1,  -1, -1, false},
    // greet waits for the name as long as it takes: a fault that ends the
    // wait would show only after it, so the wait's own deadline is refused.
    //                                                                                              timeout
    {"alarm",       "arms a timer that could end its wait", SYS_alarm,         When::Always,        -1, -1, -1, false},
    {"setitimer",   "arms a timer that could end its wait", SYS_setitimer,     When::Always,        -1, -1, -1, false},
    {"timer_create", "makes a timer that could end its wait", SYS_timer_create, When::Always,       -1, -1, -1, false},
    {"timerfd_create", "makes a timer that could end its wait", SYS_timerfd_create, When::Always,   -1, -1, -1, false},
    {"nanosleep",   "sleeps for a time that could end its wait", SYS_nanosleep, When::Always,      -1, -1, -1, false},
    {"clock_nanosleep", "sleeps for a time that could end its wait", SYS_clock_nanosleep, When::Always, -1, -1, -1, false},
    {"poll",        "gives its wait a deadline",   SYS_poll,       When::Deadline,      -1,  -1, -1, false, 2},
    {"epoll_wait",  "gives its wait a deadline",   SYS_epoll_wait, When::Deadline,      -1,  -1, -1, false, 3},
    {"epoll_pwait", "gives its wait a deadline",   SYS_epoll_pwait, When::Deadline,     -1,  -1, -1, false, 3},
    {"ppoll",       "gives its wait a deadline",   SYS_ppoll,      When::DeadlineGiven, -1,  -1, -1, false, 2},
    {"select",      "gives its wait a deadline",   SYS_select,     When::DeadlineGiven, -1,  -1, -1, false, 4},
    {"pselect6",    "gives its wait a deadline",   SYS_pselect6,   When::DeadlineGiven, -1,  -1, -1, false, 4},
    {"epoll_pwait2", "gives its wait a deadline",  SYS_epoll_pwait2, When::DeadlineGiven, -1, -1, -1, false, 3},
    {"setsockopt",  "gives a socket's reads or writes a deadline", SYS_setsockopt, When::SocketDeadline, -1, -1, -1, false},
};
// clang-format on

// Calls whose arguments a filter cannot read, or whose work it cannot see,
// look unknown: the C library falls back to clone and openat, which it can.
constexpr int unknown[] = {SYS_clone3, SYS_openat2, SYS_io_uring_setup};

const Rule* ruleFor(int call)
{
    const auto* found = std::find_if(std::begin(rules), std::end(rules),
                                     [call](const Rule& r) { return r.call == call; });
    return found != std::end(rules) ? found : nullptr;
}

// The path a call names, read from the caller's memory: at most PATH_MAX
// bytes, and "" when the call names none.
std::string pathOf(const seccomp_notif& call, const Rule& rule)
{
    if (rule.path < 0)
        return "";
    const UniqueFd memory(
        open(("/proc/" + std::to_string(call.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[256];
    for (auto at = static_cast<off_t>(call.data.args[rule.path]); memory && text.size() < 4096;) {
        // Never across a page: the next one may not be mapped.
        const auto room = static_cast<std::size_t>(4096 - at % 4096);
        const ssize_t n = pread(memory.get(), buf, std::min(sizeof buf, room), at);
        if (n <= 0)
            break;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const std::size_t end = got.find('\0');
        text.append(got.substr(0, end));
        if (end != std::string_view::npos)
            break;
        at += n;
    }
    return text;
}

// Whether `path`, as the child named it, is the null device.
bool namesTheNullDevice(const seccomp_notif& call, const Rule& rule, const std::string& path)
{
    std::string seen = path;
    if (!path.empty() && path.front() != '/') {
        const auto dir =
            rule.directory >= 0 ? static_cast<int>(call.data.args[rule.directory]) : AT_FDCWD;
        seen = "/proc/" + std::to_string(call.pid) +
               (dir == AT_FDCWD ? "/cwd/" : "/fd/" + std::to_string(dir) + "/") + path;
    }
    struct stat st {};
    return stat(seen.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

std::string describeOpenFlags(std::uint64_t flags)
{
    std::string s = (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                    : (flags & O_ACCMODE) == O_RDWR ? "O_RDWR"
                                                    : "O_RDONLY";
    for (const auto& [flag, name] :
         {std::pair{O_CREAT, "O_CREAT"}, {O_TRUNC, "O_TRUNC"}, {O_APPEND, "O_APPEND"}})
        if ((flags & static_cast<std::uint64_t>(flag)) != 0)
            s.append("|").append(name);
    return s;
}

std::string describeCall(const Rule& rule, const seccomp_data& call, const std::string& path)
{
    std::string args;
    if (rule.path >= 0)
        args = "\"" + path + "\"";
    if (rule.flags >= 0)
        args += ", " + describeOpenFlags(call.args[rule.flags]);
    return std::string("called ") + rule.name + "(" + args + "), which " + rule.breaks;
}

} // namespace

std::vector<sock_filter> confinementFilter()
{
    constexpr std::uint32_t ask = SECCOMP_RET_USER_NOTIF;
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t number = offsetof(seccomp_data, nr);
    // The low half of an argument, which holds every flag tested here.
    auto argument = [](int i) {
        return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * std::size_t(i));
    };
    auto call = [](int c) { return static_cast<std::uint32_t>(c); };
    std::vector<sock_filter> p{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        // The x32 calls, numbered from bit 30, would bypass the numbers below.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    for (const int c : unknown) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(c), 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    // Each rule's test ends in a return, so the number need not be loaded again.
    for (const Rule& r : rules) {
        switch (r.when) {
        case When::Always:
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 1));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            break;
        case When::Writing:
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 4));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(r.flags)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, writing, 0, 1));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
            break;
        case When::StartsAProcess:
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 5));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 1, 0));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
            break;
        case When::Deadline: // 0 does not wait, and a negative timeout is none
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 5));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(r.timeout)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0x7fffffff, 1, 0));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
            break;
        case When::SocketDeadline: // SOL_SOCKET, and SO_RCVTIMEO or SO_SNDTIMEO, old or new
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 9));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 6));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)));
            // Each test jumps to the one ask, past the tests after it.
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVTIMEO_OLD, 3, 0));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_SNDTIMEO_OLD, 2, 0));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVTIMEO_NEW, 1, 0));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_SNDTIMEO_NEW, 0, 1));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
            break;
        case When::DeadlineGiven: // both halves of the pointer
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(r.call), 0, 6));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(r.timeout)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(r.timeout) + 4));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, ask));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
            break;
        }
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    return p;
}

UniqueFd confineThisProcess(const std::vector<sock_filter>& filter)
{
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return UniqueFd();
    // The listener closes on exec, so the program does not get it.
    return UniqueFd(static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)));
}

bool Supervisor::serve()
{
    bool served = false;
    for (pollfd p{listener_.get(), POLLIN, 0}; listener_ && poll(&p, 1, 0) > 0;) {
        if ((p.revents & POLLIN) == 0)
            break;
        seccomp_notif request{};
        if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            // The caller was interrupted, or has gone, since the poll.
            if (errno == EINTR || errno == ENOENT)
                continue;
            throwSystemError("receive a confined child's call");
        }
        served = true;
        seccomp_notif_resp response{};
        response.id = request.id;
        const Rule* rule = ruleFor(request.data.nr);
        const std::string path = rule != nullptr ? pathOf(request, *rule) : std::string();
        // What was read is the caller's only while the call still waits.
        if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0)
            continue;
        if (rule != nullptr && rule->nullIsFine && namesTheNullDevice(request, *rule, path)) {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response.error = -EPERM;
            refused_.push_back(rule != nullptr ? describeCall(*rule, request.data, path)
                                               : "made call " + std::to_string(request.data.nr));
        }
        if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno != ENOENT)
            throwSystemError("answer a confined child's call");
    }
    return served;
}
