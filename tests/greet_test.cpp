#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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

// From a regular file greet reads no further than the white space that ends
// the word, so `rest` is what the next reader of that file gets.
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

// What one run leaves of its input is what the next reader gets.
struct Sharing {
    const char* name;
    Input in;
    std::string input;
    std::string script; // run by sh, with greet as $0
    std::string out;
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
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SharesItsInput,
    testing::Values(Sharing{"TwoRunsInTurnOnOneFileGreetTwoNames", Input::File,
                            "Robin Lark\nFinch\n", R"("$0" && "$0")",
                            greeting("Robin") + greeting("Lark")},
                    // A pipe cannot be read back, and greet reads it a block at
                    // a time: what followed the word in that block is gone.
                    Sharing{"APipeReadInBlocksLeavesTheNextReaderNothingOfTheBlock", Input::Bytes,
                            "Robin Lark\nFinch\n", R"("$0" && cat)", greeting("Robin")}),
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

class Ignores : public testing::TestWithParam<Setting> {};

// Arguments and environment, a UTF-8 locale among them, change nothing. The
// word's UTF-8 no-break space is two bytes above 127, which stay in the word
// whether or not a program adopts that locale: this case cannot tell if the
// locale was adopted, only that the output does not change.
TEST_P(Ignores, ItsArgumentsAndEnvironment)
{
    Invocation run = fed("Robin\u00a0Lark Finch\n");
    run.args = GetParam().args;
    run.env = GetParam().env;
    expectGreets(greet(run), "Robin\u00a0Lark");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Ignores,
    testing::Values(
        Setting{"NoArgumentsAndTheTestsEnvironment", {}, std::nullopt},
        Setting{"AName", {"Lark"}, std::nullopt},
        Setting{"OptionsAndAName", {"--help", "-n", "Lark", "--"}, std::nullopt},
        Setting{"AnEmptyEnvironment", {}, std::vector<std::string>{}},
        Setting{"AUtf8Locale", {}, std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        Setting{"PosixlyCorrect", {}, std::vector<std::string>{"POSIXLY_CORRECT=1"}}),
    ByName());

// --- Faults of the standard streams -------------------------------------

struct Fault {
    const char* name;
    Input in;
    Output out;
    std::string err;    // the one line on standard error
    std::string stdOut; // what reaches standard output, when it is readable
    std::optional<std::size_t> room = std::nullopt; // as in Invocation::outputRoom
    std::vector<int> ignored = {};                  // signals greet starts with ignored
};
void PrintTo(const Fault& c, std::ostream* os)
{
    *os << c.name;
}

Result greetIn(const Fault& f)
{
    Invocation run = fed("Robin\n");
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
}

constexpr const char* writeFailed = "cannot write to standard output";
constexpr const char* readFailed = "cannot read the name";

INSTANTIATE_TEST_SUITE_P(
    Streams, Fails,
    testing::Values(Fault{"WhenStandardOutputIsFull", Input::Bytes, Output::DevFull,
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
                    Fault{"OnTheReadFirstWhenBothStreamsFail", Input::Directory, Output::DevFull,
                          message(readFailed, EISDIR), ""}),
    ByName());

TEST(OutOfMemory, FailsWithOneMessageAndStatus1)
{
#ifdef GREET_SHADOW_SANITIZER
    GTEST_SKIP() << "greet's sanitizer reserves far more address space than the limit allows";
#endif
    // The word is twice the whole address space the program may have, so
    // the read cannot succeed; the limit still leaves room to start.
    Invocation run = fed(std::string(128 << 20, 'r') + "\n");
    run.addressSpace = 64 << 20;
    const Result r = greet(run);
    EXPECT_EQ(r.err, message(readFailed, ENOMEM));
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(r.exitStatus, 1);
}

class EndsBySigpipe : public testing::TestWithParam<Fault> {};

TEST_P(EndsBySigpipe, AtItsDefault)
{
    const Result r = greetIn(GetParam());
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, GetParam().stdOut);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EndsBySigpipe,
    testing::Values(Fault{"WhenNothingReadsItsOutput", Input::Bytes, Output::BrokenPipe, "", ""},
                    Fault{"WhenTheReaderLeavesAfterThePrompt", Input::Bytes, Output::Captured, "",
                          std::string(prompt), prompt.size()}),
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

bool endsWith(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Starts `argv` on a new pseudo-terminal: the child's pid, and the
// terminal's master side in `master`.
pid_t startOnATerminal(std::vector<const char*> argv, int& master)
{
    argv.push_back(nullptr);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return pid;
}

void type(int master, const std::string& keys)
{
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

using namespace std::chrono_literals;
const auto never = [](const std::string&) { return false; };

TEST(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    int master = -1;
    const pid_t pid = startOnATerminal({greetPath()}, master);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    EXPECT_EQ(readScreen(master, 5s, [](const std::string& s) { return endsWith(s, prompt); }),
              prompt);

    // Having shown the prompt, it waits for the name: nothing more is
    // written and it has not ended.
    EXPECT_EQ(readScreen(master, 300ms, never), "");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);

    type(master, "Robin Lark\n");
    // The terminal echoes the line and turns each line feed into CR LF.
    EXPECT_EQ(readScreen(master, 5s, never), "Robin Lark\r\nHello, Robin\r\n");

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
}

// The rest of the typed line goes with the word: the next program to read
// the terminal gets only what is typed after it.
TEST(OnATerminal, TakesTheWholeTypedLine)
{
    int master = -1;
    const pid_t pid = startOnATerminal(
        {"/bin/sh", "-c", R"("$0"; read -r next; printf 'next: %s\n' "$next")", greetPath()},
        master);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    type(master, "Robin Lark\n");
    EXPECT_TRUE(
        endsWith(readScreen(master, 5s,
                            [](const std::string& s) { return endsWith(s, "Hello, Robin\r\n"); }),
                 "Hello, Robin\r\n"));
    type(master, "Finch\n");
    EXPECT_EQ(readScreen(master, 5s, never), "Finch\r\nnext: Finch\r\n");
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    close(master);
}

} // namespace
