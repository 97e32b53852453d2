// What greet's manual page and README say, held against greet: the name its
// messages give, its synopsis, its prompt, its messages, its statuses and
// the page's sections; each sentence that says what greet does, by a row of
// Docs/Promises; and every example of the page and every transcript of the
// README, run as written in a shell on a terminal.

#include "greet.hpp"
#include "skips.hpp"

#include "harness/run_on_a_terminal.hpp"
#include "harness/start.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

// A document the suite run as another user may not reach, such as one in
// root's clone: it says so and skips, rather than failing on greet's behalf.
#define SKIP_IF_UNREADABLE(path)                                                                   \
    do {                                                                                           \
        if (access(path, R_OK) != 0 && errno == EACCES)                                            \
            GTEST_SKIP() << skips::cannotRead(path, std::strerror(EACCES));                        \
    } while (false)

std::vector<std::string> linesOf(const char* path, Where where = {})
{
    std::ifstream file(path);
    if (!file) {
        failAt(where, std::string("cannot read ") + path + ": " + std::strerror(errno));
        return {};
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The conventions an editor of greet.1 keeps to, by which these tests read
// its source:
// - the .Nm of NAME is the name greet's messages begin with;
// - SYNOPSIS is .Nm alone, for greet takes no options;
// - the first two .Dq Li of DESCRIPTION quote the prompt and the greeting's start;
// - each .It "..." of DIAGNOSTICS is a message, with "reason" for the error's description;
// - each "exits N" of EXIT STATUS is a status greet exits with;
// - each .Bd -literal block of EXAMPLES is run in a shell on a terminal: its
//   lines that start with "$ " are the commands and the others the screen,
//   and a comment ".\" typed: TEXT" before a block gives what it types at
//   greet's prompt.

// The manual page's sections, by name, each the source lines after its .Sh line.
std::vector<std::pair<std::string, std::vector<std::string>>> manualSections(Where where = {})
{
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    for (const std::string& line : linesOf(GREET_MANUAL, where)) {
        if (line.starts_with(".Sh "))
            sections.emplace_back(line.substr(4), std::vector<std::string>{});
        else if (!sections.empty())
            sections.back().second.push_back(line);
    }
    return sections;
}

std::vector<std::string> manualSection(const std::string& name, Where where = {})
{
    for (const auto& [title, lines] : manualSections(where))
        if (title == name)
            return lines;
    failAt(where, "no " + name + " section in " + GREET_MANUAL);
    return {};
}

// Text as the page shows it: its source writes a backslash as \e and a
// blank that does not break as \~.
std::string unescaped(std::string_view source)
{
    std::string text;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source.substr(i, 2) == "\\e" || source.substr(i, 2) == "\\~")
            text += source[++i] == 'e' ? '\\' : ' ';
        else
            text += source[i];
    }
    return text;
}

// A source line as a reader reads it: a macro line without the names of
// its macros, nested ones too, but `.Nm` as greet's name and `.Pq`'s words
// in parentheses; the markup of a paragraph or a list, and a comment, as
// nothing.
std::string shownLine(const std::string& source)
{
    const std::string line = unescaped(source);
    if (!line.starts_with(".") || line.starts_with(".\\\""))
        return line.starts_with(".") ? "" : line;
    std::vector<std::string> words;
    for (std::size_t at = 1; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const std::set<std::string> markup = {"Bl", "El", "Bd", "Ed", "Pp"};
    if (words.empty() || markup.contains(words.front()))
        return "";
    bool named = false; // by .Nm, which without a name of its own shows greet's
    bool parenthesised = false;
    std::size_t first = 0;
    for (; first < words.size() && words[first].size() == 2 &&
           std::isupper(static_cast<unsigned char>(words[first][0])) != 0 &&
           std::islower(static_cast<unsigned char>(words[first][1])) != 0;
         ++first) {
        named = named || words[first] == "Nm";
        parenthesised = parenthesised || words[first] == "Pq";
    }
    // Closing punctuation at the end stays outside the parentheses.
    std::size_t last = words.size();
    while (last > first && words[last - 1].size() == 1 &&
           std::strchr(",.;:)", words[last - 1][0]) != nullptr)
        --last;
    std::string inner;
    for (std::size_t i = first; i < last; ++i)
        inner += (inner.empty() ? "" : " ") + words[i];
    if (parenthesised)
        inner = "(" + inner + ")";
    std::string shown = named && inner.empty() ? "greet" : inner;
    for (std::size_t i = last; i < words.size(); ++i)
        shown += " " + words[i];
    return shown;
}

// A section as a reader reads it, near enough to quote: its lines as
// shownLine gives them, joined, with no blank before punctuation.
std::string sectionText(const std::string& name, Where where = {})
{
    std::string text;
    for (const std::string& line : manualSection(name, where))
        text += shownLine(line) + " ";
    std::string tidy;
    for (const char c : text) {
        if (!tidy.empty() && tidy.back() == ' ' && (c == ' ' || std::strchr(",.;:)", c) != nullptr))
            tidy.pop_back();
        tidy += c;
    }
    return tidy;
}

// Its two messages, each with its reason, as greet writes them.
std::vector<std::string> messagesWritten(Where where = {})
{
    Invocation unwritable = reading("Robin\n");
    unwritable.out = Output::DevFull;
    return {runGreet(reading("", Input::Directory), where).err, runGreet(unwritable, where).err};
}

// The program the page names is the one whose messages say its name.
TEST(Docs, ItsManualNamesTheProgramItsMessagesName)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    const std::vector<std::string> name = manualSection("NAME");
    ASSERT_FALSE(name.empty()) << "the NAME section of " << GREET_MANUAL << " is empty";
    const std::vector<std::string> written = messagesWritten();
    if (HasFatalFailure())
        return;
    for (const std::string& each : written)
        EXPECT_EQ(name.front(), ".Nm " + each.substr(0, each.find(':')));
}

// greet takes no options: its synopsis is its name alone.
TEST(Docs, ItsManualGivesASynopsisOfTheNameAlone)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    runsNothing(); // it reads the page alone
    EXPECT_EQ(manualSection("SYNOPSIS"), std::vector<std::string>{".Nm"});
}

// The texts DESCRIPTION quotes as literals are what greet writes: first its
// prompt, as it writes it before it reads, then the greeting's start.
TEST(Docs, ItsManualQuotesThePromptAndTheGreetingAsGreetWritesThem)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<std::string> quoted;
    for (const std::string& line : manualSection("DESCRIPTION")) {
        const std::string mark = ".Dq Li \"";
        if (!line.starts_with(mark))
            continue;
        quoted.push_back(
            unescaped(line.substr(mark.size(), line.find('"', mark.size()) - mark.size())));
    }
    const std::string promptWritten = runGreet(reading("", Input::Directory)).out;
    const std::string emptyGreeting = runGreet(reading("", Input::DevNull)).out;
    if (HasFatalFailure())
        return;
    ASSERT_GE(quoted.size(), 2U) << "DESCRIPTION quotes fewer than two literals";
    EXPECT_EQ(quoted[0], promptWritten);
    EXPECT_EQ(promptWritten + quoted[1] + "\n", emptyGreeting);
}

// Its sections are a command's, in the conventional order, and none is for
// what greet does not have: it reads no file and no variable.
TEST(Docs, ItsManualHasTheSectionsOfACommandThatReadsOnlyItsInput)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    runsNothing(); // it reads the page alone
    const std::vector<std::string> order = {"NAME",
                                            "SYNOPSIS",
                                            "DESCRIPTION",
                                            "EXIT STATUS",
                                            "EXAMPLES",
                                            "DIAGNOSTICS",
                                            "SEE ALSO",
                                            "STANDARDS",
                                            "HISTORY",
                                            "AUTHORS",
                                            "CAVEATS",
                                            "BUGS",
                                            "SECURITY CONSIDERATIONS"};
    std::size_t last = 0;
    for (const auto& [title, lines] : manualSections()) {
        const auto at = std::find(order.begin(), order.end(), title);
        ASSERT_NE(at, order.end()) << "a section " << title << ", which greet has nothing for";
        EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last)
            << title << " is out of the conventional order";
        last = static_cast<std::size_t>(at - order.begin());
    }
}

// DIAGNOSTICS lists the messages greet writes, in order, with "reason" for
// the system's description of the error.
TEST(Docs, ItsManualListsTheMessagesGreetWrites)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<std::string> listed;
    for (const std::string& line : manualSection("DIAGNOSTICS"))
        if (line.starts_with(".It \"") && line.ends_with("\""))
            listed.push_back(line.substr(5, line.size() - 6) + "\n");
    std::vector<std::string> written = messagesWritten();
    if (HasFatalFailure())
        return;
    for (std::string& each : written)
        each.replace(each.rfind(": ") + 2, std::string::npos, "reason\n");
    EXPECT_EQ(listed, written);
}

// Every status EXIT STATUS gives is one greet exits with, and it gives both.
TEST(Docs, ItsManualGivesTheStatusesGreetExitsWith)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::string text;
    for (const std::string& line : manualSection("EXIT STATUS"))
        text += line + " ";
    std::set<int> stated;
    for (std::size_t at = 0; (at = text.find("exits ", at)) != std::string::npos; at += 6)
        stated.insert(static_cast<int>(std::strtol(text.c_str() + at + 6, nullptr, 10)));
    const std::set<int> exited = {runGreet(reading("Robin\n")).status.exitCode,
                                  runGreet(reading("", Input::Directory)).status.exitCode};
    if (HasFatalFailure())
        return;
    EXPECT_EQ(stated, exited);
}

// A part of the README as a reader reads it: the lines after its heading
// ("## What it does", or "# greet" for the opening lines) up to the next
// heading, joined.
std::string readmeText(const std::string& heading, Where where = {})
{
    std::string text;
    bool inPart = false;
    for (const std::string& line : linesOf(GREET_README, where)) {
        if (line.starts_with("#")) {
            if (inPart)
                break;
            inPart = line == heading;
        } else if (inPart) {
            text += line + " ";
        }
    }
    if (!inPart)
        failAt(where, "no part \"" + heading + "\" in " + GREET_README);
    return text;
}

// What a row's holes held: the words of each "{}", in order.
using Parsed = std::vector<std::string>;

// Where `text` says `says`, the words of its "{}" holes. In `says`, "..."
// stands for words the promise does not rest on, and "{}" for words the
// row's check is parsed from; neither reaches past the end of a sentence.
std::optional<Parsed> saidIn(std::string_view text, std::string_view says)
{
    std::vector<std::string_view> runs;
    std::vector<bool> kept; // whether the hole after each run but the last is a "{}"
    for (std::size_t at = 0;;) {
        const std::size_t skipped = says.find(" ... ", at);
        const std::size_t held = says.find("{}", at);
        const std::size_t hole = std::min(skipped, held);
        runs.push_back(says.substr(at, hole - at));
        if (hole == std::string_view::npos)
            break;
        kept.push_back(hole == held);
        at = hole + (hole == held ? 2 : 5);
    }
    for (std::size_t from = text.find(runs[0]); from != std::string_view::npos;
         from = text.find(runs[0], from + 1)) {
        Parsed parsed;
        std::size_t at = from + runs[0].size();
        std::size_t i = 1;
        for (; i < runs.size(); ++i) {
            const std::size_t next = text.find(runs[i], at);
            if (next == std::string_view::npos ||
                text.substr(at, next - at).find(". ") != std::string_view::npos)
                break;
            if (kept[i - 1])
                parsed.emplace_back(text.substr(at, next - at));
            at = next + runs[i].size();
        }
        if (i == runs.size())
            return parsed;
    }
    return std::nullopt;
}

// What the documents promise where no other of their tests reads it, each
// in words of one part, a section of the page (by its name) or of the README
// (by its heading), and a run of greet that keeps the promise: with the
// words of its holes, if it has any, for the check. A sentence changed, or a
// promise broken, fails its row: a row changes with its sentence, and a new
// sentence is a new row.
struct Promise {
    const char* name;
    const char* section;
    const char* says;
    void (*keptBy)(const Parsed& parsed);
    Where where = {};
};

class Promises : public Table<Promise> {};

TEST_P(Promises, KeptByGreet)
{
    const bool inReadme = std::string_view(GetParam().section).starts_with("#");
    SKIP_IF_UNREADABLE(inReadme ? GREET_README : GREET_MANUAL);
    const std::string text =
        inReadme ? readmeText(GetParam().section) : sectionText(GetParam().section);
    const std::optional<Parsed> parsed = saidIn(text, GetParam().says);
    if (!parsed) {
        ADD_FAILURE() << GetParam().section << " no longer says \"" << GetParam().says
                      << "\"; it says: " << text;
        return;
    }
    GetParam().keptBy(*parsed);
}

// The items of a list as the page writes one: "a, b and c", or "a or b".
std::vector<std::string> itemsOf(std::string list)
{
    for (const std::string joint : {", and ", ", or ", " and ", " or "})
        for (std::size_t at = 0; (at = list.find(joint, at)) != std::string::npos;)
            list.replace(at, joint.size(), ", ");
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(", ", at), list.size());
        items.push_back(list.substr(at, end - at));
        at = end + 2;
    }
    return items;
}

// The bytes a list of the page names, as "blank, horizontal tab and NUL",
// or "bytes above 127"; a name it does not know fails the test at `where`.
std::string bytesNamed(const std::string& list, Where where = {})
{
    const std::map<std::string, std::string> names = {
        {"blank", " "},
        {"space", " "},
        {"horizontal tab", "\t"},
        {"tab", "\t"},
        {"line feed", "\n"},
        {"newline", "\n"},
        {"vertical tab", "\v"},
        {"form feed", "\f"},
        {"carriage return", "\r"},
        {"NUL", std::string(1, '\0')},
        {"bytes above 127", everyByteBut(everyByteBut("").substr(0, 128))}};
    std::string bytes;
    for (const std::string& item : itemsOf(list)) {
        const auto named = names.find(item);
        if (named == names.end())
            ADD_FAILURE_AT(where.file, where.line)
                << "the page names \"" << item << "\", which is no byte this test knows";
        else
            bytes += named->second;
    }
    return bytes;
}

// The bytes DESCRIPTION gives as white space.
std::string whiteSpaceOfThePage(Where where = {})
{
    const std::optional<Parsed> list =
        saidIn(sectionText("DESCRIPTION", where), "White space is the {}.");
    if (!list) {
        failAt(where, "DESCRIPTION no longer says \"White space is the ...\"");
        return {};
    }
    return bytesNamed(list->front(), where);
}

// It waits for input: asleep in its read, and not ended.
void expectWaiting(Terminal& term, Where where = {});

// greet on `term`, started as `run` says and waiting for input.
void startWaiting(Terminal& term, const TerminalRun& run = {}, Where where = {})
{
    term.start(greetPath(), run, where);
    expectWaiting(term, where);
}

void expectWaiting(Terminal& term, Where where)
{
    term.waitUntilAsleep(where);
    if (!testing::Test::HasFatalFailure() && term.hasEnded())
        ADD_FAILURE_AT(where.file, where.line) << "greet has ended, where it should wait for input";
}

// It ends as `status` says, having shown all of `screen`, or, if `screen`
// is only the end of the screen, ending the screen with it; and all else
// is left as it found it.
void expectEnds(Terminal& term, Status status, const std::string& screen, bool whole = true,
                Where where = {})
{
    const Status ended = term.waitForEnd(where);
    if (testing::Test::HasFatalFailure())
        return;
    if (ended != status)
        ADD_FAILURE_AT(where.file, where.line) << "greet " << testing::PrintToString(ended)
                                               << ", not " << testing::PrintToString(status);
    const std::string shown = term.readFor(std::chrono::milliseconds(0), where);
    if (whole ? shown != screen : !shown.ends_with(screen))
        ADD_FAILURE_AT(where.file, where.line)
            << "the screen shows " << excerpt(shown) << ", not " << (whole ? "" : "one ending in ")
            << excerpt(screen);
    expectNothingDisturbed(term.disturbed(), where);
}

// What the next reader of the terminal gets once greet has ended: the line
// typed after it, and nothing of what greet was handed.
void expectNextReaderGetsOnlyWhatFollows(const Terminal& term, Where where = {})
{
    if (testing::Test::HasFatalFailure())
        return;
    term.type("Finch\n", where);
    const std::string next = term.nextLine(where);
    if (!testing::Test::HasFatalFailure() && next != "Finch\n")
        ADD_FAILURE_AT(where.file, where.line)
            << "the next reader gets " << excerpt(next) << ", not the line typed after greet";
}

// What NAME says greet does.
std::vector<Promise> namePromises()
{
    return {
        Promise{
            .name = "ToAskForANameAndGreetByIt",
            .section = "NAME",
            .says = "ask for a name and greet by it",
            .keptBy = [](const Parsed&) { expectGreets(runGreet(reading("Robin\n")), "Robin"); }},
    };
}

// What DESCRIPTION says greet does, in the order it says it.
std::vector<Promise> descriptionPromises()
{
    return {
        Promise{.name = "ToWriteThePromptToStandardOutputWithNoLineBreak",
                .section = "DESCRIPTION",
                .says = "to standard output, with a trailing blank and no line break",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading("", Input::Directory));
                        EXPECT_EQ(r.out, prompt);
                        EXPECT_TRUE(r.out.ends_with(' ') && r.out.find('\n') == std::string::npos);
                    }},
        Promise{.name = "ToReadOneWordFromStandardInput",
                .section = "DESCRIPTION",
                .says = "reads one word from standard input",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading("Robin Lark\n", Input::File));
                        expectGreets(r, "Robin");
                        EXPECT_EQ(r.unread, " Lark\n");
                    }},
        Promise{.name = "ToGreetByTheWordAndALineFeed",
                .section = "DESCRIPTION",
                .says = "It then writes \"Hello, \", the word and a line feed",
                .keptBy = [](const Parsed&) { expectGreets(runGreet(reading("Robin")), "Robin"); }},
        // Each byte named, all of them before the word, every other byte in
        // it, and the one named after it: the word ends there, without it.
        Promise{.name = "ToTakeAsWhiteSpaceEachByteNamedAndNoOther",
                .section = "DESCRIPTION",
                .says = "White space is the {}.",
                .keptBy =
                    [](const Parsed& list) {
                        const std::string white = bytesNamed(list[0]);
                        for (const char each : white) {
                            const std::string after = std::string(1, each) + "Lark";
                            std::string input = white;
                            input.append(everyByteBut(white)).append(after);
                            const Result r = runGreet(reading(input, Input::File));
                            expectGreets(r, everyByteBut(white));
                            EXPECT_TRUE(sameBytes(r.unread, after))
                                << "after " << excerpt(after, 1);
                        }
                    }},
        Promise{.name = "ToSkipWhiteSpaceAndEndTheWordAtWhiteSpaceOrTheEndOfInput",
                .section = "DESCRIPTION",
                .says =
                    "White space before the word is skipped, and the word ends at the next white "
                    "space character or at the end of input",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading(" \tRobin Lark", Input::File));
                        expectGreets(r, "Robin");
                        EXPECT_EQ(r.unread, " Lark");
                        expectGreets(runGreet(reading("\n Robin")), "Robin");
                    }},
        // The bytes named, and every other byte but the page's white space,
        // in a locale where some of them would be part of a character.
        Promise{.name = "ToKeepEveryOtherByteInTheWordWhateverTheLocale",
                .section = "DESCRIPTION",
                .says = "Every other byte, {} among them, belongs to the word and is written back "
                        "unchanged; the locale plays no part",
                .keptBy =
                    [](const Parsed& list) {
                        const std::string word =
                            bytesNamed(list[0]) + everyByteBut(whiteSpaceOfThePage());
                        Invocation run = reading(word + "\u3000Lark Finch\n");
                        run.env = {{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}};
                        expectGreets(runGreet(run), word + "\u3000Lark");
                    }},
        // Longer than any buffer that a program of a fixed size would have.
        Promise{.name = "ToGreetAWordAsLongAsMemoryAllows",
                .section = "DESCRIPTION",
                .says = "The word may be as long as memory allows",
                .keptBy =
                    [](const Parsed&) {
                        const std::string word((4 << 20) + 1, 'r');
                        expectGreets(runGreet(reading(word + " Lark\n")), word);
                    }},
        Promise{.name = "ToGreetAnEmptyNameWhenTheInputHoldsNoWord",
                .section = "DESCRIPTION",
                .says = "If the input ends before any word, or holds only white space, the name is "
                        "empty and the greeting is \"Hello, \" and a line feed",
                .keptBy =
                    [](const Parsed&) {
                        expectGreets(runGreet(reading("")), "");
                        expectGreets(runGreet(reading(" \t\n\v\f\r\n")), "");
                    }},
        Promise{.name = "ToGreetAsSoonAsTheWordHasEndedOnAPipeOrASocket",
                .section = "DESCRIPTION",
                .says = "a pipe or a socket, greet greets as soon as the word has ended: it does "
                        "not wait for the rest of the line or for the end of the input",
                .keptBy =
                    [](const Parsed&) {
                        expectGreets(runGreet(reading("Robin Lark", Input::PipeLeftOpen)), "Robin");
                        expectGreets(runGreet(reading("Robin Lark", Input::SocketLeftOpen)),
                                     "Robin");
                    }},
        Promise{.name = "ToWriteThePromptAndTheGreetingOnOneLineOffATerminal",
                .section = "DESCRIPTION",
                .says = "Nothing is echoed, so the prompt and the greeting share one line",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading("Robin\n", Input::Socket));
                        expectGreets(r, "Robin");
                        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
                    }},
        Promise{.name = "ToShowThePromptOnATerminalBeforeItWaits",
                .section = "DESCRIPTION",
                .says = "On a terminal the prompt is shown before greet waits for input, and the "
                        "line break after it is the echo of the Return key",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        startWaiting(term);
                        EXPECT_EQ(term.readFor(std::chrono::milliseconds(0)), prompt);
                        term.type("Robin\n");
                        expectEnds(term, exitedWith(0), "Robin\r\nHello, Robin\r\n");
                    }},
        Promise{.name = "ToGreetByWhatCtrlDHandsOverAndWhatFollows",
                .section = "DESCRIPTION",
                .says = "Robin, Ctrl-D, Lark and Return greets RobinLark",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        startWaiting(term);
                        term.type("Robin\x04Lark\n");
                        expectEnds(term, exitedWith(0),
                                   std::string(prompt) + "RobinLark\r\nHello, RobinLark\r\n");
                    }},
        Promise{.name = "ToTakeNoOptionsAndReadNoVariable",
                .section = "DESCRIPTION",
                .says = "greet takes no options; its arguments are ignored, and it reads no "
                        "variable of its environment",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin\n");
                        run.args = {"--help", "-n", "Lark", "--version"};
                        run.env = {{"NAME=Lark", "USER=Lark", "POSIXLY_CORRECT=1"}};
                        expectGreets(runGreet(run), "Robin");
                    }},
        // The harness confines each run and checks what it leaves: here on
        // non-blocking pipes, whose flags are shared, and on a terminal.
        Promise{.name = "ToChangeNothingButItsOutput",
                .section = "DESCRIPTION",
                .says = "It changes nothing but its output: it creates no file, opens no socket, "
                        "starts no process, stays in the process group and the session it was "
                        "started in, and leaves its terminal's settings and the file status flags "
                        "of its standard streams as it found them",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin ", Input::NonBlockingPipe);
                        run.out = Output::NonBlockingPipe;
                        expectGreets(runGreet(run), "Robin");
                        Terminal term;
                        startWaiting(term);
                        term.type("Robin\n");
                        expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                    }},
        Promise{.name = "ToLeaveAFilesOffsetRightAfterTheWordWhetherItGreetsOrFails",
                .section = "DESCRIPTION",
                .says = "it leaves the file's offset right after the word when it exits, whether "
                        "it then greets or fails to write",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin Lark\n", Input::File);
                        EXPECT_EQ(runGreet(run).unread, " Lark\n");
                        run.out = Output::DevFull;
                        const Result r = runGreet(run);
                        EXPECT_EQ(r.status, exitedWith(1));
                        EXPECT_EQ(r.unread, " Lark\n");
                    }},
        Promise{.name = "ToLeaveTheNextRunOnTheSameFileTheNextWord",
                .section = "DESCRIPTION",
                .says = "greets by the first two words of",
                .keptBy =
                    [](const Parsed&) {
                        const UniqueFd names = temporaryFile("Robin Lark\nFinch\n");
                        Invocation run = reading("", Input::Given);
                        run.givenIn = names.get();
                        expectGreets(runGreet(run), "Robin");
                        expectGreets(runGreet(run), "Lark");
                    }},
        // A write past the file-size limit ends it, having read the word: the
        // offset is not moved back, but it may be anywhere after the word.
        Promise{.name = "ToLeaveAFilesOffsetWhereItsReadingStoppedWhenASignalEndsIt",
                .section = "DESCRIPTION",
                .says = "When a signal ends it ... the offset is wherever its reading stopped",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin Lark\n", Input::File);
                        run.out = Output::File;
                        run.limits = {{RLIMIT_FSIZE, prompt.size()}};
                        const Result r = runGreet(run);
                        EXPECT_EQ(r.status, killedBy(SIGXFSZ));
                        EXPECT_TRUE(std::string_view(" Lark\n").ends_with(r.unread))
                            << "the next reader gets " << excerpt(r.unread);
                    }},
        Promise{.name = "ToLeaveOfAPipeOnlyWhatFollowedTheWord",
                .section = "DESCRIPTION",
                .says = "What followed the word may be read with it and lost",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading("Robin Lark\nFinch\n"));
                        expectGreets(r, "Robin");
                        EXPECT_TRUE(std::string_view(" Lark\nFinch\n").ends_with(r.unread))
                            << "the next reader gets " << excerpt(r.unread);
                    }},
        Promise{.name = "ToWaitAfterAWordAndCtrlDForTheLinesEnd",
                .section = "DESCRIPTION",
                .says = "after a word and Ctrl-D it waits for Return or a second Ctrl-D",
                .keptBy =
                    [](const Parsed&) {
                        for (const char* end : {"\n", "\x04"}) {
                            Terminal term;
                            startWaiting(term);
                            term.type("Robin echo X\x04");
                            expectWaiting(term);
                            term.type(end);
                            expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                            expectNextReaderGetsOnlyWhatFollows(term);
                        }
                    }},
        // Handed over at once, as what a line editor left unread is: a line
        // end inside it, and a line still to come, which greet waits for.
        Promise{.name = "ToEndNothingAtALineEndInsideWhatIsHandedOver",
                .section = "DESCRIPTION",
                .says = "a line end inside what is handed over ends nothing",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        term.typeAhead("Robin Lark\necho X");
                        startWaiting(term);
                        term.type(" Y\n");
                        expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                        expectNextReaderGetsOnlyWhatFollows(term);
                    }},
        Promise{.name = "ToLeaveTheNextReaderNothingOfTheWordsLineNorOfWhatCameWithIt",
                .section = "DESCRIPTION",
                .says = "nothing of the word's line, nor anything handed over with it, reaches the "
                        "next reader",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        term.typeAhead("Robin Lark\recho X\recho Y\r");
                        term.start(greetPath());
                        expectEnds(term, exitedWith(0), std::string(prompt) + "Hello, Robin\r\n");
                        expectNextReaderGetsOnlyWhatFollows(term);
                    }},
        Promise{.name = "ToLeaveNothingOfALineWithAQuotedReturn",
                .section = "DESCRIPTION",
                .says = "Typing Robin, Ctrl-V, Return, \"echo X\" and Return greets Robin, and the "
                        "shell runs nothing of that line",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        startWaiting(term);
                        term.type("Robin\x16\recho X\n");
                        expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                        expectNextReaderGetsOnlyWhatFollows(term);
                    }},
        Promise{.name = "ToLeaveTheNextReaderTheLinesTypedAfterTheWordsLine",
                .section = "DESCRIPTION",
                .says = "Lines typed after the word's line while greet waits reach the next reader",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        startWaiting(term);
                        term.type("Robin Lark\nFinch\n");
                        // The echo of the second line may come after the greeting.
                        const Status status = term.waitForEnd();
                        if (testing::Test::HasFatalFailure())
                            return;
                        EXPECT_EQ(status, exitedWith(0));
                        EXPECT_NE(
                            term.readFor(std::chrono::milliseconds(0)).find("Hello, Robin\r\n"),
                            std::string::npos);
                        EXPECT_EQ(term.nextLine(), "Finch\n");
                    }},
    };
}

// The signals a part of the page names, in order, as "SIGINT and SIGQUIT";
// a name the system does not know fails the test at `where`.
std::vector<int> signalsNamed(const std::string& text, Where where = {})
{
    std::vector<int> signals;
    for (std::size_t at = 0; (at = text.find("SIG", at)) != std::string::npos;) {
        std::size_t end = at + 3;
        while (end < text.size() && std::isupper(static_cast<unsigned char>(text[end])) != 0)
            ++end;
        const std::string name = text.substr(at, end - at);
        int number = 1;
        while (number < NSIG && signalName(number) != name)
            ++number;
        if (number == NSIG)
            ADD_FAILURE_AT(where.file, where.line) << "the page names " << name << ", no signal";
        else
            signals.push_back(number);
        at = end;
    }
    if (signals.empty())
        ADD_FAILURE_AT(where.file, where.line) << "no signal named in \"" << text << "\"";
    return signals;
}

// The number a row's hole holds, as "1"; else a failure of the test at `where`.
int numberIn(const std::string& words, Where where = {})
{
    char* end = nullptr;
    const long number = std::strtol(words.c_str(), &end, 10);
    if (words.empty() || *end != '\0')
        ADD_FAILURE_AT(where.file, where.line) << "\"" << words << "\" is not a number";
    return static_cast<int>(number);
}

// Sends `signal` to what runs on `term`.
void send(const Terminal& term, int signal, Where where = {})
{
    term.signal(signal, where);
}

// How EXIT STATUS says greet ends.
std::vector<Promise> exitStatusPromises()
{
    return {
        Promise{.name = "ToExitWithTheStatusGivenOnceItHasGreeted",
                .section = "EXIT STATUS",
                .says = "greet exits {} when it has written the greeting",
                .keptBy =
                    [](const Parsed& status) {
                        const Result r = runGreet(reading("Robin\n"));
                        EXPECT_EQ(r.out, greeting("Robin"));
                        EXPECT_EQ(r.status, exitedWith(numberIn(status[0])));
                    }},
        Promise{.name = "ToExitWithTheStatusGivenAfterALineWhenItCannotReadOrWrite",
                .section = "EXIT STATUS",
                .says = "It exits {} when the name cannot be read or standard output cannot be "
                        "written, after one line on standard error",
                .keptBy =
                    [](const Parsed& status) {
                        Invocation unwritable = reading("Robin\n");
                        unwritable.out = Output::DevFull;
                        for (const Invocation& run : {reading("", Input::Directory), unwritable}) {
                            const Result r = runGreet(run);
                            EXPECT_EQ(r.status, exitedWith(numberIn(status[0])));
                            EXPECT_EQ(r.errWrites.size(), 1U);
                            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
                            EXPECT_TRUE(r.err.ends_with('\n')) << excerpt(r.err);
                        }
                    }},
        // A file-size limit lets the prompt and "Hel" through, then the
        // write fails: the signal it raises is ignored.
        Promise{.name = "ToWriteNoWholeGreetingButKeepWhatItWroteBeforeAWriteFailed",
                .section = "EXIT STATUS",
                .says = "It then writes no complete greeting, but what it wrote before a write "
                        "failed stays written, such as the prompt",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin\n");
                        run.out = Output::File;
                        run.limits = {{RLIMIT_FSIZE, prompt.size() + 3}};
                        run.ignoredSignals = {SIGXFSZ};
                        EXPECT_EQ(runGreet(run).out, std::string(prompt) + "Hel");
                        EXPECT_EQ(runGreet(reading("", Input::Directory)).out, prompt);
                    }},
        Promise{.name = "ToEndByTheSignalGivenWhenNobodyReadsItsOutput",
                .section = "EXIT STATUS",
                .says = "A write to a pipe or a socket that nobody reads ends greet by {},",
                .keptBy =
                    [](const Parsed& signal) {
                        for (const Output out : {Output::BrokenPipe, Output::BrokenSocket}) {
                            Invocation run = reading("Robin\n");
                            run.out = out;
                            const Status status = runGreet(run).status;
                            if (testing::Test::HasFatalFailure())
                                return;
                            EXPECT_EQ(signalName(status.signal), signal[0]);
                        }
                    }},
        Promise{.name = "ToEndByTheSignalGivenPastTheFileSizeLimitSayingNothing",
                .section = "EXIT STATUS",
                .says =
                    "a write past the file-size limit (ulimit -f) ends it by {}; it then writes "
                    "nothing on standard error",
                .keptBy =
                    [](const Parsed& signal) {
                        Invocation run = reading("Robin\n");
                        run.out = Output::File;
                        run.limits = {{RLIMIT_FSIZE, prompt.size()}};
                        const Result r = runGreet(run);
                        EXPECT_EQ(signalName(r.status.signal), signal[0]);
                        EXPECT_EQ(r.err, "");
                    }},
        Promise{
            .name = "ToReportAFailedWriteAndExitWhenThatSignalIsIgnored",
            .section = "EXIT STATUS",
            .says = "If it was started with that signal ignored, the write fails instead, and "
                    "it reports that and exits {}.",
            .keptBy =
                [](const Parsed& status) {
                    Invocation unread = reading("Robin\n");
                    unread.out = Output::BrokenPipe;
                    unread.ignoredSignals = {SIGPIPE};
                    Invocation limited = reading("Robin\n");
                    limited.out = Output::File;
                    limited.limits = {{RLIMIT_FSIZE, prompt.size()}};
                    limited.ignoredSignals = {SIGXFSZ};
                    for (const auto& [run, error] : {std::pair{unread, EPIPE}, {limited, EFBIG}}) {
                        const Result r = runGreet(run);
                        EXPECT_EQ(r.status, exitedWith(numberIn(status[0])));
                        EXPECT_EQ(r.err, message(writeFailed, error));
                    }
                }},
        Promise{.name = "ToEndAtOnceByEachSignalNamedThatEndsOtherPrograms",
                .section = "EXIT STATUS",
                .says = "While it waits for the name, a signal that ends other programs ends it at "
                        "once, by that signal and with nothing on standard error: {}.",
                .keptBy =
                    [](const Parsed& signals) {
                        for (const int signal : signalsNamed(signals[0])) {
                            SCOPED_TRACE(signalName(signal));
                            const UniqueFd errors = temporaryFile();
                            Terminal term;
                            startWaiting(term, {.streams = {-1, -1, errors.get()}});
                            send(term, signal);
                            expectEnds(term, killedBy(signal), std::string(prompt));
                            EXPECT_EQ(contentsOf(errors.get()), "");
                        }
                    }},
        Promise{.name = "ToLeaveIgnoredEachSignalNamedThatWasIgnoredWhenItStarted",
                .section = "EXIT STATUS",
                .says = "A signal that was ignored when it started stays ignored: {}.",
                .keptBy =
                    [](const Parsed& signals) {
                        for (const int signal : signalsNamed(signals[0])) {
                            SCOPED_TRACE(signalName(signal));
                            Terminal term;
                            startWaiting(term, {.ignoredSignals = {signal}});
                            send(term, signal);
                            expectWaiting(term);
                            term.type("Robin\n");
                            expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                        }
                    }},
        // Closing the terminal sends a hangup, which ends it unless ignored.
        Promise{.name = "ToReportAndExitWhenItsTerminalIsClosed",
                .section = "EXIT STATUS",
                .says = "Its read fails once its terminal is closed ... it reports that and exits "
                        "{}, unless SIGHUP ... ends it before or after it reports",
                .keptBy =
                    [](const Parsed& status) {
                        for (const bool ignored : {true, false}) {
                            const UniqueFd errors = temporaryFile();
                            Terminal term;
                            startWaiting(term, {.streams = {-1, -1, errors.get()},
                                                .ignoredSignals = ignored ? std::vector{SIGHUP}
                                                                          : std::vector<int>{}});
                            term.hangUp();
                            const Status ended = term.waitForEnd();
                            const std::string said = contentsOf(errors.get());
                            if (ended == killedBy(SIGHUP) && !ignored) {
                                EXPECT_TRUE(said.empty() || said == message(readFailed, EIO))
                                    << excerpt(said);
                            } else {
                                EXPECT_EQ(ended, exitedWith(numberIn(status[0])));
                                EXPECT_EQ(said, message(readFailed, EIO));
                            }
                        }
                    }},
        Promise{
            .name = "ToGoOnWaitingThroughAStopAndAContinueOrAResizedWindow",
            .section = "EXIT STATUS",
            .says = "A stop and a continue ... or a change of the terminal's window size, leave "
                    "it waiting, and it then greets the name that is typed",
            .keptBy =
                [](const Parsed&) {
                    for (const bool stop : {true, false}) {
                        Terminal term;
                        startWaiting(term);
                        winsize size{.ws_row = 30, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
                        siginfo_t stopped{};
                        if (!stop) {
                            EXPECT_EQ(ioctl(term.master(), TIOCSWINSZ, &size), 0);
                        } else {
                            send(term, SIGSTOP);
                            EXPECT_EQ(
                                waitid(P_PID, static_cast<id_t>(term.pid()), &stopped, WSTOPPED),
                                0);
                            send(term, SIGCONT);
                        }
                        expectWaiting(term);
                        term.type("Robin\n");
                        expectEnds(term, exitedWith(0), "Hello, Robin\r\n", false);
                    }
                }},
    };
}

// Runs greet once for each item of a list the page gives, each a run of
// `kinds`, the kinds of run this test knows by the page's words: the list
// must name each, and no other, as dropping one or adding one changes what
// the page promises.
void expectEachNamedFails(const std::string& list,
                          const std::map<std::string, std::pair<Invocation, int>>& kinds,
                          const char* what, Where where = {})
{
    std::set<std::string> named;
    for (const std::string& item : itemsOf(list))
        named.insert(item);
    for (const auto& [name, kind] : kinds) {
        if (!named.contains(name)) {
            ADD_FAILURE_AT(where.file, where.line) << "the page no longer names \"" << name << "\"";
            continue;
        }
        named.erase(name);
        const Result r = runGreet(kind.first, where);
        if (testing::Test::HasFatalFailure())
            return;
        if (r.status != exitedWith(1) || r.err != message(what, kind.second))
            ADD_FAILURE_AT(where.file, where.line)
                << "on " << name << ", greet " << testing::PrintToString(r.status) << " after "
                << excerpt(r.err) << ", not 1 after " << excerpt(message(what, kind.second));
    }
    for (const std::string& name : named)
        ADD_FAILURE_AT(where.file, where.line)
            << "the page names \"" << name << "\", which this test has no run for";
}

// A run whose input is of `in`, or whose output is of `out`.
Invocation readingFrom(Input in)
{
    return reading("", in);
}
Invocation writingTo(Output out, std::vector<int> ignored = {},
                     std::vector<std::pair<int, rlim_t>> limits = {})
{
    Invocation run = reading("Robin\n");
    run.out = out;
    run.ignoredSignals = std::move(ignored);
    run.limits = std::move(limits);
    return run;
}

// When DIAGNOSTICS says greet reports, and what it then writes.
std::vector<Promise> diagnosticsPromises()
{
    return {
        Promise{.name = "ToWriteEachMessageAsOneLineInOneWrite",
                .section = "DIAGNOSTICS",
                .says = "Each message is one line, written at once",
                .keptBy =
                    [](const Parsed&) {
                        for (const Invocation& run :
                             {readingFrom(Input::Directory), writingTo(Output::DevFull)}) {
                            const Result r = runGreet(run);
                            EXPECT_EQ(r.errWrites, std::vector<std::string>{r.err});
                            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << excerpt(r.err);
                        }
                    }},
        Promise{.name = "ToEndEachMessageInTheSystemsDescriptionOfTheError",
                .section = "DIAGNOSTICS",
                .says = "It ends in the system's description of the error",
                .keptBy =
                    [](const Parsed&) {
                        EXPECT_TRUE(
                            runGreet(readingFrom(Input::Directory))
                                .err.ends_with(std::string(": ") + std::strerror(EISDIR) + "\n"));
                        EXPECT_TRUE(
                            runGreet(writingTo(Output::DevFull))
                                .err.ends_with(std::string(": ") + std::strerror(ENOSPC) + "\n"));
                    }},
        Promise{.name = "ToReportAReadFromEachKindOfInputNamed",
                .section = "DIAGNOSTICS",
                .says = "Standard input could not be read: it is {}, for example,",
                .keptBy =
                    [](const Parsed& list) {
                        expectEachNamedFails(
                            list[0],
                            {{"closed", {readingFrom(Input::Closed), EBADF}},
                             {"a directory", {readingFrom(Input::Directory), EISDIR}},
                             {"open only for writing", {readingFrom(Input::WriteOnly), EBADF}}},
                            readFailed);
                    }},
        // Nothing yet to read, and the same within the word.
        Promise{.name = "ToReportANonBlockingInputRunningDryWithTheReasonGiven",
                .section = "DIAGNOSTICS",
                .says =
                    "or it is non-blocking and has nothing yet to read before the word ends ({})",
                .keptBy =
                    [](const Parsed& reason) {
                        for (const char* input : {"", "Rob"}) {
                            const Result r = runGreet(reading(input, Input::NonBlockingPipe));
                            EXPECT_EQ(r.status, exitedWith(1));
                            EXPECT_EQ(r.err, "greet: " + std::string(readFailed) + ": " +
                                                 reason[0] + "\n");
                        }
                    }},
        Promise{.name = "ToReportAClosedTerminalWithTheReasonGiven",
                .section = "DIAGNOSTICS",
                .says = "its terminal has been closed ({})",
                .keptBy =
                    [](const Parsed& reason) {
                        const UniqueFd errors = temporaryFile();
                        Terminal term;
                        startWaiting(
                            term, {.streams = {-1, -1, errors.get()}, .ignoredSignals = {SIGHUP}});
                        term.hangUp();
                        EXPECT_EQ(term.waitForEnd(), exitedWith(1));
                        EXPECT_EQ(contentsOf(errors.get()),
                                  "greet: " + std::string(readFailed) + ": " + reason[0] + "\n");
                    }},
        Promise{.name = "ToWriteNoGreetingWhenTheNameCannotBeRead",
                .section = "DIAGNOSTICS",
                .says = "No greeting is written",
                .keptBy =
                    [](const Parsed&) {
                        for (const Input in : {Input::Directory, Input::Closed})
                            EXPECT_EQ(runGreet(readingFrom(in)).out, prompt);
                    }},
        Promise{.name = "NotToTakeTheEndOfInputForAnError",
                .section = "DIAGNOSTICS",
                .says = "The end of input is not an error",
                .keptBy =
                    [](const Parsed&) { expectGreets(runGreet(reading("", Input::DevNull)), ""); }},
        Promise{.name = "ToReportAWriteToEachKindOfOutputNamed",
                .section = "DIAGNOSTICS",
                .says = "The prompt or the greeting could not be written: standard output is {}.",
                .keptBy =
                    [](const Parsed& list) {
                        expectEachNamedFails(
                            list[0],
                            {{"closed", {writingTo(Output::Closed), EBADF}},
                             {"a full device", {writingTo(Output::DevFull), ENOSPC}},
                             {"a non-blocking pipe that is full (Resource temporarily unavailable)",
                              {writingTo(Output::FullNonBlockingPipe), EAGAIN}},
                             {"a pipe that nobody reads (with SIGPIPE ignored)",
                              {writingTo(Output::BrokenPipe, {SIGPIPE}), EPIPE}},
                             {"a file that has reached the file-size limit (with SIGXFSZ ignored)",
                              {writingTo(Output::File, {SIGXFSZ}, {{RLIMIT_FSIZE, 0}}), EFBIG}}},
                            writeFailed);
                    }},
        // Its reader empties the pipe once greet waits: the greeting could be
        // written, but the prompt was not.
        Promise{.name = "ToWriteNothingMoreOnceAWriteHasFailed",
                .section = "DIAGNOSTICS",
                .says = "Once a write has failed, nothing more is written to standard output",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(writingTo(Output::PipeFullForThePrompt));
                        EXPECT_EQ(r.out, "");
                        EXPECT_EQ(r.err, message(writeFailed, EAGAIN));
                    }},
        // Having read the word from a file, it leaves the offset after it.
        Promise{.name = "ToReportAFailedPromptOnlyAfterTheNameIsRead",
                .section = "DIAGNOSTICS",
                .says = "A failed prompt is reported only after the name is read",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin Lark\n", Input::File);
                        run.out = Output::DevFull;
                        const Result r = runGreet(run);
                        EXPECT_EQ(r.err, message(writeFailed, ENOSPC));
                        EXPECT_EQ(r.unread, " Lark\n");
                    }},
        Promise{.name = "ToWaitOnATerminalForTheNameThoughThePromptFailed",
                .section = "DIAGNOSTICS",
                .says = "on a terminal, \"greet > /dev/full\" shows no prompt but still waits for "
                        "the name, then reports",
                .keptBy =
                    [](const Parsed&) {
                        const UniqueFd full = openFile("/dev/full", O_WRONLY);
                        Terminal term;
                        startWaiting(term, {.streams = {-1, full.get(), -1}});
                        EXPECT_EQ(term.readFor(std::chrono::milliseconds(0)), "");
                        term.type("Robin\n");
                        const std::string report = message(writeFailed, ENOSPC);
                        expectEnds(term, exitedWith(1),
                                   "Robin\r\n" + report.substr(0, report.size() - 1) + "\r\n");
                    }},
        Promise{.name = "ToReportOnlyTheReadErrorWhenBothStreamsFail",
                .section = "DIAGNOSTICS",
                .says = "When both streams fail, only the read error is reported",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("", Input::Directory);
                        run.out = Output::DevFull;
                        const Result r = runGreet(run);
                        if (testing::Test::HasFatalFailure())
                            return;
                        EXPECT_EQ(r.err, message(readFailed, EISDIR));
                        EXPECT_EQ(r.status, exitedWith(1));
                    }},
        // Each signal's run fails at the prompt: what it would read stays.
        Promise{.name = "ToEndBeforeItReadsWhenThePromptRaisesEachSignalGiven",
                .section = "DIAGNOSTICS",
                .says =
                    "unless the prompt's write raises {} at its default: that ends greet before "
                    "it reads",
                .keptBy =
                    [](const Parsed& signals) {
                        for (const int signal : signalsNamed(signals[0])) {
                            Invocation run =
                                writingTo(signal == SIGPIPE ? Output::BrokenPipe : Output::File, {},
                                          {{RLIMIT_FSIZE, 10}});
                            run.in = Input::File;
                            if (signal == SIGPIPE)
                                run.limits.clear();
                            const Result r = runGreet(run);
                            EXPECT_EQ(r.status, killedBy(signal));
                            EXPECT_EQ(r.unread, "Robin\n");
                            EXPECT_EQ(r.err, "");
                        }
                    }},
    };
}

// What the README, at its top and in "What it does", says greet does.
std::vector<Promise> readmePromises()
{
    return {
        Promise{.name = "ToAskForANameReadAWordAndGreetByIt",
                .section = "# greet",
                .says = "`greet` asks for your name, reads one word from standard input and greets "
                        "you by it",
                .keptBy =
                    [](const Parsed&) {
                        const Result r = runGreet(reading("Robin Lark\n", Input::File));
                        expectGreets(r, "Robin");
                        EXPECT_EQ(r.unread, " Lark\n");
                    }},
        Promise{.name = "ToTakeNoOptionsAndIgnoreItsArguments",
                .section = "## What it does",
                .says = "It takes no options and ignores its arguments",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("Robin\n");
                        run.args = {"--help", "-q", "Lark"};
                        expectGreets(runGreet(run), "Robin");
                    }},
        Promise{.name = "ToPromptAndWaitOnHelpAsOnAnyOtherRun",
                .section = "## What it does",
                .says = "`greet --help` shows the prompt and waits for a name like any other run",
                .keptBy =
                    [](const Parsed&) {
                        Terminal term;
                        startWaiting(term, {.args = {"--help"}});
                        EXPECT_EQ(term.readFor(std::chrono::milliseconds(0)), prompt);
                        term.type("Robin\n");
                        expectEnds(term, exitedWith(0), "Robin\r\nHello, Robin\r\n");
                    }},
    };
}

// Every row, a part's after the part before it.
std::vector<Promise> promises()
{
    std::vector<Promise> all;
    for (std::vector<Promise> (*part)() : {namePromises, descriptionPromises, exitStatusPromises,
                                           diagnosticsPromises, readmePromises}) {
        const std::vector<Promise> rows = part();
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Docs, Promises, testing::ValuesIn(promises()),
                         testing::PrintToStringParamName());

// Each sentence of the sections that say what greet does holds the words
// of a row of Docs/Promises, unless it says what another program does: so a
// new sentence comes with its row. The words a row rests on start it.
TEST(Docs, ItsManualHoldsEachSentenceOnGreetToARow)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    runsNothing(); // it reads the page alone
    const std::vector<Promise> rows = promises();
    const std::vector<std::pair<std::string, std::string>> onOtherPrograms = {
        {"DESCRIPTION", "The terminal hands over a line at a time"},
        {"EXIT STATUS", "SIGQUIT may leave a core file"},
    };
    for (const char* section : {"NAME", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS"}) {
        const std::string text = sectionText(section);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(". ", at), text.size());
            const std::string sentence = text.substr(at, end - at);
            at = end + 2;
            auto holds = [&](const std::string& where, std::string_view words) {
                return where == section &&
                       sentence.find(
                           words.substr(0, std::min(words.find(" ... "), words.find("{}")))) !=
                           std::string::npos;
            };
            if (std::none_of(rows.begin(), rows.end(),
                             [&](const Promise& row) { return holds(row.section, row.says); }) &&
                std::none_of(onOtherPrograms.begin(), onOtherPrograms.end(),
                             [&](const auto& other) { return holds(other.first, other.second); }))
                ADD_FAILURE() << section << " says \"" << sentence
                              << "\", which no row of Docs/Promises reads";
        }
    }
}

// An example as a document shows it: the commands after "$ ", what is typed
// at greet's prompt, and the screen, which the commands' lines are not part of.
struct Example {
    std::string typed;
    std::string script;
    std::string screen;
};

// A directory holding greet as the documents call it: `greet`, on the PATH,
// and `./build/greet`, whatever the program under test is called.
class NamedGreet {
  public:
    NamedGreet()
    {
        std::filesystem::create_directory(dir() / "build");
        std::filesystem::create_symlink(greetPath(), dir() / "greet");
        std::filesystem::create_symlink(greetPath(), dir() / "build" / "greet");
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TemporaryDirectory dir_{"greet-examples"};
};

// Runs each example with sh on a terminal, in a directory of its own, and
// expects the screen it shows.
void expectExamplesRunAsShown(const std::vector<Example>& examples, const std::string& document,
                              Where where = {})
{
    if (examples.empty()) {
        failAt(where, "no examples in " + document);
        return;
    }
    startDirectly(where);
    std::optional<NamedGreet> named;
    reportingAt(where, [&named] { named.emplace(); });
    if (!named)
        return; // the test has failed, saying why
    const std::string path = pathLeadingWith(named->dir());
    for (const Example& example : examples) {
        SCOPED_TRACE(document + ", the example of\n" + example.script);
        Terminal term(where);
        term.start("/bin/sh",
                   {.args = {"-c", example.script},
                    .env = {path},
                    .confined = false,
                    .directory = named->dir().string()},
                   where);
        std::string screen;
        if (!example.typed.empty()) {
            screen = term.readUntil(prompt, where);
            term.type(example.typed + "\n", where);
        }
        const Status status = term.waitForEnd(where);
        if (testing::Test::HasFatalFailure())
            return;
        if (status.exitCode < 0)
            ADD_FAILURE_AT(where.file, where.line)
                << "the example's shell " << testing::PrintToString(status);
        screen += term.readFor(std::chrono::milliseconds(0), where);
        for (std::size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos; ++at)
            screen.erase(at, 1);
        if (screen != example.screen)
            ADD_FAILURE_AT(where.file, where.line) << "the example shows\n"
                                                   << example.screen << "but it ran as\n"
                                                   << screen;
    }
}

// Each example of EXAMPLES, run as written, shows what the page shows. The
// comment `.\" typed: TEXT`, which the page does not show, gives what the
// next example types at greet's prompt.
TEST(Docs, ItsManualShowsExamplesThatRunAsWritten)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<Example> examples;
    std::string typed;
    bool inBlock = false;
    for (const std::string& source : manualSection("EXAMPLES")) {
        const std::string line = unescaped(source);
        if (line.starts_with(".\\\" typed: ")) {
            typed = line.substr(11);
        } else if (line.starts_with(".Bd -literal")) {
            examples.push_back({std::exchange(typed, ""), "", ""});
            inBlock = true;
        } else if (line == ".Ed") {
            inBlock = false;
        } else if (inBlock && line.starts_with("$ ")) {
            examples.back().script += line.substr(2) + "\n";
        } else if (inBlock) {
            examples.back().screen += line + "\n";
        }
    }
    expectExamplesRunAsShown(examples, GREET_MANUAL);
}

// Each transcript of the README, a ```console block, run as written, shows
// what the README shows. The comment `<!-- typed: TEXT -->`, which a reader
// does not see, gives what the next transcript types at greet's prompt.
TEST(Docs, ItsReadmeShowsTranscriptsThatRunAsWritten)
{
    SKIP_IF_UNREADABLE(GREET_README);
    std::vector<Example> examples;
    std::string typed;
    bool inBlock = false;
    const std::string typedMark = "<!-- typed: ";
    for (const std::string& line : linesOf(GREET_README)) {
        if (line.starts_with(typedMark) && line.ends_with(" -->")) {
            typed = line.substr(typedMark.size(), line.size() - typedMark.size() - 4);
        } else if (line == "```console") {
            examples.push_back({std::exchange(typed, ""), "", ""});
            inBlock = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock && line.starts_with("$ ")) {
            examples.back().script += line.substr(2) + "\n";
        } else if (inBlock) {
            examples.back().screen += line + "\n";
        }
    }
    expectExamplesRunAsShown(examples, GREET_README);
}

} // namespace
