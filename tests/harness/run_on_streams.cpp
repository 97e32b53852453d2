#include "harness/run_on_streams.hpp"

#include "harness/fd.hpp"
#include "harness/leftovers.hpp"
#include "harness/reap.hpp"
#include "harness/start.hpp"
#include "harness/text.hpp"
#include "harness/watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a kind of standard input does with Invocation::input.
struct Carrying {
    bool input;       // it carries the input
    bool fedAsItRuns; // the test feeds it through a pipe or a socket as the program runs
};

Carrying carrying(Input in)
{
    switch (in) {
    case Input::Pipe:
    case Input::PipeLeftOpen:
    case Input::NonBlockingPipe:
    case Input::Socket:
    case Input::SocketLeftOpen:
    case Input::ResetSocket:
        return {true, true};
    case Input::File:
        return {true, false};
    case Input::DevNull:
    case Input::Given:
    case Input::Closed:
    case Input::Directory:
    case Input::WriteOnly:
        break;
    }
    return {false, false};
}

// Rejects a run with a field set that its kinds of stream do not use.
void checkMeaning(const Invocation& run)
{
    const char* wrong = nullptr;
    if (!run.input.empty() && !carrying(run.in).input)
        wrong = "input, which only pipes, sockets and files carry";
    else if ((run.givenIn >= 0) != (run.in == Input::Given))
        wrong = "givenIn, which goes with Input::Given and only with it";
    else if ((run.givenOut >= 0) != (run.out == Output::Given))
        wrong = "givenOut, which goes with Output::Given and only with it";
    else if (run.readerTakes && run.out != Output::Pipe)
        wrong = "readerTakes, which is for Output::Pipe";
    else if (run.argv0 == Argv0::None && !run.args.empty())
        wrong = "args, which need an argv[0]";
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
    UniqueFd heldOut; // or the test's end of a full pipe, `filled` bytes of its own in it
    std::size_t filled = 0;
    UniqueFd errRead;
};

void openInput(const Invocation& run, Streams& s)
{
    switch (run.in) {
    case Input::Pipe:
    case Input::PipeLeftOpen:
    case Input::NonBlockingPipe: {
        Pipe p = makePipe();
        s.child[0] = std::move(p.readEnd);
        s.feed = std::move(p.writeEnd);
        if (run.in == Input::NonBlockingPipe) {
            writeAll(s.feed.get(), run.input); // a pipe holds 64 KiB before a write blocks
            s.fed = run.input.size();
            setFlag(s.child[0].get(), O_NONBLOCK);
        }
        setFlag(s.feed.get(), O_NONBLOCK);
        break;
    }
    case Input::Socket:
    case Input::SocketLeftOpen:
    case Input::ResetSocket: {
        SocketPair p = makeSocketPair();
        s.child[0] = std::move(p.one);
        s.feed = std::move(p.other);
        setFlag(s.feed.get(), O_NONBLOCK);
        // What the test's end leaves unread makes its close a reset.
        if (run.in == Input::ResetSocket)
            writeAll(s.child[0].get(), "x");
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
    case Input::WriteOnly:
        s.child[0] = openFile("/dev/null", O_WRONLY);
        break;
    }
}

void openOutput(const Invocation& run, Streams& s)
{
    switch (run.out) {
    case Output::Pipe:
    case Output::NonBlockingPipe: {
        Pipe p = makePipe();
        s.child[1] = std::move(p.writeEnd);
        s.outRead = std::move(p.readEnd);
        setFlag(s.outRead.get(), O_NONBLOCK);
        if (run.out == Output::NonBlockingPipe)
            setFlag(s.child[1].get(), O_NONBLOCK);
        break;
    }
    case Output::FullNonBlockingPipe:
    case Output::PipeFullForThePrompt: {
        Pipe p = makePipe();
        s.child[1] = std::move(p.writeEnd);
        setFlag(s.child[1].get(), O_NONBLOCK);
        const std::string filler(65536, 'x');
        for (ssize_t n = 0; n >= 0; s.filled += transferred(n))
            n = write(s.child[1].get(), filler.data(), filler.size());
        if (errno != EAGAIN)
            throwSystemError("fill a pipe");
        s.heldOut = std::move(p.readEnd);
        setFlag(s.heldOut.get(), O_NONBLOCK);
        break;
    }
    case Output::Socket: {
        SocketPair p = makeSocketPair();
        s.child[1] = std::move(p.one);
        s.outRead = std::move(p.other);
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
        s.child[1] = makePipe().writeEnd;
        break;
    case Output::BrokenSocket:
        s.child[1] = makeSocketPair().one;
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
        s.child[2] = std::move(p.writeEnd);
        s.errRead = std::move(p.readEnd);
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
    text.append(buf, transferred(n));
    if (reads != nullptr && n > 0)
        reads->emplace_back(buf, transferred(n));
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || n == 0 || text.size() == room)
        fd.reset();
    return n > 0;
}

// Whether the child has ended, as its pidfd, or else a look, tells.
bool ended(const Child& c, const pollfd& p)
{
    return c.pidfd ? p.revents != 0 : hasEnded(c.pid);
}

// Feeds the child its input and takes what it writes, until it has ended.
void exchange(Child& c, const Invocation& run, Streams& s, Result& result)
{
    const std::size_t room = run.readerTakes.value_or(SIZE_MAX);
    Watch watch(c.pid, userTimeFor(run.input.size()));
    for (bool done = false; !done;) {
        // While a reader with limited room is still there, or the output is
        // to be emptied once the child waits for its input, the input waits.
        const bool emptying = run.out == Output::PipeFullForThePrompt && s.heldOut;
        const bool held = (run.readerTakes && s.outRead) || emptying;
        if (s.feed && s.fed == run.input.size() && !held) {
            // The end of its input.
            if (run.in == Input::Pipe || run.in == Input::ResetSocket)
                s.feed.reset();
            else if (run.in == Input::Socket && shutdown(s.feed.get(), SHUT_WR) != 0)
                throwSystemError("shutdown");
        }
        const bool feeding = s.feed && s.fed < run.input.size() && !held;
        pollfd fds[5] = {{feeding ? s.feed.get() : -1, POLLOUT, 0},
                         {s.outRead.get(), POLLIN, 0},
                         {s.errRead.get(), POLLIN, 0},
                         {c.pidfd ? c.pidfd.get() : -1, POLLIN, 0},
                         {c.supervisor.fd(), POLLIN, 0}};
        const int ready = poll(fds, 5, static_cast<int>(sampling.count()));
        if (ready < 0 && errno != EINTR)
            throwSystemError("poll");
        if (ready > 0)
            watch.activity();
        if (fds[4].revents != 0)
            c.supervisor.serve();
        if (fds[0].revents != 0) {
            const ssize_t n =
                write(s.feed.get(), run.input.data() + s.fed, run.input.size() - s.fed);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throwSystemError("write to the child's input");
            s.fed += transferred(n);
        }
        if (fds[1].revents != 0)
            readSome(s.outRead, result.out, room);
        if (fds[2].revents != 0)
            readSome(s.errRead, result.err, SIZE_MAX, &result.errWrites);
        done = ended(c, fds[3]);
        if (emptying && !done && !awake(c.pid)) {
            const std::string filler = readAvailable(s.heldOut.get());
            if (filler.size() != s.filled)
                throw std::runtime_error("the program wrote to a full pipe");
            s.outRead = std::move(s.heldOut);
            watch.activity();
        }
        if (const auto why = done ? std::nullopt : watch.hung()) {
            killGroup(c.pid);
            const std::string taken = carrying(run.in).fedAsItRuns
                                          ? ", having taken " + std::to_string(s.fed) + " of the " +
                                                std::to_string(run.input.size()) +
                                                " bytes of its input"
                                          : "";
            throw std::runtime_error("the program " + *why + ", and was killed" + taken +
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

// A directory of its own holding a symbolic link named "hello" to a program.
class Link {
  public:
    explicit Link(const std::string& program)
    {
        std::filesystem::create_symlink(std::filesystem::absolute(program), path());
    }
    std::string path() const { return dir_.path() / "hello"; }

  private:
    TemporaryDirectory dir_{"greet-link"};
};

Result run(const std::string& program, const Invocation& run)
{
    checkMeaning(run);
    std::optional<uid_t> user = run.user;
    if (run.ordinaryUser && !user && geteuid() == 0)
        user = ordinaryUserId;
    const RunDirectory dir(user);
    Streams s = openStreams(run);

    std::array<int, 3> flagsBefore{};
    ChildSetup setup;
    for (std::size_t i = 0; i < 3; ++i) {
        setup.fds[i] = s.child[i].get();
        flagsBefore[i] = s.child[i] ? fcntl(s.child[i].get(), F_GETFL) : 0;
    }
    setup.descriptor3 = s.descriptor3.get();
    setup.directory = dir.fd();
    setup.inChild.limits = run.limits;
    setup.inChild.ignoredSignals = run.ignoredSignals;
    setup.inChild.user = user;
    setup.inChild.inheritedChild = run.inheritedChild;
    if (run.ordinaryUser)
        setup.inChild.hardLimits.assign(std::begin(ordinaryLimits), std::end(ordinaryLimits));
    std::optional<Link> link;
    std::string path = program;
    std::vector<std::string> settings{"HOME=" + dir.path(), "TMPDIR=" + dir.path()};
    std::vector<std::string> args;
    switch (run.argv0) {
    case Argv0::Path:
        args.push_back(program);
        break;
    case Argv0::BareName:
        args.push_back(std::filesystem::path(program).filename().string());
        settings.push_back(pathOf(std::filesystem::path(program).parent_path()));
        setup.inChild.searchPath = true;
        break;
    case Argv0::Link:
        link.emplace(program);
        path = link->path();
        args.push_back(path);
        break;
    case Argv0::None:
        break;
    }
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env = run.env.value_or(inheritedEnvironment(settings));
    if (run.env && setup.inChild.searchPath)
        env.insert(env.begin(), settings.back()); // the first PATH is the one searched
    Child c = startProgram({path, args, env}, setup);

    Result result;
    exchange(c, run, s, result);
    int waitStatus = 0;
    reap(c.pid, &waitStatus);
    c.inherited.reap();
    result.status = statusOf(waitStatus);

    result.disturbed = c.supervisor.refused();
    noteKilledBySigsys(waitStatus, result.disturbed);
    for (std::size_t i = 0; i < 3; ++i)
        noteFlags(streamNames[i], flagsBefore[i], s.child[i] ? fcntl(s.child[i].get(), F_GETFL) : 0,
                  result.disturbed);
    noteLeftovers(dir, result.disturbed);

    if (run.in == Input::File) {
        result.unread = readAvailable(s.child[0].get());
    } else if (carrying(run.in).fedAsItRuns && run.in != Input::ResetSocket) {
        setFlag(s.child[0].get(), O_NONBLOCK);
        result.unread = readAvailable(s.child[0].get()) + run.input.substr(s.fed);
    }
    if (run.out == Output::File)
        result.out = contentsOf(s.child[1].get());
    if (s.heldOut)
        result.out = readAvailable(s.heldOut.get()).substr(s.filled);
    return result;
}

} // namespace

Result runChild(const std::string& program, const Invocation& invocation, Where where)
{
    return reportingAt(where, [&] { return run(program, invocation); });
}
