// Buffered line streams on a socket or a file, and the socket routines that the servers share:
// socket creation, the classification of socket errors and the wait for readable data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvell::user {

namespace conn_flag {
inline constexpr unsigned File = 1;     // plain reads and writes
inline constexpr unsigned Timeout = 2;  // a blocking socket, every wait bounded by the time-out
}  // namespace conn_flag

enum class conn_state { Normal = 1, Discarding = 2, Closed = 4 };

inline constexpr int kConnNoMaximum = -1;
inline constexpr int kConnDefaultTimeout = 300;  // seconds, in time-out mode

// Without either flag the socket is switched to non-blocking mode.
struct conn {
    std::vector<char> read_buffer;
    std::size_t read_start = 0, read_end = 0;  // the unread data
    std::vector<char> write_buffer;
    std::size_t write_start = 0, write_end = 0;  // the unsent data
    int descriptor = -1;
    conn_state state = conn_state::Normal;
    unsigned flags = 0;
    std::size_t initial_size = 0;
    int maximum_size = kConnNoMaximum;
    std::uint64_t* received = nullptr;  // the caller's byte counters, when set
    std::uint64_t* sent = nullptr;
    int timeout = 0;  // seconds; 0 waits without limit
};

// Null with errno EINVAL for a negative descriptor, an initial size below 1 or a maximum below
// 1 other than kConnNoMaximum; ENOMEM when memory runs out.
std::unique_ptr<conn> conn_create(int descriptor, int initial_size, int maximum_size, unsigned flags);
void conn_free(std::unique_ptr<conn> stream);

// The next complete line, its "\n" included; it stays valid until the next read. 0 with a null
// line when none is complete yet; -1 with errno set on failure, EPIPE at the end of the data
// and EWOULDBLOCK when the time-out passed. A line longer than the maximum is skipped whole.
int conn_read_line(conn* stream, const char** line, std::size_t* length);
int conn_write(conn& stream, const void* bytes, std::size_t count);
// `count` bytes of the text (its whole length when negative) and "\r\n".
int conn_write_line(conn& stream, const char* text, long count);
int conn_flush(conn& stream);
int conn_has_pending(const conn& stream);
void conn_set_timeout(conn& stream, int seconds);

// An IPv4 TCP or UDP socket (close-on-exec); -1 with errno set.
int socket_open(int family, int type, int protocol);

enum class socket_error_class { Failed = -1, PeerGone = 0, TryLater = 1, Interrupted = 2 };
// Classifies errno; an unexpected error is reported with the context, the source file and the
// line when a context is given. errno keeps the error.
int report_socket_error(const char* context, const char* source_file, int line);
// 1 when the socket became readable within the time, 0 after the time, -1 on error.
int wait_for_it(int socket, int seconds);

}  // namespace korvell::user
