#include "lib/libuser/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/socket.h"

namespace korvell::user {

namespace {

// Socket error numbers as other systems give them; errno may carry them unchanged.
constexpr int kWsaWouldBlock = 10035;
constexpr std::array kWsaPeerGone = {10052, 10053, 10054, 10058, 10060, 10065};
constexpr std::array kPeerGone = {EPIPE,     ENETRESET, ECONNABORTED, ECONNRESET,
                                  ESHUTDOWN, ETIMEDOUT, EHOSTUNREACH};

std::optional<std::chrono::milliseconds> wait_limit(int seconds) {
    if (seconds <= 0)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

bool grow(std::vector<char>& buffer, std::size_t size) {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::size_t unread(const conn& stream) {
    return stream.read_end - stream.read_start;
}

// A complete line in the unread data, as the results of conn_read_line.
bool take_line(conn& stream, const char** line, std::size_t* length) {
    const char* start = stream.read_buffer.data() + stream.read_start;
    const auto* end = static_cast<const char*>(std::memchr(start, '\n', unread(stream)));
    if (end == nullptr)
        return false;
    *line = start;
    *length = static_cast<std::size_t>(end - start) + 1;
    stream.read_start += *length;
    return true;
}

// Drops the discarded line's rest up to its "\n"; true when the line ended in the data.
bool skip_discarded(conn& stream) {
    const char* start = stream.read_buffer.data() + stream.read_start;
    const auto* end = static_cast<const char*>(std::memchr(start, '\n', unread(stream)));
    if (end == nullptr) {
        stream.read_start = stream.read_end = 0;
        return false;
    }
    stream.read_start += static_cast<std::size_t>(end - start) + 1;
    stream.state = conn_state::Normal;
    return true;
}

// Makes room behind the unread data, growing up to the maximum or starting to discard.
void make_room(conn& stream) {
    const std::size_t pending = unread(stream);
    if (stream.read_start != 0) {
        std::memmove(stream.read_buffer.data(), stream.read_buffer.data() + stream.read_start, pending);
        stream.read_start = 0;
        stream.read_end = pending;
    }
    const std::size_t size = stream.read_buffer.size();
    if (stream.read_end < size)
        return;
    bool grown = false;
    if (stream.maximum_size == kConnNoMaximum)
        grown = grow(stream.read_buffer, size + stream.initial_size);
    else if (size < static_cast<std::size_t>(stream.maximum_size))
        grown = grow(stream.read_buffer,
                     std::min(size + stream.initial_size, static_cast<std::size_t>(stream.maximum_size)));
    if (!grown) {
        stream.state = conn_state::Discarding;
        stream.read_start = stream.read_end = 0;
    }
}

// One read into the free space: the count, 0 at the end, -1 with errno set.
long read_once(conn& stream) {
    const std::span<std::uint8_t> into(
        reinterpret_cast<std::uint8_t*>(stream.read_buffer.data()) + stream.read_end,
        stream.read_buffer.size() - stream.read_end);
    if ((stream.flags & conn_flag::File) != 0)
        return platform::read_descriptor(stream.descriptor, into);
    if ((stream.flags & conn_flag::Timeout) != 0) {
        const auto ready = platform::wait_readable(stream.descriptor, wait_limit(stream.timeout));
        if (ready == platform::Readiness::TimedOut) {
            errno = EWOULDBLOCK;
            return -1;
        }
        if (ready == platform::Readiness::Failed)
            return -1;
    }
    return platform::receive_some(stream.descriptor, into);
}

}  // namespace

std::unique_ptr<conn> conn_create(int descriptor, int initial_size, int maximum_size, unsigned flags) {
    if (descriptor < 0 || initial_size < 1 || (maximum_size < 1 && maximum_size != kConnNoMaximum)) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<conn> stream(new (std::nothrow) conn);
    if (!stream || !grow(stream->read_buffer, static_cast<std::size_t>(initial_size)) ||
        !grow(stream->write_buffer, static_cast<std::size_t>(initial_size))) {
        errno = ENOMEM;
        return nullptr;
    }
    stream->descriptor = descriptor;
    stream->flags = flags;
    stream->initial_size = static_cast<std::size_t>(initial_size);
    stream->maximum_size = maximum_size;
    if ((flags & conn_flag::Timeout) != 0)
        stream->timeout = kConnDefaultTimeout;
    if ((flags & (conn_flag::File | conn_flag::Timeout)) == 0)
        platform::set_nonblocking(descriptor, true);
    return stream;
}

void conn_free(std::unique_ptr<conn> stream) {
    stream.reset();
}

int conn_read_line(conn* stream, const char** line, std::size_t* length) {
    if (stream == nullptr || line == nullptr || length == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *line = nullptr;
    *length = 0;
    if (stream->state == conn_state::Normal && take_line(*stream, line, length))
        return 0;
    if (stream->state == conn_state::Closed) {
        errno = EPIPE;
        return -1;
    }
    make_room(*stream);
    const long count = read_once(*stream);
    if (count < 0) {
        if (stream->flags == 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
    if (count > 0 && stream->received != nullptr)
        *stream->received += static_cast<std::uint64_t>(count);
    if (count == 0) {
        // The last line lacks its line end: it counts as having one.
        if (stream->state == conn_state::Normal && unread(*stream) != 0) {
            stream->read_buffer[stream->read_end++] = '\n';
            take_line(*stream, line, length);
            return 0;
        }
        stream->state = conn_state::Closed;
        stream->read_start = stream->read_end = 0;
        errno = EPIPE;
        return -1;
    }
    stream->read_end += static_cast<std::size_t>(count);
    if (stream->state == conn_state::Discarding && !skip_discarded(*stream))
        return 0;
    take_line(*stream, line, length);
    return 0;
}

int conn_write(conn& stream, const void* bytes, std::size_t count) {
    for (;;) {
        const std::size_t size = stream.write_buffer.size();
        const std::size_t pending = stream.write_end - stream.write_start;
        if (count <= size - stream.write_end)
            break;
        if (pending + count <= size) {
            std::memmove(stream.write_buffer.data(), stream.write_buffer.data() + stream.write_start,
                         pending);
            stream.write_start = 0;
            stream.write_end = pending;
            break;
        }
        const std::size_t missing = pending + count - size;
        const std::size_t grown =
            size + (missing + stream.initial_size - 1) / stream.initial_size * stream.initial_size;
        const bool within =
            stream.maximum_size != kConnNoMaximum && grown <= static_cast<std::size_t>(stream.maximum_size);
        if (!within && pending != 0 && conn_flush(stream) == 0)
            continue;
        if (!grow(stream.write_buffer, grown)) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (count != 0)
        std::memcpy(stream.write_buffer.data() + stream.write_end, bytes, count);
    stream.write_end += count;
    return 0;
}

int conn_write_line(conn& stream, const char* text, long count) {
    const std::size_t size = count < 0 ? std::strlen(text) : static_cast<std::size_t>(count);
    if (conn_write(stream, text, size) != 0)
        return -1;
    constexpr std::string_view kLineEnd = "\r\n";
    return conn_write(stream, kLineEnd.data(), kLineEnd.size());
}

int conn_flush(conn& stream) {
    const bool file = (stream.flags & conn_flag::File) != 0;
    while (stream.write_end > stream.write_start) {
        if (!file) {
            const auto ready = platform::wait_writable(stream.descriptor, wait_limit(stream.timeout));
            if (ready == platform::Readiness::TimedOut) {
                errno = EWOULDBLOCK;
                return -1;
            }
            if (ready == platform::Readiness::Failed)
                return -1;
        }
        const std::span<const std::uint8_t> data(
            reinterpret_cast<const std::uint8_t*>(stream.write_buffer.data()) + stream.write_start,
            stream.write_end - stream.write_start);
        const long sent = file ? platform::write_descriptor(stream.descriptor, data)
                               : platform::send_some(stream.descriptor, data, false);
        if (sent < 0) {
            if (!file && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            return -1;
        }
        if (stream.sent != nullptr)
            *stream.sent += static_cast<std::uint64_t>(sent);
        stream.write_start += static_cast<std::size_t>(sent);
    }
    stream.write_start = stream.write_end = 0;
    return 0;
}

int conn_has_pending(const conn& stream) {
    return stream.write_end > stream.write_start ? 1 : 0;
}

void conn_set_timeout(conn& stream, int seconds) {
    stream.timeout = seconds;
}

int socket_open(int family, int type, int protocol) {
    if (family != AF_INET || (protocol != 0 && protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    platform::UniqueFd fd;
    if (type == SOCK_STREAM)
        fd = platform::tcp_socket();
    else if (type == SOCK_DGRAM)
        fd = platform::udp_socket();
    else
        errno = EPROTOTYPE;
    return fd ? fd.release() : -1;
}

namespace {

// The file name without the leading "../" or "..\" parts of a relative source path.
const char* short_source(const char* file) {
    if (file == nullptr)
        return "";
    std::string_view name(file);
    while (name.starts_with("../") || name.starts_with("..\\"))
        name.remove_prefix(3);
    return file + (std::strlen(file) - name.size());
}

}  // namespace

int report_socket_error(const char* context, const char* source_file, int line) {
    const int error = errno;
    if (error == EINTR)
        return static_cast<int>(socket_error_class::Interrupted);
    if (error == EAGAIN || error == EWOULDBLOCK || error == kWsaWouldBlock)
        return static_cast<int>(socket_error_class::TryLater);
    if (std::ranges::find(kPeerGone, error) != kPeerGone.end() ||
        std::ranges::find(kWsaPeerGone, error) != kWsaPeerGone.end())
        return static_cast<int>(socket_error_class::PeerGone);
    if (context != nullptr)
        detail::report_failure(msg::event::SocketError, msg::reason::BadValue, context, error,
                               msg::reason::Failure,
                               {{msg::param::SourceFile, std::string(short_source(source_file))},
                                {msg::param::SocketErrorLine, static_cast<std::int32_t>(line)}});
    errno = error;
    return static_cast<int>(socket_error_class::Failed);
}

int wait_for_it(int socket, int seconds) {
    switch (platform::wait_readable(socket, std::chrono::seconds(std::max(seconds, 0)))) {
        case platform::Readiness::Ready:
            return 1;
        case platform::Readiness::TimedOut:
            return 0;
        case platform::Readiness::Failed:
            break;
    }
    return -1;
}

}  // namespace korvell::user
