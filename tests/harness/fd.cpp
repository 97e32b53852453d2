/*
 * Wraps the POSIX calls for descriptors, pipes, sockets and files so that failure becomes an
 * exception. A new descriptor goes straight into a UniqueFd, so a throw later in the same function
 * still closes it. The read and write loops share transferred, which counts an interrupted call as
 * no progress, so the loop tries it again.
 */
#include "harness/fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    // A self-move arrives with fd_ already -1, so nothing is closed and the number is put back.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

void throwSystemError(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::size_t transferred(ssize_t n)
{
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Pipe makePipe(int flags)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0)
        throwSystemError("pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SocketPair makeSocketPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throwSystemError("socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openFile(const char* path, int flags)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd)
        throwSystemError(std::string("open ") + path);
    return fd;
}

UniqueFd duplicate(int fd)
{
    // The 3 is the lowest number fcntl may choose, so the copy cannot land on 0, 1 or 2 even when
    // one is free.
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy)
        throwSystemError("duplicate descriptor " + std::to_string(fd));
    return copy;
}

void setFlag(int fd, int flag)
{
    // F_SETFL replaces the whole set, so the present flags are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | flag) != 0)
        throwSystemError("fcntl F_SETFL");
}

void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno != EINTR)
            throwSystemError("write");
        // A short write of 4 bytes out of 10 leaves 6 for the next turn.
        text.remove_prefix(transferred(n));
    }
}

std::string readAvailable(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        // Only a non-blocking descriptor stops here; a blocking one is read until its end.
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0 && errno != EINTR)
            throwSystemError("read");
        text.append(buf, transferred(n));
    }
    return text;
}

std::string tmpDir()
{
    return std::filesystem::temp_directory_path().string();
}

UniqueFd temporaryFile(std::string_view contents)
{
    std::string path = tmpDir() + "/greet-test-XXXXXX";
    UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd)
        throwSystemError("make a file in " + tmpDir());
    // The name goes at once, but the data lasts while a descriptor is open.
    unlink(path.c_str());
    writeAll(fd.get(), contents);
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        throwSystemError("lseek");
    return fd;
}

std::string contentsOf(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    // The bytes gathered so far are the next offset, and pread leaves the descriptor's own offset
    // alone.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0) {
        if (n < 0 && errno != EINTR)
            throwSystemError("pread");
        text.append(buf, transferred(n));
    }
    return text;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix)
{
    std::string name = tmpDir() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        throwSystemError("make a directory in " + tmpDir());
    path_ = name;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
