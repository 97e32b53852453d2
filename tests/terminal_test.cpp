// greet on a terminal: the prompt shown before it waits, the typed line
// taken whole however the terminal hands it over, lines after it left for
// the next reader, and what signals, keys and a closed terminal do to it.

#include "on_a_terminal.hpp"
#include "skips.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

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
    if (HasFatalFailure())
        return;
    t().type("Finch\n");
    EXPECT_EQ(t().nextLine(), "Finch\n");
}

// A terminal hands over a typed line of up to 4096 bytes, its line end
// included, in one read, or in pieces: what arrived while a shell's line
// editor held the terminal comes first, without a line end. A reader that
// stops at the end of the word leaves the rest of a long line to the shell,
// which runs it: a pasted line must go whole with the word, whatever bytes
// it holds, however long, however it ends, and however greet was started.
struct TypedLine {
    const char* name;
    std::string ahead = {}; // typed before greet starts, while a line editor holds the terminal
    std::string keys;       // typed once greet waits
    std::string word;
    Where where = {};
};

// How greet is started on the terminal: which of its streams are a file
// rather than the terminal, what its environment says of the terminal, and
// whether the terminal is its controlling terminal. None of it changes how
// it reads the terminal.
struct Started {
    const char* name; // what the row's name ends with
    bool outputInAFile = false;
    bool errorsInAFile = false;
    std::vector<std::string> env = {};
    std::vector<std::string> unset = {};
    bool controlling = true;
    Where where = {};
};

class TakesALongTypedLine : public OnATerminal,
                            public testing::WithParamInterface<std::tuple<TypedLine, Started>> {
    RowTrace line_{std::get<0>(GetParam())};
    RowTrace started_{std::get<1>(GetParam())};
};

// What the terminal shows of `keys` as it takes them in: a line feed as CR
// LF, another control character but a tab as ^ and a letter, and Ctrl-D,
// which hands the line over, not at all.
std::string echoOf(std::string_view keys)
{
    std::string echo;
    for (const char c : keys) {
        if (c == '\n')
            echo += "\r\n";
        else if (c != '\x04' && c != '\t' && static_cast<unsigned char>(c) < 0x20)
            echo.append(1, '^').append(1, static_cast<char>(c + 0x40));
        else if (c != '\x04')
            echo += c;
    }
    return echo;
}

TEST_P(TakesALongTypedLine, WholeLeavingNothingToTheNextReader)
{
    const auto& [line, started] = GetParam();
    const UniqueFd file = temporaryFile();
    TerminalRun run{.env = started.env, .unset = started.unset, .controlling = started.controlling};
    if (started.outputInAFile)
        run.streams[1] = file.get();
    if (started.errorsInAFile)
        run.streams[2] = file.get();
    if (!line.ahead.empty())
        t().typeAhead(line.ahead);
    start(run);
    t().waitUntilAsleep();
    t().type(line.keys);
    // Ctrl-D after something on the line hands it over without ending it:
    // greet may wait for Return or another Ctrl-D, as a reader of lines
    // does. At the start of a line it ends the input, and greet greets.
    const std::string_view last = std::string_view(line.keys).substr(line.keys.rfind('\n') + 1);
    if (last.size() > 1 && last.ends_with('\x04')) {
        t().waitUntilAsleep();
        if (!t().hasEnded())
            t().type("\x04");
    }
    expectExitsWith(0);
    if (HasFatalFailure())
        return;
    // What was typed ahead was not echoed.
    const std::string echo = echoOf(line.keys);
    EXPECT_TRUE(sameBytes(t().readFor(0ms),
                          started.outputInAFile
                              ? echo
                              : std::string(prompt) + echo + "Hello, " + line.word + "\r\n"));
    EXPECT_TRUE(
        sameBytes(contentsOf(file.get()), started.outputInAFile ? greeting(line.word) : ""));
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

std::string restOfTheLine(std::size_t blanks = 100)
{
    return std::string(blanks, ' ') + "echo LEAKED\n";
}

// What a new terminal does not take as data in a line, as Linux sets it up:
// the line ends (a carriage return becomes a line feed), and the keys that
// send a signal (Ctrl-C, Ctrl-\, Ctrl-Z), erase (Backspace, Ctrl-U, Ctrl-W),
// end the input (Ctrl-D), stop and start the output (Ctrl-S, Ctrl-Q),
// reprint the line (Ctrl-R) or quote the next key (Ctrl-V).
constexpr std::string_view notDataInALine = "\n\r\x03\x1c\x1a\x7f\x15\x17\x04\x13\x11\x12\x16";

std::string nameOfTypedLine(const testing::TestParamInfo<std::tuple<TypedLine, Started>>& case_)
{
    return std::string(std::get<0>(case_.param).name) + std::get<1>(case_.param).name;
}

// Each row is run once for each of startings()'s 8 rows: a new row is 8 tests.
std::vector<TypedLine> typedLines()
{
    return {
        TypedLine{.name = "OfAbout1KiB", .keys = lineWithACommand(1036), .word = "Robin"},
        TypedLine{.name = "OfAbout2KiB", .keys = lineWithACommand(2117), .word = "Robin"},
        TypedLine{.name = "OfAbout4KiB", .keys = lineWithACommand(4077), .word = "Robin"},
        TypedLine{
            .name = "AsLongAsATerminalTakes", .keys = lineWithACommand(4096), .word = "Robin"},
        TypedLine{.name = "WithTheWordLastAfterMoreThan1KiBOfBlanks",
                  .keys = std::string(1100, ' ') + "Robin\n",
                  .word = "Robin"},
        TypedLine{.name = "WithAWordAcrossByte1024",
                  .keys = std::string(1000, ' ') + std::string(100, 'r') + restOfTheLine(1100),
                  .word = std::string(100, 'r')},
        // Past the first read, so that a reader that stops early leaves
        // some of the line in the terminal.
        TypedLine{.name = "HoldingEveryByteATerminalTakesAsDataInALine",
                  .keys = "Robin " + everyByteBut(notDataInALine) + restOfTheLine(2000),
                  .word = "Robin"},
        // The word itself of every byte a terminal takes as data in a line, but
        // white space: written back unchanged, as the terminal shows it.
        TypedLine{.name = "WithAWordOfEveryByteATerminalTakesAsData",
                  .keys = everyByteBut(std::string(notDataInALine) + " \t\v\f") + restOfTheLine(),
                  .word = everyByteBut(std::string(notDataInALine) + " \t\v\f")},
        TypedLine{
            .name = "EndedByCtrlDAfterTheWord", .keys = "Robin echo LEAKED\x04", .word = "Robin"},
        TypedLine{.name = "EndedByCtrlDAtAnEmptyPrompt", .keys = "\x04", .word = ""},
        // Ctrl-D hands over what was typed, and adds nothing to it.
        TypedLine{.name = "WithCtrlDInsideTheWord", .keys = "Robin\x04Lark\n", .word = "RobinLark"},
        // As a paste reaches a shell's line editor in pieces: the first
        // before greet starts, the rest while it waits.
        TypedLine{.name = "TypedAheadInPartOfAbout500Bytes",
                  .ahead = wordAndBlanks(500),
                  .keys = restOfTheLine(),
                  .word = "Robin"},
        TypedLine{.name = "TypedAheadInPartOfAbout3KiB",
                  .ahead = wordAndBlanks(3000),
                  .keys = restOfTheLine(),
                  .word = "Robin"},
        TypedLine{.name = "TypedAheadInPartOfAbout4KiB",
                  .ahead = wordAndBlanks(4000),
                  .keys = restOfTheLine(),
                  .word = "Robin"},
        // Longer than a terminal takes in one line, in two pieces.
        TypedLine{.name = "TypedAheadInPartOfAbout4KiBThenAbout4KiBMore",
                  .ahead = wordAndBlanks(4000),
                  .keys = restOfTheLine(4000),
                  .word = "Robin"},
        // A line editor takes every byte as data, but a line end.
        TypedLine{.name = "TypedAheadHoldingEveryByteButALineEnd",
                  .ahead = "Robin " + everyByteBut("\n\r") + std::string(1500, ' '),
                  .keys = restOfTheLine(),
                  .word = "Robin"},
        // A Return that a line editor let through as a carriage return
        // ends the line, with nothing more to come.
        TypedLine{.name = "TypedAheadEndedByAReturnWithNothingAfterIt",
                  .ahead = "Robin\r",
                  .keys = "",
                  .word = "Robin"},
    };
}

std::vector<Started> startings()
{
    return {
        Started{.name = ""},
        Started{.name = "WithItsOutputInAFile", .outputInAFile = true},
        Started{.name = "WithItsErrorsInAFile", .errorsInAFile = true},
        // As `greet > out 2>&1`.
        Started{.name = "WithItsOutputAndErrorsInOneFile",
                .outputInAFile = true,
                .errorsInAFile = true},
        Started{.name = "WithoutTerm", .unset = {"TERM"}},
        Started{.name = "WithADumbTerm", .env = {"TERM=dumb"}},
        // A window 20 columns wide, a German user, and what else a shell holds.
        Started{.name = "InAUsersShellEnvironment", .env = usersShellVariables()},
        // As `setsid -w greet`: it reads the terminal, but has no
        // controlling terminal.
        Started{.name = "InASessionOfItsOwn", .controlling = false},
    };
}

// Every typed line with every way of starting greet (testing::Combine): a
// new row of either table is a test for each row of the other.
INSTANTIATE_TEST_SUITE_P(Terminal, TakesALongTypedLine,
                         testing::Combine(testing::ValuesIn(typedLines()),
                                          testing::ValuesIn(startings())),
                         nameOfTypedLine);

// What a terminal hands over at once may hold several lines: all that a
// shell's line editor left unread when it started greet, such as the rest
// of a paste, comes as one piece; and a line typed with a quoted Return
// (Ctrl-V Ctrl-M) holds a carriage return before its end. greet takes the
// piece that holds its word, and the pieces after it until one ends a line,
// so that whatever it leaves starts a line: a piece of a line reaching the
// shell would be run. A reader of 1 KiB at a time that stops at the first
// line end leaves the rest of a longer piece, from the middle of a line.
struct HandedOver {
    const char* name;
    std::string pending = {}; // in the terminal as one piece when greet starts
    std::string keys = {};    // typed once greet waits
    std::string word;
    Where where = {};
};

class TakesWhatTheTerminalHandsOver : public OnATerminal,
                                      public testing::WithParamInterface<HandedOver> {
    RowTrace row_{GetParam()};
};

// Whether `left`, what the next reader gets, is nothing or lines of what the
// row typed, from the start of one. A line ends at a line feed, or at a
// carriage return typed ahead, as a line editor lets Return through; a
// quoted one typed as greet waits ends nothing.
bool nothingOrWholeLines(const HandedOver& row, std::string_view left)
{
    const std::string typed = row.pending + row.keys;
    if (left.empty())
        return true;
    if (!std::string_view(typed).ends_with(left) || (left.back() != '\n' && left.back() != '\r'))
        return false;
    const std::size_t at = typed.size() - left.size();
    return at == 0 || typed[at - 1] == '\n' || (at <= row.pending.size() && typed[at - 1] == '\r');
}

TEST_P(TakesWhatTheTerminalHandsOver, WithTheWordLeavingTheNextReaderNoPieceOfALine)
{
    const HandedOver& row = GetParam();
    if (!row.pending.empty())
        t().typeAhead(row.pending);
    start();
    t().waitUntilAsleep();
    t().type(row.keys);
    expectExitsWith(0);
    if (HasFatalFailure())
        return;
    const std::string screen = t().readFor(0ms);
    const std::string greeted = "Hello, " + row.word + "\r\n";
    EXPECT_TRUE(screen.starts_with(prompt) && screen.ends_with(greeted))
        << "the screen is " << excerpt(screen) << ", not the prompt, the echo and "
        << excerpt(greeted);
    const std::string left = t().nextLine();
    EXPECT_TRUE(nothingOrWholeLines(row, left))
        << "the next reader gets " << excerpt(left) << ", a piece of a line";
}

// A line of `bytes` bytes, the line feed included: a comment that ends by
// naming a command, as a shell would run a piece of it.
std::string comment(std::size_t bytes)
{
    std::string line(bytes, 'x');
    line.front() = '#';
    return line.replace(bytes - 10, 10, "echo TAIL\n");
}

std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

std::vector<HandedOver> handedOver()
{
    const std::string name = "Robin Lark\n"; // 11 bytes
    return {
        // Its last line still to come: greet waits for its end.
        HandedOver{.name = "PendingWithItsLastLineUnended",
                   .pending = name + "echo TA",
                   .keys = "IL\n",
                   .word = "Robin"},
        // A line end 2 bytes before byte 1024, another line across it.
        HandedOver{.name = "PendingOfAbout1100BytesWithALineEndJustBefore1KiB",
                   .pending = name + comment(1011) + comment(80),
                   .word = "Robin"},
        HandedOver{.name = "PendingOfAbout2KiBInLinesOf100Bytes",
                   .pending = name + repeated(comment(100), 20),
                   .word = "Robin"},
        // The word ends in the second KiB, and lines go on past the second.
        HandedOver{.name = "PendingWithTheWordAcrossByte1024",
                   .pending = std::string(1000, '\n') + std::string(50, 'r') + " Lark\n" +
                              repeated(comment(100), 12),
                   .word = std::string(50, 'r')},
        // As much as a terminal holds, the word's line ending past 3 KiB.
        HandedOver{.name = "PendingAsMuchAsATerminalHoldsWithTheWordPast3KiB",
                   .pending = std::string(3000, ' ') + name + comment(1084),
                   .word = "Robin"},
        HandedOver{.name = "PendingAsMuchAsATerminalHoldsWithALineEndJustBefore4KiB",
                   .pending = name + comment(4070) + "echo TAIL\n" + "echo",
                   .keys = " TAIL\n",
                   .word = "Robin"},
        // Typed as the user pastes: the rest of the paste comes while greet waits.
        HandedOver{.name = "PendingInPartWithTheRestTypedAsItWaits",
                   .pending = name + comment(1500).substr(0, 1200),
                   .keys = comment(1500).substr(1200),
                   .word = "Robin"},
        HandedOver{.name = "TypedWithAQuotedReturnAsTheManualShows",
                   .keys = "Robin\x16\recho X\n",
                   .word = "Robin"},
        HandedOver{.name = "TypedWithAQuotedReturnInALineOfAbout1100Bytes",
                   .keys = "Robin\x16\r" + comment(1100),
                   .word = "Robin"},
        // A reader of 1 KiB at a time ends its first read there.
        HandedOver{.name = "TypedWithAQuotedReturnAsByte1024",
                   .keys = "Robin" + std::string(1018, ' ') + "\x16\r" + comment(100),
                   .word = "Robin"},
        HandedOver{.name = "TypedWithAQuotedReturnInALineOfAbout3KiB",
                   .keys = "Robin Lark\x16\r" + comment(3000),
                   .word = "Robin"},
    };
}

INSTANTIATE_TEST_SUITE_P(Terminal, TakesWhatTheTerminalHandsOver, testing::ValuesIn(handedOver()),
                         testing::PrintToStringParamName());

// Only the first line goes: lines typed while greet waits reach the next reader.
TEST_F(OnATerminal, LeavesLinesTypedAheadToTheNextReader)
{
    start();
    expectPrompt();
    t().type("Robin Lark\nFinch\n");
    expectExitsWith(0);
    if (HasFatalFailure())
        return;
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
    if (HasFatalFailure())
        return;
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
    if (HasFatalFailure())
        return;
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
    const std::string screen = t().readUntil("Hello, Robin\r\n");
    expectExitsWith(0);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(screen, std::string(prompt) + "Hello, Robin\r\n");
    EXPECT_EQ(readAvailable(name.get()), " Lark\nFinch\n");
    EXPECT_EQ(t().nextLine(), "Wren\n");
}

// Its output a terminal, as `greet < names` from a shell on it: the
// greeting writes back every byte of the word as it was, control bytes and
// escape sequences too, and leaves the terminal to show them.
TEST_F(OnATerminal, WritesBackEveryByteOfAWordFromAFileUnchanged)
{
    const std::string word = everyByteBut(" \t\n\v\f\r");
    const UniqueFd name = temporaryFile(word + "\n");
    start({.streams = {name.get(), -1, -1}});
    expectExitsWith(0);
    if (HasFatalFailure())
        return;
    // The terminal turns only the line feed into CR LF.
    EXPECT_TRUE(sameBytes(t().readFor(0ms), std::string(prompt) + "Hello, " + word + "\r\n"));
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
    if (HasFatalFailure())
        return;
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
    const std::string screen = t().readUntil(shown);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(screen, "Robin\r\n" + shown);
    expectExitsWith(1);
}

// On a terminal, as off it, its messages are in English, whatever the
// user's language: with its output failing, and with its input failing.
struct Report {
    const char* name;
    bool inputADirectory; // else its output is /dev/full, and a name is typed
    const char* what;
    int error;
    Where where = {};
};

class ReportsInEnglish : public OnATerminal, public testing::WithParamInterface<Report> {
    RowTrace row_{GetParam()};
};

TEST_P(ReportsInEnglish, ForAGermanUser)
{
    if (!std::filesystem::exists(germanMessages))
        GTEST_SKIP() << skips::noGermanMessages(germanMessages);
    const Report& row = GetParam();
    const UniqueFd failing = row.inputADirectory ? openFile("/", O_RDONLY | O_DIRECTORY)
                                                 : openFile("/dev/full", O_WRONLY);
    TerminalRun run{.env = germanUser()};
    run.streams[row.inputADirectory ? 0 : 1] = failing.get();
    start(run);
    if (!row.inputADirectory) {
        t().waitUntilAsleep();
        t().type("Robin\n");
    }
    const std::string report = message(row.what, row.error);
    // The terminal turns the message's line feed into CR LF.
    const std::string shown = report.substr(0, report.size() - 1) + "\r\n";
    const std::string screen = t().readUntil(shown);
    expectExitsWith(1);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(screen.ends_with(shown)) << "the screen is " << excerpt(screen);
}

std::vector<Report> reports()
{
    return {
        Report{.name = "WhenItsOutputFails",
               .inputADirectory = false,
               .what = writeFailed,
               .error = ENOSPC},
        Report{.name = "WhenItsInputFails",
               .inputADirectory = true,
               .what = readFailed,
               .error = EISDIR},
    };
}

INSTANTIATE_TEST_SUITE_P(Terminal, ReportsInEnglish, testing::ValuesIn(reports()),
                         testing::PrintToStringParamName());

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
    if (HasFatalFailure())
        return;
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

// Started with hangups ignored, as nohup starts it, it outlives the hangup
// that closing its terminal sends, but its read then fails: it says so and
// exits 1 at once, rather than wait on a terminal that is gone.
TEST_F(OnATerminal, ExitsWith1WhenItsTerminalIsClosedThoughItIgnoresHangups)
{
    const UniqueFd errors = temporaryFile();
    start({.streams = {-1, -1, errors.get()}, .ignoredSignals = {SIGHUP}});
    expectPrompt();
    t().waitUntilAsleep();
    t().hangUp();
    expectExitsWith(1);
    EXPECT_EQ(contentsOf(errors.get()), message(readFailed, EIO));
}

// The same once it holds the word and reads on to the end of its line: it
// is that read that fails, and the message gives its reason, not what the
// word's read left in errno.
TEST_F(OnATerminal, ExitsWith1WhenItsTerminalIsClosedAfterAWordAndCtrlDThoughItIgnoresHangups)
{
    const UniqueFd errors = temporaryFile();
    start({.streams = {-1, -1, errors.get()}, .ignoredSignals = {SIGHUP}});
    expectPrompt();
    t().type("Robin echo X\x04");
    t().waitUntilAsleep();
    t().hangUp();
    expectExitsWith(1);
    EXPECT_EQ(contentsOf(errors.get()), message(readFailed, EIO));
}

// Options that quieten other programs leave the prompt on a terminal too.
struct TerminalArguments {
    const char* name;
    std::vector<std::string> args;
    Where where = {};
};

class PromptsDespite : public OnATerminal, public testing::WithParamInterface<TerminalArguments> {
    RowTrace row_{GetParam()};
};

TEST_P(PromptsDespite, ItsArguments)
{
    start({.args = GetParam().args});
    expectPrompt();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

std::vector<TerminalArguments> terminalArguments()
{
    return {
        TerminalArguments{.name = "TheShortQuietOption", .args = {"-q"}},
        TerminalArguments{.name = "TheShortSilentOption", .args = {"-s"}},
        TerminalArguments{.name = "TheQuietOption", .args = {"--quiet"}},
        TerminalArguments{.name = "TheSilentOption", .args = {"--silent"}},
        TerminalArguments{.name = "TheHelpOption", .args = {"--help"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Terminal, PromptsDespite, testing::ValuesIn(terminalArguments()),
                         testing::PrintToStringParamName());

// What a person or a supervisor does to it while it waits at the prompt.
struct Disturbance {
    const char* name;
    void (*act)(Terminal&);
    int endsBy = 0;              // the signal that ends it
    std::string screen = {};     // what the terminal shows after the prompt
    std::vector<int> ignored{};  // signals it starts with ignored
    bool inheritedChild = false; // it starts with a child it did not start
    bool coresAllowed = false;   // its core-file limit allows a core, which it must then dump
    Where where = {};
};

class WhileItWaits : public OnATerminal, public testing::WithParamInterface<Disturbance> {
    RowTrace row_{GetParam()};

  protected:
    // Starts it, waits in its read, where a signal that a handler took would
    // interrupt it, does the act, and waits until it has taken the signal:
    // typing first could end the read before it.
    void startAndAct(Where where = {})
    {
        start({.ignoredSignals = GetParam().ignored,
               .inheritedChild = GetParam().inheritedChild,
               .coresAllowed = GetParam().coresAllowed},
              where);
        expectPrompt(where);
        t().waitUntilAsleep(where);
        reportingAt(where, [this] { GetParam().act(t()); });
        t().waitUntilAsleep(where);
    }
};

class EndsIt : public WhileItWaits {};

TEST_P(EndsIt, ByTheSignalAsOtherProgramsEnd)
{
    if (GetParam().coresAllowed)
        if (const auto why = whyNoCoreFiles())
            GTEST_SKIP() << *why;
    startAndAct();
    // By the signal itself, not an exit that looks like it: a shell's loop
    // stops only when its child dies by the signal.
    const Status status = t().waitForEnd();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(status, killedBy(GetParam().endsBy));
    if (GetParam().coresAllowed) {
        EXPECT_TRUE(t().dumpedCore()) << "it left no core, though its core-file limit allowed one";
    }
    expectNothingDisturbed(t().disturbed());
    const std::string& screen = GetParam().screen;
    EXPECT_EQ(screen.empty() ? t().readFor(300ms) : t().readUntil(screen), screen);
}

class LeavesItWaiting : public WhileItWaits {};

TEST_P(LeavesItWaiting, ThenItGreetsTheNameTyped)
{
    startAndAct();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(t().readFor(300ms), GetParam().screen);
    EXPECT_FALSE(t().hasEnded());
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

template <char Key>
void typeCtrl(Terminal& term)
{
    term.type(std::string(1, Key & 0x1f));
}

// Every act takes the terminal as afterAWordAndCtrlD needs it.
template <int Signal>
// cppcheck-suppress constParameter
void send(Terminal& term)
{
    term.signal(Signal);
}

void stopAndContinue(Terminal& term)
{
    send<SIGSTOP>(term);
    siginfo_t stopped{};
    if (waitid(P_PID, static_cast<id_t>(term.pid()), &stopped, WSTOPPED) != 0)
        throwSystemError("waitid");
    send<SIGCONT>(term);
}

// cppcheck-suppress constParameterCallback
void endTheInheritedChild(Terminal& term)
{
    term.endInheritedChild();
}

// cppcheck-suppress constParameter
void resizeTheWindow(Terminal& term)
{
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    if (ioctl(term.master(), TIOCSWINSZ, &size) != 0)
        throwSystemError("ioctl TIOCSWINSZ");
}

// Types a word and more, hands it over with Ctrl-D, and once greet has
// taken it and waits for the rest of the line, does `act`.
template <void (*Act)(Terminal&)>
void afterAWordAndCtrlD(Terminal& term)
{
    term.type("Robin echo X\x04");
    term.waitUntilAsleep();
    Act(term);
}

// The terminal echoes Ctrl-C as ^C and Ctrl-\ as ^\; greet adds nothing.
std::vector<Disturbance> endings()
{
    return {
        Disturbance{
            .name = "CtrlCBySigint", .act = typeCtrl<'C'>, .endsBy = SIGINT, .screen = "^C"},
        Disturbance{.name = "CtrlBackslashBySigquit",
                    .act = typeCtrl<'\\'>,
                    .endsBy = SIGQUIT,
                    .screen = "^\\"},
        // As `ulimit -c unlimited` allows: the core is the user's to debug.
        Disturbance{.name = "CtrlBackslashBySigquitLeavingTheCoreItsLimitAllows",
                    .act = typeCtrl<'\\'>,
                    .endsBy = SIGQUIT,
                    .screen = "^\\",
                    .coresAllowed = true},
        Disturbance{.name = "Sigterm", .act = send<SIGTERM>, .endsBy = SIGTERM},
        Disturbance{.name = "Sighup", .act = send<SIGHUP>, .endsBy = SIGHUP},
        // While it reads the rest of the line too.
        Disturbance{.name = "CtrlCAfterAWordAndCtrlDBySigint",
                    .act = afterAWordAndCtrlD<typeCtrl<'C'>>,
                    .endsBy = SIGINT,
                    .screen = "Robin echo X^C"},
        Disturbance{.name = "SigtermAfterAWordAndCtrlD",
                    .act = afterAWordAndCtrlD<send<SIGTERM>>,
                    .endsBy = SIGTERM,
                    .screen = "Robin echo X"},
    };
}

INSTANTIATE_TEST_SUITE_P(Terminal, EndsIt, testing::ValuesIn(endings()),
                         testing::PrintToStringParamName());

// A signal ignored when it starts stays ignored: `nohup greet < names`
// outlives a hangup, and a background job of a script outlives Ctrl-C and
// Ctrl-\.
std::vector<Disturbance> waitings()
{
    return {
        Disturbance{.name = "AStopAndAContinue", .act = stopAndContinue},
        Disturbance{.name = "AWindowResize", .act = resizeTheWindow},
        // As when a shell's job that greet inherited with the shell's
        // process ends: its SIGCHLD comes to greet.
        Disturbance{.name = "TheEndOfAChildItDidNotStart",
                    .act = endTheInheritedChild,
                    .inheritedChild = true},
        Disturbance{.name = "AStopAndAContinueAfterAWordAndCtrlD",
                    .act = afterAWordAndCtrlD<stopAndContinue>,
                    .screen = "Robin echo X"},
        Disturbance{
            .name = "AHangupItStartedWithIgnored", .act = send<SIGHUP>, .ignored = {SIGHUP}},
        // A key that sends a signal also empties the terminal's queues, so
        // each is typed alone.
        Disturbance{.name = "CtrlCItStartedWithIgnoredAsABackgroundJob",
                    .act = typeCtrl<'C'>,
                    .screen = "^C",
                    .ignored = {SIGINT, SIGQUIT}},
        Disturbance{.name = "CtrlBackslashItStartedWithIgnoredAsABackgroundJob",
                    .act = typeCtrl<'\\'>,
                    .screen = "^\\",
                    .ignored = {SIGINT, SIGQUIT}},
        Disturbance{
            .name = "ASigtermItStartedWithIgnored", .act = send<SIGTERM>, .ignored = {SIGTERM}},
    };
}

INSTANTIATE_TEST_SUITE_P(Terminal, LeavesItWaiting, testing::ValuesIn(waitings()),
                         testing::PrintToStringParamName());

} // namespace
