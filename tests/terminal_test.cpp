// greet on a terminal: the prompt shown before it waits, the typed line
// taken whole however the terminal hands it over, lines after it left for
// the next reader, and what signals, keys and a closed terminal do to it.

#include "on_a_terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

// Its rows print as their names (greet.hpp).
using ::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by its argument

using namespace std::chrono_literals;

TEST_F(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    start();
    expectPrompt();
    // Having shown the prompt, it waits for the name.
    expectWaiting();
    expectGreetsOnTheTerminal("Robin Lark\n", "Robin");
    expectExitsWith(0);
}

// The rest of the typed line goes with the word: the next program to read
// the terminal, such as the shell, gets only what is typed after it.
TEST_F(OnATerminal, TakesTheWholeTypedLine)
{
    start();
    expectPrompt();
    expectGreetsOnTheTerminal("Robin Lark\n", "Robin");
    expectExitsWith(0);
    t().type("Finch\n");
    EXPECT_EQ(t().nextLine(), "Finch\n");
}

// A terminal hands over a typed line of up to 4096 bytes, its line end
// included, in one read, or in pieces: what arrived while a shell's line
// editor held the terminal comes first, without a line end. A reader that
// stops at the end of the word leaves the rest of a long line to the shell,
// which runs it: a pasted line must go whole with the word.
struct TypedLine {
    const char* name;
    std::string ahead; // typed before greet starts, while a shell's line editor holds the terminal
    std::string keys;  // typed once greet waits
    std::string word;
};

// Which of greet's streams is a file rather than the terminal.
enum class Redirected { None, Output, Errors };

void PrintTo(Redirected redirected, std::ostream* os)
{
    *os << (redirected == Redirected::Output   ? "its output in a file"
            : redirected == Redirected::Errors ? "its errors in a file"
                                               : "nothing redirected");
}

class TakesALongTypedLine : public OnATerminal,
                            public testing::WithParamInterface<std::tuple<TypedLine, Redirected>> {
};

TEST_P(TakesALongTypedLine, WholeLeavingNothingToTheNextReader)
{
    const auto& [line, redirected] = GetParam();
    const UniqueFd file = temporaryFile();
    TerminalRun run;
    if (redirected == Redirected::Output)
        run.streams[1] = file.get();
    if (redirected == Redirected::Errors)
        run.streams[2] = file.get();
    if (!line.ahead.empty())
        t().typeAhead(line.ahead);
    start(run);
    t().waitUntilAsleep();
    t().type(line.keys);
    // A line that Ctrl-D hands over has not ended: greet may wait for
    // Return or another Ctrl-D, as a reader of lines does.
    if (!line.keys.ends_with('\n')) {
        t().waitUntilAsleep();
        if (!t().hasEnded())
            t().type("\x04");
    }
    expectExitsWith(0);
    // The echo: each line feed as CR LF, and Ctrl-D not shown; what was
    // typed ahead was not echoed.
    std::string echo;
    for (const char c : line.keys)
        echo += c == '\n' ? "\r\n" : c == '\x04' ? "" : std::string(1, c);
    const bool shown = redirected != Redirected::Output;
    EXPECT_TRUE(
        sameBytes(t().readFor(0ms),
                  shown ? std::string(prompt) + echo + "Hello, " + line.word + "\r\n" : echo));
    EXPECT_TRUE(sameBytes(contentsOf(file.get()),
                          redirected == Redirected::Output ? greeting(line.word) : ""));
    t().type("Finch\n");
    EXPECT_TRUE(sameBytes(t().nextLine(), "Finch\n"));
}

// "Robin", blanks, and a command, `bytes` long with the line feed.
std::string lineWithACommand(std::size_t bytes)
{
    const std::string command = "echo LEAKED\n";
    return "Robin" + std::string(bytes - 5 - command.size(), ' ') + command;
}

// "Robin" and `blanks` blanks, without a line end.
std::string wordAndBlanks(std::size_t blanks)
{
    return "Robin" + std::string(blanks, ' ');
}

std::string restOfTheLine()
{
    return std::string(100, ' ') + "echo LEAKED\n";
}

// The line's name, and which stream is a file, if one is.
std::string nameOfTypedLine(const testing::TestParamInfo<std::tuple<TypedLine, Redirected>>& case_)
{
    const auto& [line, redirected] = case_.param;
    return std::string(line.name) + (redirected == Redirected::Output   ? "WithItsOutputInAFile"
                                     : redirected == Redirected::Errors ? "WithItsErrorsInAFile"
                                                                        : "");
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TakesALongTypedLine,
    testing::Combine(
        testing::Values(TypedLine{"OfAbout1KiB", "", lineWithACommand(1036), "Robin"},
                        TypedLine{"OfAbout2KiB", "", lineWithACommand(2117), "Robin"},
                        TypedLine{"OfAbout4KiB", "", lineWithACommand(4077), "Robin"},
                        TypedLine{"AsLongAsATerminalTakes", "", lineWithACommand(4096), "Robin"},
                        TypedLine{"WithTheWordLastAfterMoreThan1KiBOfBlanks", "",
                                  std::string(1100, ' ') + "Robin\n", "Robin"},
                        TypedLine{"WithAWordAcrossByte1024", "",
                                  std::string(1000, ' ') + std::string(100, 'r') +
                                      std::string(1100, ' ') + "echo LEAKED\n",
                                  std::string(100, 'r')},
                        TypedLine{"EndedByCtrlDAfterTheWord", "", "Robin echo LEAKED\x04", "Robin"},
                        // As a paste reaches a shell's line editor in pieces: the first
                        // before greet starts, the rest while it waits.
                        TypedLine{"TypedAheadInPartOfAbout500Bytes", wordAndBlanks(500),
                                  restOfTheLine(), "Robin"},
                        TypedLine{"TypedAheadInPartOfAbout3KiB", wordAndBlanks(3000),
                                  restOfTheLine(), "Robin"},
                        TypedLine{"TypedAheadInPartOfAbout4KiB", wordAndBlanks(4000),
                                  restOfTheLine(), "Robin"}),
        testing::Values(Redirected::None, Redirected::Output, Redirected::Errors)),
    nameOfTypedLine);

// Only the first line goes: lines typed while greet waits reach the next reader.
TEST_F(OnATerminal, LeavesLinesTypedAheadToTheNextReader)
{
    start();
    expectPrompt();
    t().type("Robin Lark\nFinch\n");
    expectExitsWith(0);
    EXPECT_EQ(t().nextLine(), "Finch\n");
    // The terminal echoes the second line as it takes it in, which may be
    // before the greeting or after it.
    const std::string screen = t().readFor(0ms);
    EXPECT_TRUE(screen == "Robin Lark\r\nFinch\r\nHello, Robin\r\n" ||
                screen == "Robin Lark\r\nHello, Robin\r\nFinch\r\n")
        << excerpt(screen);
}

// Lines typed before it starts, while a shell's line editor holds the
// terminal, reach it as one line, each Return a carriage return, as when
// `greet`, Return, `Robin Lark`, Return, `echo X` and Return are typed at
// once: it greets the first word without waiting, and the next reader gets
// the line after it whole, or nothing of it.
TEST_F(OnATerminal, GreetsFromLinesTypedBeforeItStarts)
{
    t().typeAhead("Robin Lark\recho X\r");
    start();
    expectExitsWith(0);
    EXPECT_EQ(t().readFor(0ms), std::string(prompt) + "Hello, Robin\r\n");
    t().type("Finch\n");
    const std::string next = t().nextLine();
    EXPECT_TRUE(next == "Finch\n" || next == "echo X\r") << "the next reader got " << excerpt(next);
}

// The prompt goes to standard output and nowhere else, even on a terminal:
// as `greet < name > out`, run from a shell on it.
TEST_F(OnATerminal, ShowsNothingWhenItsStreamsAreRedirected)
{
    const UniqueFd name = temporaryFile("Robin\n");
    const UniqueFd out = temporaryFile();
    start({.streams = {name.get(), out.get(), -1}});
    expectExitsWith(0);
    EXPECT_EQ(t().readFor(300ms), "");
    EXPECT_TRUE(sameBytes(contentsOf(out.get()), greeting("Robin")));
}

// As `greet < names` on a terminal: nothing is echoed, so the prompt and the
// greeting share one line, as on a pipe. It reads only the file: the line
// after its word stays there, and what was typed stays for the next reader.
TEST_F(OnATerminal, SharesALineWithTheGreetingWhenItsInputIsAFile)
{
    const UniqueFd name = temporaryFile("Robin Lark\nFinch\n");
    t().typeAhead("Wren\n");
    start({.streams = {name.get(), -1, -1}});
    EXPECT_EQ(t().readUntil("Hello, Robin\r\n"), std::string(prompt) + "Hello, Robin\r\n");
    expectExitsWith(0);
    EXPECT_EQ(readAvailable(name.get()), " Lark\nFinch\n");
    EXPECT_EQ(t().nextLine(), "Wren\n");
}

// As `greet > out` on a terminal: the prompt goes into the file with the
// greeting, and the terminal shows only the echo of what was typed.
TEST_F(OnATerminal, WritesThePromptToItsOutputWhenThatIsAFile)
{
    const UniqueFd out = temporaryFile();
    start({.streams = {-1, out.get(), -1}});
    t().waitUntilAsleep();
    t().type("Robin\n");
    expectExitsWith(0);
    EXPECT_EQ(t().readFor(300ms), "Robin\r\n");
    EXPECT_TRUE(sameBytes(contentsOf(out.get()), greeting("Robin")));
}

// With only its output failing, the prompt is lost, but it still waits for
// the name and reads it before it reports the write.
TEST_F(OnATerminal, WaitsForTheNameEvenWhenItsOutputFails)
{
    const UniqueFd full = openFile("/dev/full", O_WRONLY);
    start({.streams = {-1, full.get(), -1}});
    t().waitUntilAsleep();
    expectWaiting();
    t().type("Robin\n");
    const std::string report = message(writeFailed, ENOSPC);
    // The terminal turns the message's line feed into CR LF.
    const std::string shown = report.substr(0, report.size() - 1) + "\r\n";
    EXPECT_EQ(t().readUntil(shown), "Robin\r\n" + shown);
    expectExitsWith(1);
}

// While a person thinks, it sleeps: at every look it is waiting in its read,
// neither running nor waiting for a processor, however busy the machine is.
TEST_F(OnATerminal, WaitsWithoutUsingTheProcessor)
{
    start();
    expectPrompt();
    t().waitUntilAsleep();
    EXPECT_EQ(t().timesAwake(1s), 0);
    expectWaiting();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

// One greet waiting for a person holds up no other.
TEST_F(OnATerminal, LetsAnotherRunGreetWhileItWaits)
{
    start();
    expectPrompt();
    expectGreets(runGreet(reading("Finch\n")), "Finch");
    expectWaiting();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

// Closing its terminal ends it: by the hangup the kernel sends, or, when its
// read or its greeting fails first, with status 1 and the message.
TEST_F(OnATerminal, EndsWhenItsTerminalIsClosed)
{
    const UniqueFd errors = temporaryFile();
    start({.streams = {-1, -1, errors.get()}});
    expectPrompt();
    t().waitUntilAsleep();
    t().hangUp();
    const Status status = t().waitForEnd();
    const std::string said = contentsOf(errors.get());
    const std::vector<std::string> messages = {message(readFailed, EIO), message(writeFailed, EIO)};
    if (status == killedBy(SIGHUP)) {
        EXPECT_TRUE(said.empty() || said == messages[0] || said == messages[1]) << excerpt(said);
    } else {
        EXPECT_EQ(status, exitedWith(1));
        EXPECT_TRUE(said == messages[0] || said == messages[1]) << excerpt(said);
    }
    expectNothingDisturbed(t().disturbed());
}

// Options that quieten other programs leave the prompt on a terminal too.
struct TerminalArguments {
    const char* name;
    std::vector<std::string> args;
};

class OnATerminalIgnores : public OnATerminal,
                           public testing::WithParamInterface<TerminalArguments> {};

TEST_P(OnATerminalIgnores, ItsArguments)
{
    start({.args = GetParam().args});
    expectPrompt();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, OnATerminalIgnores,
                         testing::Values(TerminalArguments{"TheShortQuietOption", {"-q"}},
                                         TerminalArguments{"TheShortSilentOption", {"-s"}},
                                         TerminalArguments{"TheQuietOption", {"--quiet"}},
                                         TerminalArguments{"TheSilentOption", {"--silent"}},
                                         TerminalArguments{"TheHelpOption", {"--help"}}),
                         testing::PrintToStringParamName());

// What a person or a supervisor does to it while it waits at the prompt.
struct Disturbance {
    const char* name;
    void (*act)(const Terminal&);
    int endsBy = 0;             // the signal that ends it
    std::string screen = {};    // what the terminal shows after the prompt
    std::vector<int> ignored{}; // signals it starts with ignored
};

class WhileItWaits : public OnATerminal, public testing::WithParamInterface<Disturbance> {
  protected:
    // Starts it, waits in its read, where a signal that a handler took would
    // interrupt it, does the act, and waits until it has taken the signal:
    // typing first could end the read before it.
    void startAndAct(Where where = {})
    {
        start({.ignoredSignals = GetParam().ignored}, where);
        expectPrompt(where);
        t().waitUntilAsleep(where);
        reportingAt(where, [this] { GetParam().act(t()); });
        t().waitUntilAsleep(where);
    }
};

class EndsIt : public WhileItWaits {};

TEST_P(EndsIt, ByTheSignalAsOtherProgramsEnd)
{
    startAndAct();
    // By the signal itself, not an exit that looks like it: a shell's loop
    // stops only when its child dies by the signal.
    EXPECT_EQ(t().waitForEnd(), killedBy(GetParam().endsBy));
    expectNothingDisturbed(t().disturbed());
    const std::string& screen = GetParam().screen;
    EXPECT_EQ(screen.empty() ? t().readFor(300ms) : t().readUntil(screen), screen);
}

class LeavesItWaiting : public WhileItWaits {};

TEST_P(LeavesItWaiting, ThenItGreetsTheNameTyped)
{
    startAndAct();
    EXPECT_EQ(t().readFor(300ms), GetParam().screen);
    EXPECT_FALSE(t().hasEnded());
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

template <char Key>
void typeCtrl(const Terminal& term)
{
    term.type(std::string(1, Key & 0x1f));
}

template <int Signal>
void send(const Terminal& term)
{
    if (kill(term.pid(), Signal) != 0)
        throwSystemError("kill");
}

void stopAndContinue(const Terminal& term)
{
    send<SIGSTOP>(term);
    siginfo_t stopped{};
    if (waitid(P_PID, static_cast<id_t>(term.pid()), &stopped, WSTOPPED) != 0)
        throwSystemError("waitid");
    send<SIGCONT>(term);
}

void resizeTheWindow(const Terminal& term)
{
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    if (ioctl(term.master(), TIOCSWINSZ, &size) != 0)
        throwSystemError("ioctl TIOCSWINSZ");
}

// The terminal echoes Ctrl-C as ^C and Ctrl-\ as ^\; greet adds nothing.
INSTANTIATE_TEST_SUITE_P(Terminal, EndsIt,
                         testing::Values(Disturbance{"CtrlCBySigint", typeCtrl<'C'>, SIGINT, "^C"},
                                         Disturbance{"CtrlBackslashBySigquit", typeCtrl<'\\'>,
                                                     SIGQUIT, "^\\"},
                                         Disturbance{"Sigterm", send<SIGTERM>, SIGTERM},
                                         Disturbance{"Sighup", send<SIGHUP>, SIGHUP}),
                         testing::PrintToStringParamName());

// A signal ignored when it starts stays ignored: `nohup greet < names`
// outlives a hangup, and a background job of a script outlives Ctrl-C and
// Ctrl-\.
INSTANTIATE_TEST_SUITE_P(
    Terminal, LeavesItWaiting,
    testing::Values(
        Disturbance{"AStopAndAContinue", stopAndContinue},
        Disturbance{"AWindowResize", resizeTheWindow},
        Disturbance{"AHangupItStartedWithIgnored", send<SIGHUP>, 0, "", {SIGHUP}},
        // A key that sends a signal also empties the terminal's queues, so
        // each is typed alone.
        Disturbance{
            "CtrlCItStartedWithIgnoredAsABackgroundJob", typeCtrl<'C'>, 0, "^C", {SIGINT, SIGQUIT}},
        Disturbance{"CtrlBackslashItStartedWithIgnoredAsABackgroundJob",
                    typeCtrl<'\\'>,
                    0,
                    "^\\",
                    {SIGINT, SIGQUIT}},
        Disturbance{"ASigtermItStartedWithIgnored", send<SIGTERM>, 0, "", {SIGTERM}}),
    testing::PrintToStringParamName());

} // namespace
