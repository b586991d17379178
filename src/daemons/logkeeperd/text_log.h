// The text log: each batch of stored event messages rendered as lines of text (date and time,
// the reporting component, the message text with its parameters), each ended by CR LF.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "daemons/logkeeperd/reporting.h"
#include "platform/wire.h"

namespace korvell::logkeeper {

inline constexpr const char* kLineEnd = "\r\n";

// Renders a run of stored messages into the text of the selected language and code page;
// nothing when it cannot.
using Renderer = std::function<std::optional<std::string>(wire::Bytes messages)>;

class TextLog {
  public:
    TextLog(std::filesystem::path path, Renderer render, Report report)
        : path_(std::move(path)), render_(std::move(render)), report_(std::move(report)) {}

    const std::filesystem::path& path() const { return path_; }

    // Appends the batch's lines. False when nothing could be rendered or the file could not be
    // written (reported); that text is lost, the binary log still holds the records.
    bool write(wire::Bytes batch);

  private:
    std::filesystem::path path_;
    Renderer render_;
    Report report_;
    bool failing_ = false;
};

}  // namespace korvell::logkeeper
