#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace korvell::platform {

std::optional<std::string> read_bounded_line(std::FILE* in, std::size_t max) {
    std::string line;
    bool any = false;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < max)
            line.push_back(static_cast<char>(c));
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

namespace {

// Echo off for the life of the object when the descriptor is a terminal; restored after.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0)
            return;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ICANON;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_)
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> getpass(std::string_view prompt) {
    std::optional<std::string> line;
    {
        // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
        EchoOff quiet(::fileno(stdin));
        if (prompt.empty() || prompt.front() != '\n')
            std::fputc('\n', stdout);
        std::fwrite(prompt.data(), 1, prompt.size(), stdout);
        std::fflush(stdout);
        line = read_bounded_line(stdin, kPasswordLineMax);
    }
    // The user's Enter was not echoed.
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return line;
}

}  // namespace korvell::platform
