#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::string_literals;

constexpr std::string_view prompt = "Please tell me your name ";

std::string greeting(const std::string& word)
{
    std::string g(prompt);
    g.reserve(prompt.size() + word.size() + 8); // one buffer, even for a long word
    return g.append("Hello, ").append(word).append("\n");
}

// The program under test: the one $GREET names, or else the one this build made.
const char* greetPath()
{
    const char* path = std::getenv("GREET");
    return path != nullptr && *path != '\0' ? path : GREET_PATH;
}

Result greet(const Invocation& run)
{
    return runChild(greetPath(), run);
}

Invocation fed(std::string input)
{
    Invocation run;
    run.input = std::move(input);
    return run;
}

// Names each case of a table after its `name` field.
struct ByName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& c) const
    {
        return c.param.name;
    }
};

// Equal bytes, or a failure that gives both lengths and the first offset
// that differs, with a few bytes of each around it: never the whole of a
// long string.
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
        actual.begin());
    const std::size_t from = at < 20 ? 0 : at - 20;
    auto excerpt = [from](const std::string& s) {
        return testing::PrintToString(s.substr(std::min(from, s.size()), 40));
    };
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first differing at byte " << at << "; from byte " << from
           << ":\n  actual:   " << excerpt(actual) << "\n  expected: " << excerpt(expected);
}

// An ordinary run: the greeting, nothing on standard error, status 0.
void expectGreets(const Result& r, const std::string& word)
{
    EXPECT_TRUE(sameBytes(r.out, greeting(word)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
}

// --- What is read, what is written back, and what is left -----------------

std::string bytesAbove127()
{
    std::string s;
    for (int c = 128; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

// Reading a regular file, greet leaves its offset right after the word, so
// `rest` is what the next reader of that file gets.
struct Word {
    const char* name;
    std::string input;
    std::string word;
    std::string rest;
};
// A failing case prints as its name rather than as raw bytes.
void PrintTo(const Word& c, std::ostream* os)
{
    *os << c.name;
}

class Greets : public testing::TestWithParam<Word> {};

TEST_P(Greets, TheFirstWordOfItsInput)
{
    expectGreets(greet(fed(GetParam().input)), GetParam().word);
}

TEST_P(Greets, FromAFileLeavingTheRestUnread)
{
    Invocation run = fed(GetParam().input);
    run.in = Input::File;
    const Result r = greet(run);
    expectGreets(r, GetParam().word);
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

INSTANTIATE_TEST_SUITE_P(
    Input, Greets,
    testing::Values(
        Word{"OneWordAndALineFeed", "Robin\n", "Robin", "\n"},
        Word{"OnlyTheFirstOfSeveralWords", "Robin Lark\nFinch\n", "Robin", " Lark\nFinch\n"},
        Word{"AfterLeadingLineFeedsBlanksAndTabs", "\n\n  \t Robin\n", "Robin", "\n"},
        Word{"AWordWithNoLineFeedBeforeEndOfInput", "Robin", "Robin", ""},
        Word{"AWordEndedByABlank", "Robin Lark", "Robin", " Lark"},
        Word{"AWordEndedByATab", "Robin\tLark", "Robin", "\tLark"},
        Word{"AWordEndedByALineFeed", "Robin\nLark", "Robin", "\nLark"},
        Word{"AWordEndedByAVerticalTab", "Robin\vLark", "Robin", "\vLark"},
        Word{"AWordEndedByAFormFeed", "Robin\fLark", "Robin", "\fLark"},
        Word{"AWordEndedByACarriageReturnWithoutIt", "Robin\r\n", "Robin", "\r\n"},
        Word{"NothingWhenInputEndsAtOnce", "", "", ""},
        Word{"NothingWhenInputIsWhiteSpaceOnly", " \n\t\v\f\r \n", "", ""},
        Word{"AUtf8NameUnchanged", "Zoë Ångström\n", "Zoë", " Ångström\n"},
        Word{"EveryByteAbove127AsPartOfTheWord", bytesAbove127() + "\n", bytesAbove127(), "\n"},
        Word{"ANulByteAsPartOfTheWord", "Ro\0bin\n"s, "Ro\0bin"s, "\n"},
        Word{"OtherControlCharactersAsPartOfTheWord", "\x01\x08\x0e\x1b\x7f\n",
             "\x01\x08\x0e\x1b\x7f", "\n"}),
    ByName());

// A word of `letters` letters, then `rest`: built in the test, so that only
// the case that needs megabytes allocates them.
struct LongWord {
    const char* name;
    std::size_t letters;
    std::string rest;
};
void PrintTo(const LongWord& c, std::ostream* os)
{
    *os << c.name;
}

class GreetsWhole : public testing::TestWithParam<LongWord> {
  protected:
    // The input is freed before the test builds what it expects.
    static Result greetALongWord(Input in)
    {
        Invocation run;
        run.in = in;
        run.input.reserve(GetParam().letters + GetParam().rest.size());
        run.input.append(GetParam().letters, 'r').append(GetParam().rest);
        return greet(run);
    }
};

TEST_P(GreetsWhole, ALongWordFromAPipe)
{
    expectGreets(greetALongWord(Input::Bytes), std::string(GetParam().letters, 'r'));
}

TEST_P(GreetsWhole, ALongWordFromAFileLeavingTheRestUnread)
{
    const Result r = greetALongWord(Input::File);
    expectGreets(r, std::string(GetParam().letters, 'r'));
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

INSTANTIATE_TEST_SUITE_P(Input, GreetsWhole,
                         testing::Values(
                             // More than one 4 KiB read of standard input.
                             LongWord{"OfSeveralThousandLetters", 5000, " Lark\n"},
                             LongWord{"OfSeveralMegabytes", 8 << 20, " Lark\n"}),
                         ByName());

bool endsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What one run leaves of its input is what the next reader gets.
struct Sharing {
    const char* name;
    Input in;
    std::string input;
    std::string script; // run by sh, with greet as $0
    std::string out;    // what the script writes first
    std::string tail;   // what may follow it: this, any end of it, or nothing
};
void PrintTo(const Sharing& c, std::ostream* os)
{
    *os << c.name;
}

class SharesItsInput : public testing::TestWithParam<Sharing> {};

TEST_P(SharesItsInput, WithTheNextReader)
{
    Invocation run = fed(GetParam().input);
    run.in = GetParam().in;
    run.args = {"-c", GetParam().script, greetPath()};
    const Result r = runChild("/bin/sh", run);
    // Standard error first: it says why, if sh could not run greet.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    const std::string& out = GetParam().out;
    ASSERT_TRUE(sameBytes(r.out.substr(0, out.size()), out));
    EXPECT_TRUE(endsWith(GetParam().tail, std::string_view(r.out).substr(out.size())))
        << "after " << testing::PrintToString(out) << " came "
        << testing::PrintToString(r.out.substr(out.size())) << ", which does not end "
        << testing::PrintToString(GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SharesItsInput,
                         testing::Values(Sharing{"TwoRunsInTurnOnOneFileGreetTwoNames", Input::File,
                                                 "Robin Lark\nFinch\n", R"("$0" && "$0")",
                                                 greeting("Robin") + greeting("Lark"), ""},
                                         // A pipe cannot be read back: what greet read past the
                                         // word is gone, but the next reader must get nothing that
                                         // was not after the word.
                                         Sharing{
                                             "APipeLeavesTheNextReaderAtMostWhatFollowedTheWord",
                                             Input::Bytes, "Robin Lark\nFinch\n", R"("$0" && cat)",
                                             greeting("Robin"), " Lark\nFinch\n"}),
                         ByName());

// --- Nothing but standard input matters ---------------------------------

struct Setting {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
};
void PrintTo(const Setting& c, std::ostream* os)
{
    *os << c.name;
}

class Ignores : public testing::TestWithParam<Setting> {
  protected:
    // `input`, with this case's arguments and environment.
    static Invocation fedInSetting(std::string input)
    {
        Invocation run = fed(std::move(input));
        run.args = GetParam().args;
        run.env = GetParam().env;
        return run;
    }
};

// Arguments and environment, a UTF-8 locale among them, change nothing. The
// word's UTF-8 no-break space is two bytes above 127, which stay in the word
// whether or not a program adopts that locale: this case cannot tell if the
// locale was adopted, only that the output does not change.
TEST_P(Ignores, ItsArgumentsAndEnvironment)
{
    expectGreets(greet(fedInSetting("Robin\u00a0Lark Finch\n")), "Robin\u00a0Lark");
}

// An empty name stays empty: nothing fills it in from the arguments or
// the environment.
TEST_P(Ignores, ItsArgumentsAndEnvironmentOnEmptyInput)
{
    expectGreets(greet(fedInSetting("")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Ignores,
    testing::Values(
        Setting{"NoArgumentsAndTheTestsEnvironment", {}, std::nullopt},
        Setting{"AName", {"Lark"}, std::nullopt},
        Setting{"OptionsAndAName", {"--help", "-n", "Lark", "--"}, std::nullopt},
        Setting{"TheVersionOption", {"--version"}, std::nullopt},
        Setting{"TheHelpOption", {"--help"}, std::nullopt},
        Setting{"TheUsersNames",
                {},
                std::vector<std::string>{"USER=Lark", "LOGNAME=Lark", "USERNAME=Lark", "NAME=Lark",
                                         "HOME=/home/lark"}},
        Setting{"AnEmptyEnvironment", {}, std::vector<std::string>{}},
        Setting{"AUtf8Locale", {}, std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        Setting{"PosixlyCorrect", {}, std::vector<std::string>{"POSIXLY_CORRECT=1"}}),
    ByName());

// --- Faults of the standard streams -------------------------------------

struct Fault {
    const char* name;
    Input in;
    Output out;
    std::string err;    // what reaches standard error
    std::string stdOut; // what reaches standard output, when it is readable
    std::optional<std::size_t> room = std::nullopt; // as in Invocation::outputRoom
    std::vector<int> ignored = {};                  // signals greet starts with ignored
    int signal = 0;                                 // the signal that ends it, if one does
};
void PrintTo(const Fault& c, std::ostream* os)
{
    *os << c.name;
}

// What followed the word in the input that greetIn feeds.
constexpr std::string_view afterTheWord = " Lark\n";

Result greetIn(const Fault& f)
{
    Invocation run = fed("Robin Lark\n");
    run.in = f.in;
    run.out = f.out;
    run.outputRoom = f.room;
    run.ignoredSignals = f.ignored;
    return greet(run);
}

std::string message(const std::string& what, int error)
{
    return "greet: " + what + ": " + std::strerror(error) + "\n";
}

class Fails : public testing::TestWithParam<Fault> {};

TEST_P(Fails, WithOneMessageAndStatus1)
{
    const Result r = greetIn(GetParam());
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, GetParam().stdOut);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.signal, 0);
    // A failed run, too, leaves the next reader of a file what followed the word.
    if (GetParam().in == Input::File) {
        EXPECT_EQ(r.unread, afterTheWord);
    }
}

constexpr const char* writeFailed = "cannot write to standard output";
constexpr const char* readFailed = "cannot read the name";

INSTANTIATE_TEST_SUITE_P(
    Streams, Fails,
    testing::Values(Fault{"WhenStandardOutputIsFull", Input::Bytes, Output::DevFull,
                          message(writeFailed, ENOSPC), ""},
                    Fault{"WhenStandardOutputIsFullReadingAFile", Input::File, Output::DevFull,
                          message(writeFailed, ENOSPC), ""},
                    Fault{"WhenStandardOutputIsClosed", Input::Bytes, Output::Closed,
                          message(writeFailed, EBADF), ""},
                    Fault{"WhenNothingReadsItsOutputAndSigpipeIsIgnored",
                          Input::Bytes,
                          Output::BrokenPipe,
                          message(writeFailed, EPIPE),
                          "",
                          std::nullopt,
                          {SIGPIPE}},
                    // The prompt is written; only the greeting fails.
                    Fault{"WhenTheGreetingPassesAFileSizeLimit",
                          Input::Bytes,
                          Output::File,
                          message(writeFailed, EFBIG),
                          std::string(prompt),
                          prompt.size(),
                          {SIGXFSZ}},
                    Fault{"WhenTheGreetingPassesAFileSizeLimitReadingAFile",
                          Input::File,
                          Output::File,
                          message(writeFailed, EFBIG),
                          std::string(prompt),
                          prompt.size(),
                          {SIGXFSZ}},
                    Fault{"WhenTheReaderLeavesAfterThePromptAndSigpipeIsIgnored",
                          Input::Bytes,
                          Output::Captured,
                          message(writeFailed, EPIPE),
                          std::string(prompt),
                          prompt.size(),
                          {SIGPIPE}},
                    Fault{"WhenStandardInputIsClosed", Input::Closed, Output::Captured,
                          message(readFailed, EBADF), std::string(prompt)},
                    Fault{"WhenStandardInputIsADirectory", Input::Directory, Output::Captured,
                          message(readFailed, EISDIR), std::string(prompt)},
                    Fault{"WhenStandardInputIsNonBlockingWithNothingToRead", Input::Waiting,
                          Output::Captured, message(readFailed, EAGAIN), std::string(prompt)},
                    Fault{"OnTheReadFirstWhenBothStreamsFail", Input::Directory, Output::DevFull,
                          message(readFailed, EISDIR), ""}),
    ByName());

class OutOfMemory : public testing::TestWithParam<Fault> {};

TEST_P(OutOfMemory, FailsWithOneMessageAndStatus1)
{
#ifdef GREET_SHADOW_SANITIZER
    GTEST_SKIP() << "this build's sanitizer would reserve far more address space than the "
                    "limit allows";
#endif
    // The word is twice the whole address space the program may have, so
    // the read cannot succeed; the limit still leaves room to start.
    Invocation run = fed(std::string(128 << 20, 'r') + "\n");
    run.out = GetParam().out;
    run.addressSpace = 64 << 20;
    const Result r = greet(run);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_TRUE(sameBytes(r.out, GetParam().stdOut));
    EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, OutOfMemory,
    testing::Values(Fault{"WhileReadingALongWord", Input::Bytes, Output::Captured,
                          message(readFailed, ENOMEM), std::string(prompt)},
                    // The failed allocation, not the write, is what is reported.
                    Fault{"WhileReadingALongWordEvenWhenStandardOutputIsFull", Input::Bytes,
                          Output::DevFull, message(readFailed, ENOMEM), ""}),
    ByName());

class EndsBy : public testing::TestWithParam<Fault> {};

TEST_P(EndsBy, TheSignalAtItsDefault)
{
    const Result r = greetIn(GetParam());
    EXPECT_EQ(r.signal, GetParam().signal);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, GetParam().stdOut);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EndsBy,
    testing::Values(Fault{"SigpipeWhenNothingReadsItsOutput",
                          Input::Bytes,
                          Output::BrokenPipe,
                          "",
                          "",
                          std::nullopt,
                          {},
                          SIGPIPE},
                    Fault{"SigpipeWhenTheReaderLeavesAfterThePrompt",
                          Input::Bytes,
                          Output::Captured,
                          "",
                          std::string(prompt),
                          prompt.size(),
                          {},
                          SIGPIPE},
                    // The prompt's write comes first and ends it before the read.
                    Fault{"SigpipeWhenNothingReadsItsOutputAndTheReadWouldFail",
                          Input::Directory,
                          Output::BrokenPipe,
                          "",
                          "",
                          std::nullopt,
                          {},
                          SIGPIPE},
                    Fault{"SigxfszWhenTheGreetingPassesAFileSizeLimit",
                          Input::Bytes,
                          Output::File,
                          "",
                          std::string(prompt),
                          prompt.size(),
                          {},
                          SIGXFSZ},
                    // What fits of the prompt is written, and the read never comes.
                    Fault{"SigxfszWhenThePromptPassesAFileSizeLimitAndTheReadWouldFail",
                          Input::Directory,
                          Output::File,
                          "",
                          "Please tel",
                          10,
                          {},
                          SIGXFSZ}),
    ByName());

// --- On a terminal ------------------------------------------------------

// Reads from the terminal's master side until `done` holds for what was
// read, the other side closes, or nothing comes for `wait`.
template <typename Done>
std::string readScreen(int master, std::chrono::milliseconds wait, Done done)
{
    std::string screen;
    while (!done(screen)) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) // EIO once the program has ended
            break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen;
}

// A program on a pseudo-terminal, killed if a failed test leaves it running.
class OnATerminal : public testing::Test {
  protected:
    void start(const std::vector<std::string>& argv) { t = startOnATerminal(argv); }
    int master() const { return t.master; }
    pid_t pid() const { return t.pid; }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(write(t.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()))
            << std::strerror(errno);
    }

    // Waits for the program to end, which it must do by exiting with 0.
    void expectExitsWith0()
    {
        int status = 0;
        const pid_t child = std::exchange(t.pid, -1);
        if (waitpid(child, &status, 0) != child)
            status = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }

    void TearDown() override
    {
        if (t.pid > 0) {
            kill(t.pid, SIGKILL);
            waitpid(t.pid, nullptr, 0);
        }
        if (t.master >= 0)
            close(t.master);
    }

  private:
    Terminal t{-1, -1};
};

using namespace std::chrono_literals;
const auto never = [](const std::string&) { return false; };

TEST_F(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    start({greetPath()});
    EXPECT_EQ(readScreen(master(), 5s, [](const std::string& s) { return endsWith(s, prompt); }),
              prompt);

    // Having shown the prompt, it waits for the name: nothing more is
    // written and it has not ended.
    EXPECT_EQ(readScreen(master(), 300ms, never), "");
    EXPECT_EQ(waitpid(pid(), nullptr, WNOHANG), 0);

    ASSERT_NO_FATAL_FAILURE(type("Robin Lark\n"));
    // The terminal echoes the line and turns each line feed into CR LF.
    EXPECT_EQ(readScreen(master(), 5s, never), "Robin Lark\r\nHello, Robin\r\n");
    expectExitsWith0();
}

// The rest of the typed line goes with the word: the next program to read
// the terminal, such as the shell, gets only what is typed after it.
TEST_F(OnATerminal, TakesTheWholeTypedLine)
{
    start({"/bin/sh", "-c", R"("$0"; read -r next; printf 'next: %s\n' "$next")", greetPath()});
    ASSERT_NO_FATAL_FAILURE(type("Robin Lark\n"));
    const std::string screen = readScreen(
        master(), 5s, [](const std::string& s) { return endsWith(s, "Hello, Robin\r\n"); });
    EXPECT_TRUE(endsWith(screen, "Hello, Robin\r\n")) << testing::PrintToString(screen);
    ASSERT_NO_FATAL_FAILURE(type("Finch\n"));
    EXPECT_EQ(readScreen(master(), 5s, never), "Finch\r\nnext: Finch\r\n");
    expectExitsWith0();
}

} // namespace
