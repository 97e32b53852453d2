// How greet fails when its streams do: it exits 1 after one message, written
// at once, or ends by SIGPIPE or SIGXFSZ at their defaults, as other filters
// do; and what it has written by then.

#include "greet.hpp"
#include "skips.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

// A file-size limit that cuts the greeting short after "Hel".
constexpr std::size_t cutAfterHel = prompt.size() + 3;

// How greet ends: by exiting 1 after `message`, whole in one write, or by a
// signal at its default, with nothing on standard error.
struct Ending {
    Status status;
    std::string message;
};

Ending exitsWith1(const char* what, int error)
{
    return {exitedWith(1), message(what, error)};
}

// With standard error closed, it has nowhere to say why.
Ending exitsWith1Unheard()
{
    return {exitedWith(1), ""};
}

Ending endedBy(int signal)
{
    return {killedBy(signal), ""};
}

// A run on failing streams; `input` is what a pipe or a file carries, and
// must be empty for the other kinds.
// The fields are in the order a row reads best, whatever padding that takes.
struct Fault { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    Input in = Input::Pipe;
    std::string input = "Robin Lark\n";
    Output out = Output::Pipe;
    std::optional<std::size_t> readerTakes = std::nullopt; // as in Invocation
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
    std::vector<int> ignored = {}; // signals greet starts with ignored
    bool errorClosed = false;
    Ending ends = {};
    std::string stdOut = {}; // what reaches standard output, if readable
    Argv0 argv0 = Argv0::Path;
    std::optional<std::vector<std::string>> env = std::nullopt;
    Where where = {};
};

class Fails : public Table<Fault> {};

TEST_P(Fails, AsOtherFiltersDo)
{
    const Fault& f = GetParam();
    if (f.env == germanUser() && !std::filesystem::exists(germanMessages))
        GTEST_SKIP() << skips::noGermanMessages(germanMessages);
    Invocation run = reading(f.input, f.in);
    run.out = f.out;
    run.readerTakes = f.readerTakes;
    if (f.fileSizeLimit)
        run.limits = {{RLIMIT_FSIZE, *f.fileSizeLimit}};
    run.ignoredSignals = f.ignored;
    run.errorClosed = f.errorClosed;
    run.argv0 = f.argv0;
    run.env = f.env;
    const Result r = runGreet(run);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.status, f.ends.status);
    if (f.ends.status.signal == 0) {
        // Whole in one write, so that no other writer's line can land inside it.
        EXPECT_EQ(r.errWrites, f.ends.message.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{f.ends.message});
        // A failed run, too, leaves the next reader of a file what followed the word.
        if (f.in == Input::File) {
            EXPECT_EQ(r.unread, " Lark\n");
        }
    } else {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, f.stdOut);
}

std::vector<Fault> faults()
{
    return {
        Fault{.name = "ExitingWith1WhenStandardOutputIsFull",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC)},
        Fault{.name = "ExitingWith1WhenStandardOutputIsFullReadingAFile",
              .in = Input::File,
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC)},
        Fault{.name = "ExitingWith1WhenStandardOutputIsClosed",
              .out = Output::Closed,
              .ends = exitsWith1(writeFailed, EBADF)},
        // A closed output, like any failed one, is found by writing, after
        // the read: `{ greet >&-; greet; } < names` greets by the second name.
        Fault{.name = "ExitingWith1WhenStandardOutputIsClosedReadingAFile",
              .in = Input::File,
              .out = Output::Closed,
              .ends = exitsWith1(writeFailed, EBADF)},
        Fault{.name = "ExitingWith1OnTheReadFirstWhenStandardOutputIsClosedAndInputADirectory",
              .in = Input::Directory,
              .input = "",
              .out = Output::Closed,
              .ends = exitsWith1(readFailed, EISDIR)},
        Fault{.name = "ExitingWith1OnTheReadFirstWhenBothStandardInputAndOutputAreClosed",
              .in = Input::Closed,
              .input = "",
              .out = Output::Closed,
              .ends = exitsWith1(readFailed, EBADF)},
        // A full pipe that its reader made non-blocking takes nothing, not
        // even the prompt.
        Fault{.name = "ExitingWith1WhenStandardOutputIsAFullNonBlockingPipe",
              .out = Output::FullNonBlockingPipe,
              .ends = exitsWith1(writeFailed, EAGAIN)},
        // Its reader empties the pipe while greet waits for the name: the
        // greeting could be written, but the prompt was lost.
        Fault{.name = "ExitingWith1WhenOnlyThePromptCannotBeWritten",
              .out = Output::PipeFullForThePrompt,
              .ends = exitsWith1(writeFailed, EAGAIN)},
        Fault{.name = "ExitingWith1WhenNothingReadsItsOutputAndSigpipeIsIgnored",
              .out = Output::BrokenPipe,
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE)},
        // The prompt is written; only the greeting fails.
        Fault{.name = "ExitingWith1WhenTheGreetingPassesAFileSizeLimit",
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenTheGreetingPassesAFileSizeLimitReadingAFile",
              .in = Input::File,
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt)},
        // The greeting's first write is short; what is left of it fails.
        Fault{.name = "ExitingWith1WhenAFileSizeLimitCutsTheGreetingShort",
              .out = Output::File,
              .fileSizeLimit = cutAfterHel,
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt) + "Hel"},
        Fault{.name = "ExitingWith1WhenTheReaderLeavesAfterThePromptAndSigpipeIsIgnored",
              .readerTakes = prompt.size(),
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenStandardInputIsClosed",
              .in = Input::Closed,
              .input = "",
              .ends = exitsWith1(readFailed, EBADF),
              .stdOut = std::string(prompt)},
        // As nohup leaves it on a terminal: /dev/null, open for writing only.
        Fault{.name = "ExitingWith1WhenStandardInputIsOpenOnlyForWriting",
              .in = Input::WriteOnly,
              .input = "",
              .ends = exitsWith1(readFailed, EBADF),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectory",
              .in = Input::Directory,
              .input = "",
              .ends = exitsWith1(readFailed, EISDIR),
              .stdOut = std::string(prompt)},
        // It does not turn to standard output to say why: that holds the prompt alone.
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectoryAndStandardErrorIsClosed",
              .in = Input::Directory,
              .input = "",
              .errorClosed = true,
              .ends = exitsWith1Unheard(),
              .stdOut = std::string(prompt)},
        // A reset is not the end of the input: what follows may be lost.
        Fault{.name = "ExitingWith1WhenItsSocketIsResetBeforeAWord",
              .in = Input::ResetSocket,
              .input = "",
              .ends = exitsWith1(readFailed, ECONNRESET),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenItsSocketIsResetInsideTheWord",
              .in = Input::ResetSocket,
              .input = "Rob",
              .ends = exitsWith1(readFailed, ECONNRESET),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1OnTheReadFirstWhenItsSocketIsResetAndStandardOutputIsClosed",
              .in = Input::ResetSocket,
              .input = "",
              .out = Output::Closed,
              .ends = exitsWith1(readFailed, ECONNRESET)},
        Fault{.name = "ExitingWith1WhenStandardInputIsNonBlockingWithNothingToRead",
              .in = Input::NonBlockingPipe,
              .input = "",
              .ends = exitsWith1(readFailed, EAGAIN),
              .stdOut = std::string(prompt)},
        // A part of a word is not a word: more of it may be on its way.
        Fault{.name = "ExitingWith1WhenStandardInputIsNonBlockingAndRunsDryInsideTheWord",
              .in = Input::NonBlockingPipe,
              .input = "Rob",
              .ends = exitsWith1(readFailed, EAGAIN),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1OnTheReadFirstWhenBothStreamsFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::DevFull,
              .ends = exitsWith1(readFailed, EISDIR)},
        // Its messages name it greet, however it is started.
        Fault{.name = "ExitingWith1WhenStartedByItsBareNameAndStandardOutputIsFull",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC),
              .argv0 = Argv0::BareName},
        Fault{.name = "ExitingWith1WhenStartedThroughALinkNamedHelloAndStandardOutputIsFull",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC),
              .argv0 = Argv0::Link},
        Fault{.name = "ExitingWith1WhenStartedWithAnEmptyArgvAndStandardInputIsADirectory",
              .in = Input::Directory,
              .input = "",
              .ends = exitsWith1(readFailed, EISDIR),
              .stdOut = std::string(prompt),
              .argv0 = Argv0::None},
        // Its messages are in English, whatever the user's language.
        Fault{.name = "ExitingWith1InEnglishWhenStandardInputIsADirectoryForAGermanUser",
              .in = Input::Directory,
              .input = "",
              .ends = exitsWith1(readFailed, EISDIR),
              .stdOut = std::string(prompt),
              .env = germanUser()},
        Fault{.name = "ExitingWith1InEnglishWhenStandardOutputIsFullForAGermanUser",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC),
              .env = germanUser()},
        // What nobody reads it still reads, and it reports a read error.
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectoryAndItsOutputIsDevNull",
              .in = Input::Directory,
              .input = "",
              .out = Output::DevNull,
              .ends = exitsWith1(readFailed, EISDIR)},
        Fault{.name = "ExitingWith1WhenNothingReadsItsSocketAndSigpipeIsIgnored",
              .out = Output::BrokenSocket,
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE)},
        Fault{.name = "BySigpipeWhenNothingReadsItsSocket",
              .out = Output::BrokenSocket,
              .ends = endedBy(SIGPIPE)},
        Fault{.name = "BySigpipeWhenNothingReadsItsOutput",
              .out = Output::BrokenPipe,
              .ends = endedBy(SIGPIPE)},
        Fault{.name = "BySigpipeWhenTheReaderLeavesAfterThePrompt",
              .readerTakes = prompt.size(),
              .ends = endedBy(SIGPIPE),
              .stdOut = std::string(prompt)},
        // The prompt's write comes first and ends it before the read.
        Fault{.name = "BySigpipeWhenNothingReadsItsOutputAndTheReadWouldFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::BrokenPipe,
              .ends = endedBy(SIGPIPE)},
        // The limit is a soft one, below the hard limit: greet could raise
        // it, and must not.
        Fault{.name = "BySigxfszWhenTheGreetingPassesAFileSizeLimit",
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ends = endedBy(SIGXFSZ),
              .stdOut = std::string(prompt)},
        Fault{.name = "BySigxfszWhenAFileSizeLimitCutsTheGreetingShort",
              .out = Output::File,
              .fileSizeLimit = cutAfterHel,
              .ends = endedBy(SIGXFSZ),
              .stdOut = std::string(prompt) + "Hel"},
        // What fits of the prompt is written, and the read never comes.
        Fault{.name = "BySigxfszWhenThePromptPassesAFileSizeLimitAndTheReadWouldFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::File,
              .fileSizeLimit = 10,
              .ends = endedBy(SIGXFSZ),
              .stdOut = "Please tel"},
    };
}

INSTANTIATE_TEST_SUITE_P(Streams, Fails, testing::ValuesIn(faults()),
                         testing::PrintToStringParamName());

} // namespace
