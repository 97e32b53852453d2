// What a run must leave as it found it, and the notes of what it did not:
// the files in its directory, the processes it started, the file status
// flags of its streams, and the calls its confinement refused. Each note is
// one sentence, such as "left a process behind: 123 (sleep)".
#pragma once

#include "harness/fd.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// An empty directory made for one run: the child's working directory, and
// its HOME and TMPDIR unless the test gives its whole environment. It is
// removed with whatever the child left in it.
class RunDirectory {
  public:
    // Owned by `owner`, when the child runs as that user.
    explicit RunDirectory(std::optional<uid_t> owner = std::nullopt);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

  private:
    TemporaryDirectory dir_{"greet-run"};
    std::string path_;
    UniqueFd fd_;
};

// Removes the core file that a program dumped in `dir`, named "core" or
// "core.PID" as a core_pattern of "core" names it; returns whether there was one.
bool takeCoreFile(const RunDirectory& dir);
// Files left in `dir`, and processes still running, which it kills.
void noteLeftovers(const RunDirectory& dir, std::vector<std::string>& notes);
// A change of the file status flags of `what`.
void noteFlags(const std::string& what, int before, int after, std::vector<std::string>& notes);
// A death by SIGSYS, which the confinement deals to a call of another architecture.
void noteKilledBySigsys(int waitStatus, std::vector<std::string>& notes);
