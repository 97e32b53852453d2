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

// All 256 bytes but the six that are white space, in order: a word that
// ends early at any of them, or loses or changes any, differs.
std::string everyByteButWhiteSpace()
{
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (c != ' ' && (c < '\t' || c > '\r'))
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
             "\x01\x08\x0e\x1b\x7f", "\n"},
        Word{"EveryByteButTheSixWhiteSpaceBytesAsPartOfTheWord", everyByteButWhiteSpace() + "\n",
             everyByteButWhiteSpace(), "\n"},
        Word{"AOneLetterWord", "R\n", "R", "\n"},
        // What a well-meaning program might tidy in a name that a person
        // typed or an editor saved, and greet leaves as it is.
        Word{"ACaseKeptAsTyped", "rOBIN lARK\n", "rOBIN", " lARK\n"},
        Word{"PunctuationKeptAsTyped", "\"O'Brien-Smith,\". Lark\n", "\"O'Brien-Smith,\".",
             " Lark\n"},
        Word{"ADecomposedAccentUnnormalised", "Zoe\u0308 Lark\n", "Zoe\u0308", " Lark\n"},
        Word{"UnicodeSpacesAndLineBreaksAsPartOfTheWord",
             "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit Owl\n",
             "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit", " Owl\n"},
        Word{"InvisibleCharactersAsPartOfTheWord", "\ufeffRo\u00adb\u200bi\u200dn\u2060\n",
             "\ufeffRo\u00adb\u200bi\u200dn\u2060", "\n"},
        Word{"AnEscapeSequenceUnchanged", "\x1b[1;31mRobin\x1b[0m\n", "\x1b[1;31mRobin\x1b[0m",
             "\n"},
        // Nothing in the word is a directive, an escape or an expansion.
        Word{"FormatDirectivesAndBackslashesAsTyped", "%s%n%%\\n\\t\\x41 Lark\n",
             "%s%n%%\\n\\t\\x41", " Lark\n"},
        Word{"ShellSyntaxAsTyped", "$USER~/*?`id`$(id);|&<> Lark\n", "$USER~/*?`id`$(id);|&<>",
             " Lark\n"}),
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
    const Result r = greetALongWord(Input::Bytes);
    expectGreets(r, std::string(GetParam().letters, 'r'));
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
    requireRunnable(greetPath()); // what sh would say of it is less plain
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

// Arguments and environment, a UTF-8 locale among them, change nothing. A
// program that took on that locale and read wide characters would end the
// word at its ideographic space or its em space, which are white space there.
TEST_P(Ignores, ItsArgumentsAndEnvironment)
{
    expectGreets(greet(fedInSetting("Robin\u3000Lark\u2003Finch Wren\n")),
                 "Robin\u3000Lark\u2003Finch");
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

std::string message(const std::string& what, int error)
{
    return "greet: " + what + ": " + std::strerror(error) + "\n";
}

constexpr const char* writeFailed = "cannot write to standard output";
constexpr const char* readFailed = "cannot read the name";

// Room for the prompt and "Hel", the start of the greeting.
constexpr std::size_t roomForHel = prompt.size() + 3;

// A run on failing streams; `input` is what a pipe or a file carries.
struct Failure {
    const char* name;
    Input in = Input::Bytes;
    std::string input = "Robin Lark\n";
    Output out = Output::Captured;
    std::optional<std::size_t> room = std::nullopt; // as in Invocation::outputRoom
    std::vector<int> ignored = {};                  // signals greet starts with ignored
    std::string err;                                // its one message
    std::string stdOut = {};                        // what reaches standard output, if readable
};
void PrintTo(const Failure& c, std::ostream* os)
{
    *os << c.name;
}

class Fails : public testing::TestWithParam<Failure> {};

TEST_P(Fails, WithOneMessageInOneWriteAndStatus1)
{
    const Failure& f = GetParam();
    Invocation run = fed(f.input);
    run.in = f.in;
    run.out = f.out;
    run.outputRoom = f.room;
    run.ignoredSignals = f.ignored;
    const Result r = greet(run);
    // Whole in one write, so that no other writer's line can land inside it.
    EXPECT_EQ(r.errWrites, std::vector<std::string>{f.err});
    EXPECT_EQ(r.out, f.stdOut);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.signal, 0);
    // A failed run, too, leaves the next reader of a file what followed the word.
    if (f.in == Input::File) {
        EXPECT_EQ(r.unread, " Lark\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Fails,
    testing::Values(Failure{.name = "WhenStandardOutputIsFull",
                            .out = Output::DevFull,
                            .err = message(writeFailed, ENOSPC)},
                    Failure{.name = "WhenStandardOutputIsFullReadingAFile",
                            .in = Input::File,
                            .out = Output::DevFull,
                            .err = message(writeFailed, ENOSPC)},
                    Failure{.name = "WhenStandardOutputIsClosed",
                            .out = Output::Closed,
                            .err = message(writeFailed, EBADF)},
                    Failure{.name = "WhenNothingReadsItsOutputAndSigpipeIsIgnored",
                            .out = Output::BrokenPipe,
                            .ignored = {SIGPIPE},
                            .err = message(writeFailed, EPIPE)},
                    // The prompt is written; only the greeting fails.
                    Failure{.name = "WhenTheGreetingPassesAFileSizeLimit",
                            .out = Output::File,
                            .room = prompt.size(),
                            .ignored = {SIGXFSZ},
                            .err = message(writeFailed, EFBIG),
                            .stdOut = std::string(prompt)},
                    Failure{.name = "WhenTheGreetingPassesAFileSizeLimitReadingAFile",
                            .in = Input::File,
                            .out = Output::File,
                            .room = prompt.size(),
                            .ignored = {SIGXFSZ},
                            .err = message(writeFailed, EFBIG),
                            .stdOut = std::string(prompt)},
                    // The greeting's first write is short; what is left of it fails.
                    Failure{.name = "WhenAFileSizeLimitCutsTheGreetingShort",
                            .out = Output::File,
                            .room = roomForHel,
                            .ignored = {SIGXFSZ},
                            .err = message(writeFailed, EFBIG),
                            .stdOut = std::string(prompt) + "Hel"},
                    Failure{.name = "WhenTheReaderLeavesAfterThePromptAndSigpipeIsIgnored",
                            .room = prompt.size(),
                            .ignored = {SIGPIPE},
                            .err = message(writeFailed, EPIPE),
                            .stdOut = std::string(prompt)},
                    Failure{.name = "WhenStandardInputIsClosed",
                            .in = Input::Closed,
                            .err = message(readFailed, EBADF),
                            .stdOut = std::string(prompt)},
                    Failure{.name = "WhenStandardInputIsADirectory",
                            .in = Input::Directory,
                            .err = message(readFailed, EISDIR),
                            .stdOut = std::string(prompt)},
                    Failure{.name = "WhenStandardInputIsNonBlockingWithNothingToRead",
                            .in = Input::Waiting,
                            .input = "",
                            .err = message(readFailed, EAGAIN),
                            .stdOut = std::string(prompt)},
                    // A part of a word is not a word: more of it may be on its way.
                    Failure{.name = "WhenStandardInputIsNonBlockingAndRunsDryInsideTheWord",
                            .in = Input::Waiting,
                            .input = "Rob",
                            .err = message(readFailed, EAGAIN),
                            .stdOut = std::string(prompt)},
                    Failure{.name = "OnTheReadFirstWhenBothStreamsFail",
                            .in = Input::Directory,
                            .out = Output::DevFull,
                            .err = message(readFailed, EISDIR)}),
    ByName());

// A run that a signal at its default ends, with nothing on standard error.
struct Ending {
    const char* name;
    Input in = Input::Bytes;
    Output out = Output::Captured;
    std::optional<std::size_t> room = std::nullopt; // as in Invocation::outputRoom
    int signal;
    std::string stdOut = {}; // what reaches standard output, if readable
};
void PrintTo(const Ending& c, std::ostream* os)
{
    *os << c.name;
}

class EndsBy : public testing::TestWithParam<Ending> {};

TEST_P(EndsBy, TheSignalAtItsDefault)
{
    const Ending& e = GetParam();
    Invocation run = fed("Robin Lark\n");
    run.in = e.in;
    run.out = e.out;
    run.outputRoom = e.room;
    const Result r = greet(run);
    EXPECT_EQ(r.signal, e.signal);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, e.stdOut);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EndsBy,
    testing::Values(Ending{.name = "SigpipeWhenNothingReadsItsOutput",
                           .out = Output::BrokenPipe,
                           .signal = SIGPIPE},
                    Ending{.name = "SigpipeWhenTheReaderLeavesAfterThePrompt",
                           .room = prompt.size(),
                           .signal = SIGPIPE,
                           .stdOut = std::string(prompt)},
                    // The prompt's write comes first and ends it before the read.
                    Ending{.name = "SigpipeWhenNothingReadsItsOutputAndTheReadWouldFail",
                           .in = Input::Directory,
                           .out = Output::BrokenPipe,
                           .signal = SIGPIPE},
                    Ending{.name = "SigxfszWhenTheGreetingPassesAFileSizeLimit",
                           .out = Output::File,
                           .room = prompt.size(),
                           .signal = SIGXFSZ,
                           .stdOut = std::string(prompt)},
                    Ending{.name = "SigxfszWhenAFileSizeLimitCutsTheGreetingShort",
                           .out = Output::File,
                           .room = roomForHel,
                           .signal = SIGXFSZ,
                           .stdOut = std::string(prompt) + "Hel"},
                    // What fits of the prompt is written, and the read never comes.
                    Ending{.name = "SigxfszWhenThePromptPassesAFileSizeLimitAndTheReadWouldFail",
                           .in = Input::Directory,
                           .out = Output::File,
                           .room = 10,
                           .signal = SIGXFSZ,
                           .stdOut = "Please tel"}),
    ByName());

// --- Under an address-space limit ---------------------------------------

// Small beside what a long word needs, large beside what greet needs to start.
constexpr rlim_t memoryLimit = 32 << 20;

// A sanitizer that maps shadow memory cannot start under memoryLimit. The
// compiler that built these tests, and with them greet, says whether it used
// one; a sanitized greet that GREET names is not seen, and fails these tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GREET_SHADOW_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define GREET_SHADOW_SANITIZER
#endif
#endif

#ifdef GREET_SHADOW_SANITIZER
#define SKIP_UNDER_A_SANITIZER()                                                                   \
    GTEST_SKIP() << "built with a sanitizer, which cannot start under the address-space limit"
#else
#define SKIP_UNDER_A_SANITIZER() (void)0
#endif

// Greet needs no more memory than its word: an ordinary name fits.
TEST(UnderAnAddressSpaceLimit, GreetsAnOrdinaryName)
{
    SKIP_UNDER_A_SANITIZER();
    Invocation run = fed("Robin Lark\n");
    run.addressSpace = memoryLimit;
    expectGreets(greet(run), "Robin");
}

struct Exhaustion {
    const char* name;
    Output out;
    std::string stdOut; // what reaches standard output, if readable
};
void PrintTo(const Exhaustion& c, std::ostream* os)
{
    *os << c.name;
}

class OutOfMemory : public testing::TestWithParam<Exhaustion> {};

TEST_P(OutOfMemory, FailsWithOneMessageAndStatus1)
{
    SKIP_UNDER_A_SANITIZER();
    // A word longer than all the memory greet may have cannot be read whole.
    Invocation run = fed(std::string(memoryLimit + 1, 'r') + "\n");
    run.out = GetParam().out;
    run.addressSpace = memoryLimit;
    const Result r = greet(run);
    EXPECT_EQ(r.errWrites, std::vector<std::string>{message(readFailed, ENOMEM)});
    EXPECT_TRUE(sameBytes(r.out, GetParam().stdOut));
    EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, OutOfMemory,
    testing::Values(Exhaustion{"WhileReadingALongWord", Output::Captured, std::string(prompt)},
                    // The failed allocation, not the write, is what is reported.
                    Exhaustion{"WhileReadingALongWordEvenWhenStandardOutputIsFull", Output::DevFull,
                               ""}),
    ByName());

// --- On a terminal ------------------------------------------------------

using namespace std::chrono_literals;

// Reads from the terminal's master side until `done` holds for what was
// read, the other side closes, nothing comes for `quiet`, or 10 s pass.
template <typename Done>
std::string readScreen(int master, std::chrono::milliseconds quiet, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string screen;
    while (!done(screen) && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) // EIO once the program has ended
            break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen;
}

const auto never = [](const std::string&) { return false; };

// Greet, then the shell's own read of the next line from the terminal.
constexpr const char* greetThenReadALine = R"("$0"; read -r next; printf 'next: %s\n' "$next")";

// A program on a pseudo-terminal, killed if a failed test leaves it running.
class OnATerminal : public testing::Test {
  protected:
    void start(const std::vector<std::string>& argv) { t = startOnATerminal(argv); }
    // Greet, started by a shell on the terminal running `script`, with greet as $0.
    void startInAShell(const std::string& script)
    {
        requireRunnable(greetPath()); // what sh would say of it is less plain
        start({"/bin/sh", "-c", script, greetPath()});
    }
    int master() const { return t.master; }
    pid_t pid() const { return t.pid; }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(write(t.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()))
            << std::strerror(errno);
    }

    // It is waiting for input: nothing more is written and it has not ended.
    void expectWaiting() const
    {
        EXPECT_EQ(readScreen(t.master, 300ms, never), "");
        EXPECT_EQ(waitpid(t.pid, nullptr, WNOHANG), 0);
    }

    // Waits for the program to end, which it must do soon, by exiting with `code`.
    void expectExitsWith(int code)
    {
        const std::optional<int> status = waitFor(t.pid, 3s);
        ASSERT_TRUE(status) << "it had not ended within 3 s of the screen being read";
        t.pid = -1;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code)
            << "wait status " << *status;
    }

    void TearDown() override
    {
        if (t.pid > 0)
            killGroup(t.pid);
        if (t.master >= 0)
            close(t.master);
    }

  private:
    Terminal t{-1, -1};
};

TEST_F(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    start({greetPath()});
    EXPECT_EQ(readScreen(master(), 5s, [](const std::string& s) { return endsWith(s, prompt); }),
              prompt);

    // Having shown the prompt, it waits for the name.
    expectWaiting();

    ASSERT_NO_FATAL_FAILURE(type("Robin Lark\n"));
    // The terminal echoes the line and turns each line feed into CR LF.
    EXPECT_EQ(readScreen(master(), 2s, never), "Robin Lark\r\nHello, Robin\r\n");
    expectExitsWith(0);
}

// The rest of the typed line goes with the word: the next program to read
// the terminal, such as the shell, gets only what is typed after it.
TEST_F(OnATerminal, TakesTheWholeTypedLine)
{
    startInAShell(greetThenReadALine);
    ASSERT_NO_FATAL_FAILURE(type("Robin Lark\n"));
    const std::string screen = readScreen(
        master(), 5s, [](const std::string& s) { return endsWith(s, "Hello, Robin\r\n"); });
    EXPECT_TRUE(endsWith(screen, "Hello, Robin\r\n")) << testing::PrintToString(screen);
    ASSERT_NO_FATAL_FAILURE(type("Finch\n"));
    EXPECT_EQ(readScreen(master(), 2s, never), "Finch\r\nnext: Finch\r\n");
    expectExitsWith(0);
}

// Only the first line goes: lines typed before greet reads reach the next reader.
TEST_F(OnATerminal, LeavesLinesTypedAheadToTheNextReader)
{
    startInAShell(greetThenReadALine);
    ASSERT_NO_FATAL_FAILURE(type("Robin Lark\nFinch\n"));
    const std::string screen = readScreen(master(), 2s, never);
    // The echo of the typing may come before or after the prompt.
    EXPECT_TRUE(endsWith(screen, "Hello, Robin\r\nnext: Finch\r\n"))
        << testing::PrintToString(screen);
    expectExitsWith(0);
}

// The prompt goes to standard output and nowhere else, even on a terminal.
TEST_F(OnATerminal, ShowsNothingWhenItsStreamsAreRedirected)
{
    startInAShell(R"(echo Robin | "$0" >/dev/null; echo "status $?")");
    EXPECT_EQ(readScreen(master(), 2s, never), "status 0\r\n");
    expectExitsWith(0);
}

// With only its output failing, the prompt is lost, but it still waits for
// the name and reads it before it reports the write.
TEST_F(OnATerminal, WaitsForTheNameEvenWhenItsOutputFails)
{
    startInAShell(R"(exec "$0" >/dev/full)");
    expectWaiting();
    ASSERT_NO_FATAL_FAILURE(type("Robin\n"));
    const std::string report = message(writeFailed, ENOSPC);
    // The terminal turns the message's line feed into CR LF.
    EXPECT_EQ(readScreen(master(), 2s, never),
              "Robin\r\n" + report.substr(0, report.size() - 1) + "\r\n");
    expectExitsWith(1);
}

} // namespace
