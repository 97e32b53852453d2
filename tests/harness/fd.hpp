// What the tests own and let go of: UniqueFd, pipes and socket pairs,
// unnamed temporary files and temporary directories; and whole reads and
// writes. A call here that fails throws
// std::runtime_error, saying what failed and why.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

// An open file descriptor, closed when its owner goes; moved, never copied.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Throws std::runtime_error: `what` failed, for the reason errno gives.
[[noreturn]] void throwSystemError(const std::string& what);

// How many bytes a read or a write moved: none when it failed.
std::size_t transferred(ssize_t n);

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};
// Both ends close on exec; `flags` adds to that, as pipe2 takes them.
Pipe makePipe(int flags = 0);

// Two connected stream sockets: each end reads what the other writes.
struct SocketPair {
    UniqueFd one;
    UniqueFd other;
};
SocketPair makeSocketPair();

UniqueFd openFile(const char* path, int flags); // closes on exec
// A copy of `fd`, numbered 3 or more, that closes on exec.
UniqueFd duplicate(int fd);
void setFlag(int fd, int flag); // a file status flag, such as O_NONBLOCK

void writeAll(int fd, std::string_view text);
// What can be read now: to the end of a file, or of a pipe's contents up to
// where a read would block.
std::string readAvailable(int fd);

// TMPDIR, or /tmp.
std::string tmpDir();
// An unnamed regular file in the temporary directory holding `contents`, its
// offset at the start; gone once it is closed.
UniqueFd temporaryFile(std::string_view contents = {});
// The whole of a file, whatever its offset.
std::string contentsOf(int fd);

// A new empty directory in tmpDir(), named from `prefix` ("greet-run"),
// removed with whatever it then holds when its owner goes.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string& prefix);
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};
