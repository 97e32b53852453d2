// greet as people start it: by its bare name, from a shell on a terminal,
// with job control or in a script.

#include "on_a_terminal.hpp"

#include "harness/start.hpp"

#include <csignal>
#include <filesystem>

namespace {

// greet started from a shell on a terminal.
class Shell : public OnATerminal {
  protected:
    void SetUp() override { startDirectly(); }

    static std::string name() { return std::filesystem::path(greetPath()).filename(); }

    // An interactive shell, with job control, at its first prompt.
    void startInteractive(Where where = {})
    {
        t().start("/bin/sh", {.args = {"-i"}, .env = shellEnvironment(), .confined = false}, where);
        expectShown("$ ", where);
    }

    void startScript(const std::string& script, Where where = {})
    {
        t().start("/bin/sh", {.args = {"-c", script}, .env = shellEnvironment(), .confined = false},
                  where);
    }

    // Waits until the screen ends with `tail`, whatever the shell wrote before it.
    void expectShown(const std::string& tail, Where where = {})
    {
        const std::string screen = t().readUntil(tail, where);
        if (!testing::Test::HasFatalFailure() && !std::string_view(screen).ends_with(tail))
            failAt(where, "the screen does not end with " + excerpt(tail) + ": it shows " +
                              excerpt(screen));
    }

    void exitTheShell(Where where = {})
    {
        t().type("exit\n", where);
        expectExitsWith(0, where);
    }

  private:
    // PATH leads to greet's directory; the interactive shell's prompt is "$ ".
    static std::vector<std::string> shellEnvironment()
    {
        return {pathLeadingWith(std::filesystem::path(greetPath()).parent_path()), "PS1=$ ",
                "ENV="};
    }
};

// Ctrl-Z stops it, a job of its own in the foreground, and fg brings it back
// to its read.
TEST_F(Shell, StopsOnCtrlZAndFgBringsItBack)
{
    startInteractive();
    t().type(name() + "\n");
    expectShown(std::string(prompt));
    t().type("\x1a");
    expectShown("$ ");
    t().type("fg\n");
    expectShown(name() + "\r\n");
    expectWaiting();
    t().type("Robin\n");
    // The shell's prompt may follow at once.
    expectShown("Robin\r\nHello, Robin\r\n$ ");
    exitTheShell();
}

// In the background it stops before it reads; brought to the foreground,
// it waits for the name, having shown its prompt once, before or after.
TEST_F(Shell, StartedInTheBackgroundWaitsOnceInTheForeground)
{
    startInteractive();
    t().type(name() + " &\n");
    // Stopped, with the shell waiting for a command.
    t().waitUntilAsleep();
    t().type("fg\n");
    std::string screen = t().readUntilShown(name() + "\r\n");
    t().waitUntilAsleep();
    screen += t().readFor(std::chrono::milliseconds(0));
    std::size_t shown = 0;
    for (std::size_t at = 0; (at = screen.find(prompt, at)) != std::string::npos;
         at += prompt.size())
        ++shown;
    EXPECT_EQ(shown, 1U) << "the screen since it started: " << excerpt(screen);
    expectWaiting();
    t().type("Robin\n");
    expectShown("Robin\r\nHello, Robin\r\n$ ");
    exitTheShell();
}

TEST_F(Shell, GreetsAndTheScriptGoesOn)
{
    startScript(name() + "; echo after");
    expectPrompt();
    t().type("Robin\n");
    EXPECT_EQ(t().readUntil("after\r\n"), "Robin\r\nHello, Robin\r\nafter\r\n");
    expectExitsWith(0);
}

// Ctrl-C ends it, and the script with it.
TEST_F(Shell, EndsWithTheScriptOnCtrlC)
{
    startScript(name() + "; echo after");
    expectPrompt();
    t().type("\x03");
    EXPECT_EQ(t().waitForEnd(), killedBy(SIGINT));
    expectNothingDisturbed(t().disturbed());
    EXPECT_EQ(t().readFor(std::chrono::milliseconds(300)), "^C");
}

} // namespace
