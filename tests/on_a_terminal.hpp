// The fixture for greet on a pseudo-terminal, and its checks: the prompt
// shown, greet waiting, a greeting of what was typed, and the way it ends.
// A check whose look at the terminal failed the test adds nothing to that.
#pragma once

#include "greet.hpp"
#include "harness/run_on_a_terminal.hpp"

#include <chrono>
#include <string>

class OnATerminal : public testing::Test {
  protected:
    void start(const TerminalRun& run = {}, Where where = {})
    {
        t().start(greetPath(), run, where);
    }

    // Typing waits for this, so that nothing greet does as it starts is missed.
    void expectPrompt(Where where = {})
    {
        const std::string screen = t().readUntil(prompt, where);
        if (!testing::Test::HasFatalFailure() && screen != prompt)
            failAt(where, "the screen shows " + excerpt(screen) + ", not the prompt alone");
    }

    // It is waiting for input: nothing more is written and it has not ended.
    void expectWaiting(Where where = {})
    {
        using namespace std::chrono_literals;
        const std::string screen = t().readFor(300ms, where);
        if (testing::Test::HasFatalFailure())
            return;
        if (!screen.empty())
            ADD_FAILURE_AT(where.file, where.line)
                << "greet wrote " << excerpt(screen) << " while it should wait";
        if (t().hasEnded())
            ADD_FAILURE_AT(where.file, where.line) << "greet has ended while it should wait";
    }

    // The terminal echoes the line and turns each line feed into CR LF.
    void expectGreetsOnTheTerminal(const std::string& typed, const std::string& word,
                                   Where where = {})
    {
        t().type(typed, where);
        const std::string screen = t().readUntil("Hello, " + word + "\r\n", where);
        if (testing::Test::HasFatalFailure())
            return;
        if (const testing::AssertionResult same = sameBytes(
                screen, typed.substr(0, typed.size() - 1) + "\r\nHello, " + word + "\r\n");
            !same)
            ADD_FAILURE_AT(where.file, where.line)
                << "the screen is not the echo and the greeting: " << same.message();
    }

    // Waits for it to end, by exiting with `code`, leaving the terminal's
    // settings and all else as it found them.
    void expectExitsWith(int code, Where where = {})
    {
        const Status status = t().waitForEnd(where);
        if (testing::Test::HasFatalFailure())
            return;
        if (status != exitedWith(code))
            ADD_FAILURE_AT(where.file, where.line)
                << "greet " << testing::PrintToString(status) << ", not " << code;
        expectNothingDisturbed(t().disturbed(), where);
    }

    Terminal& t() { return terminal_; }

  private:
    Terminal terminal_;
};
