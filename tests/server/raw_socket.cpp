/*
 * Implements the test socket over plain POSIX calls. The two factory functions open a stream
 * socket and connect it, over TCP to loopback or to a Unix path; when a step fails they return a
 * RawSocket whose fd is -1 and whose error holds the strerror text. The object owns its
 * descriptor: a move takes it and leaves the source at -1, and the destructor closes it through
 * Close. Send writes the whole buffer or reports failure, and ReadUntilClosed gathers bytes with
 * poll until the stream ends or the deadline passes.
 */
#include "raw_socket.h"

#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::test {

using Clock = std::chrono::steady_clock;

RawSocket RawSocket::Tcp(unsigned short port, int receive_buffer, const std::string& from)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a positive size is set, so 0 keeps the system default; it is set before connect, so it
    // holds from the start of the connection.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Binding before connect fixes the source address the server sees, so a test can appear to
    // come from another loopback address.
    if (!from.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            // errno is read before close, because close may change it.
            const std::string why = std::strerror(errno);
            close(fd);
            return RawSocket(-1, why);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string why = std::strerror(errno);
        close(fd);
        return RawSocket(-1, why);
    }
    return RawSocket(fd, {});
}

RawSocket RawSocket::Unix(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof - 1 bytes are copied, so the zeroed last byte keeps the path terminated; a
    // longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string why = std::strerror(errno);
        close(fd);
        return RawSocket(-1, why);
    }
    return RawSocket(fd, {});
}

// The moved-from socket is left at -1, so its destructor closes nothing.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_))
{
}

RawSocket::~RawSocket()
{
    Close();
}

void RawSocket::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Setting -1 makes Close repeatable, so the destructor after an explicit Close does nothing.
    fd_ = -1;
}

bool RawSocket::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which would kill the test process.
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A partial send loops on the rest; zero or any error other than EINTR gives false, with
        // some bytes possibly already sent.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawSocket::Received RawSocket::ReadUntilClosed(std::chrono::milliseconds timeout)
{
    Received received;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is taken from the deadline fixed once above, so passes that return data do not
        // restart the timeout.
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout or a poll error returns what has arrived so far, with ended still false.
        if (ready <= 0)
            return received;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // recv returns 0 on an orderly close; an error such as a reset is also counted as the end.
        if (n <= 0) {
            received.ended = true;
            return received;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace velmora::test
