/*
 * Gathers what a child left or changed, as sentences appended to the caller's list. A core file
 * counts as an ordinary leftover unless takeCoreFile has removed it before noteLeftovers lists the
 * directory. The functions that add notes never clear the list, so one list can collect the
 * findings of them all.
 */
#include "harness/leftovers.hpp"

#include "harness/reap.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// dir_ is declared before path_, so the directory exists when its path is copied, and is removed
// if the body throws.
RunDirectory::RunDirectory(std::optional<uid_t> owner) : path_(dir_.path().string())
{
    fd_ = UniqueFd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_ || (owner && chown(path_.c_str(), *owner, *owner) != 0))
        throwSystemError("prepare " + path_);
}

bool takeCoreFile(const RunDirectory& dir)
{
    bool taken = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // "core.123" matches, "corefile" does not. The removal stands left of the || so that it
        // runs even after an earlier match.
        if (name == "core" || name.starts_with("core."))
            taken = std::filesystem::remove(entry.path()) || taken;
    }
    return taken;
}

void noteLeftovers(const RunDirectory& dir, std::vector<std::string>& notes)
{
    std::transform(std::filesystem::directory_iterator(dir.path()),
                   std::filesystem::directory_iterator(), std::back_inserter(notes),
                   [](const std::filesystem::directory_entry& entry) {
                       // Only top-level entries are listed: a subdirectory gives one note,
                       // whatever it holds.
                       return "left " + entry.path().filename().string() +
                              " in its working, home and temporary directory";
                   });
    const std::vector<std::string> strays = endStrays();
    notes.insert(notes.end(), strays.begin(), strays.end());
}

namespace {

std::string describeFlags(int flags)
{
    // The access mode stays a number: O_RDWR with O_NONBLOCK reads "2|O_NONBLOCK".
    std::string s = std::to_string(flags & O_ACCMODE);
    for (const auto& [flag, name] : {std::pair{O_APPEND, "O_APPEND"},
                                     {O_NONBLOCK, "O_NONBLOCK"},
                                     {O_DIRECT, "O_DIRECT"},
                                     {O_ASYNC, "O_ASYNC"}})
        if ((flags & flag) != 0)
            s.append("|").append(name);
    return s;
}

} // namespace

void noteFlags(const std::string& what, int before, int after, std::vector<std::string>& notes)
{
    if (after != before)
        notes.push_back("changed " + what + "'s file status flags from " + describeFlags(before) +
                        " to " + describeFlags(after));
}

void noteKilledBySigsys(int waitStatus, std::vector<std::string>& notes)
{
    // WTERMSIG means something only once WIFSIGNALED holds, so the order matters.
    if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGSYS)
        notes.emplace_back("was killed by SIGSYS for a system call of another architecture");
}
