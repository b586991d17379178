#include "lib/libbundle/autoconfig.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <new>

#include "lib/libbundle/errors.h"
#include "lib/libbundle/format.h"

namespace korvell::bundle {

namespace {

constexpr std::size_t kVersionParts = 3;
constexpr std::size_t kMaxVersionDigits = 5;
constexpr mode_t kExtractedMode = 0600;

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The autoconfig entry's text, whose lines each end in a zero byte.
std::optional<std::string_view> autoconfig(std::span<const std::uint8_t> bundle) {
    const auto entries = read_entries(bundle, 0);
    if (!entries)
        return std::nullopt;
    const auto data = entries->front().data;
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The line at `position` without its zero byte; nullopt when it has none within the text, is
// empty, or is longer than a line may be.
std::optional<std::string_view> line_at(std::string_view text, std::size_t position) {
    const auto end = text.find('\0', position);
    if (end == std::string_view::npos || end == position || end - position > kMaxLineLength)
        return std::nullopt;
    return text.substr(position, end - position);
}

std::optional<int> version_part(std::string_view part) {
    if (part.empty() || part.size() > kMaxVersionDigits ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

std::optional<Version> parse_version(std::string_view text) {
    Version version{};
    for (std::size_t i = 0; i < kVersionParts; ++i) {
        const auto dot = text.find('.');
        if ((dot == std::string_view::npos) != (i + 1 == kVersionParts))
            return std::nullopt;
        const auto part = version_part(text.substr(0, dot));
        if (!part)
            return std::nullopt;
        version[i] = *part;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

bool valid_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

int write_file(int directory, const EntryView& entry) {
    const std::string name(entry.name);
    const Descriptor file{::openat(directory, name.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kExtractedMode)};
    if (file.fd < 0) {
        map_system_error();
        return CantOpenFile;
    }
    std::size_t done = 0;
    while (done < entry.data.size()) {
        const auto written = ::write(file.fd, entry.data.data() + done, entry.data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            map_system_error();
            return WriteError;
        }
        done += static_cast<std::size_t>(written);
    }
    return Success;
}

int read_gateways(std::span<const std::uint8_t> bundle, GatewayList& list) {
    const auto text = autoconfig(bundle);
    const auto first = text ? line_at(*text, 0) : std::nullopt;
    if (!first)
        return UnknownError;
    struct Field {
        std::string_view key;
        std::optional<std::string> Gateway::*member;
    };
    static constexpr Field kFields[] = {
        {"SERVER_IP_ADDR", &Gateway::server_address}, {"SERVER_PHASE1", &Gateway::server_phase1},
        {"AUTHMETHOD", &Gateway::auth_method},        {"CLIENT_PHASE1", &Gateway::client_phase1},
        {"CLIENT_KEY", &Gateway::client_key},
    };
    for (std::size_t position = first->size() + 1; position < text->size();) {
        const auto line = line_at(*text, position);
        if (!line)
            return UnknownError;
        position += line->size() + 1;
        TokenReader reader(*line, kLineSeparators);
        std::string word;
        if (!reader.next(word) || !same_word(word, "GATEWAY"))
            return UnknownError;
        Gateway gateway;
        std::string key;
        std::string value;
        while (!reader.at_end()) {
            if (!reader.next(key) || !reader.next(value))
                return UnknownError;
            for (const auto& field : kFields)
                if (key == field.key)
                    gateway.*field.member = value;
        }
        list.gateways.push_back(std::move(gateway));
    }
    return Success;
}

}  // namespace

bool TokenReader::separator(char c) const {
    return separators_.find(c) != std::string_view::npos;
}

bool TokenReader::next(std::string& token) {
    token.clear();
    while (position_ < text_.size() && is_space(text_[position_]))
        ++position_;
    if (at_end())
        return !separators_.empty();
    const char first = text_[position_];
    if (first == open_) {
        int depth = 0;
        for (std::size_t i = position_; i < text_.size(); ++i) {
            if (text_[i] == open_) {
                ++depth;
            } else if (text_[i] == close_ && --depth == 0) {
                token = text_.substr(position_ + 1, i - position_ - 1);
                position_ = i + 1;
                break;
            }
        }
        if (depth != 0)
            return false;
    } else if (!separators_.empty() && separator(first)) {
        ++position_;
    } else {
        std::size_t end = position_;
        while (end < text_.size() &&
               (separators_.empty() ? !is_space(text_[end]) && text_[end] != open_ : !separator(text_[end])))
            ++end;
        token = text_.substr(position_, end - position_);
        position_ = end < text_.size() && !separators_.empty() ? end + 1 : end;
    }
    while (!token.empty() && is_space(token.back()))
        token.pop_back();
    return true;
}

int bundle_get_version(std::span<const std::uint8_t> bundle, const Version& program, Version& found,
                       int& comparison) {
    const auto text = autoconfig(bundle);
    const auto line = text ? line_at(*text, 0) : std::nullopt;
    if (!line)
        return UnknownError;
    TokenReader reader(*line, kLineSeparators);
    std::string keyword;
    std::string number;
    if (!reader.next(keyword) || !same_word(keyword, "VERSION") || !reader.next(number))
        return UnknownError;
    const auto version = parse_version(number);
    if (!version)
        return UnknownError;
    found = *version;
    comparison = program > found ? 1 : program == found ? 0 : -1;
    return Success;
}

int bundle_get_gateways(std::span<const std::uint8_t> bundle, GatewayList& list) {
    try {
        return read_gateways(bundle, list);
    } catch (const std::bad_alloc&) {
        return NoMemory;
    }
}

void bundle_free_gateways(GatewayList& list) {
    list.gateways.clear();
}

int bundle_extract_files(std::span<const std::uint8_t> bundle, int flag, const std::string& directory) {
    const auto header = read_header(bundle);
    if (flag == 0 || directory.empty() || !header)
        return UnknownError;
    const auto entries = read_entries(bundle, header->file_count);
    if (!entries)
        return UnknownError;
    for (std::size_t i = 1; i < entries->size(); ++i)
        if (!valid_file_name((*entries)[i].name))
            return UnknownError;
    const Descriptor folder{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) {
        map_system_error();
        return CantOpenFile;
    }
    for (std::size_t i = 1; i < entries->size(); ++i)
        if (const int result = write_file(folder.fd, (*entries)[i]); result != Success)
            return result;
    return Success;
}

std::string autoconfig_text(const Version& version, std::span<const GatewayLine> gateways) {
    const auto braced = [](const std::string& value) {
        return value.empty() || value.find_first_of(kLineSeparators) != std::string::npos ? "{" + value + "}"
                                                                                          : value;
    };
    std::string text = "VERSION " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                       std::to_string(version[2]) + " ";
    text += '\0';
    for (const auto& g : gateways) {
        const bool certificate = g.method == "CERT";
        text += "GATEWAY SERVER_IP_ADDR " + braced(g.address) + " SERVER_PHASE1 " + braced(g.server_phase1) +
                " AUTHMETHOD " + g.method + " CLIENT_PHASE1 " + braced(g.client_phase1) + " CLIENT_KEY " +
                (certificate ? std::string("{}") : braced(g.key)) + " ";
        text += '\0';
    }
    return text;
}

int autoconfig_for_user(std::span<const Grant> grants, std::span<const GatewayDefinition> gateways,
                        const Grantee& user, std::string& text) {
    const auto granted = [&](const Grant& grant) {
        if (grant.kind == "USER")
            return same_word(grant.subject, user.name);
        return grant.kind == "USERGROUP" &&
               std::find(user.groups.begin(), user.groups.end(), grant.subject) != user.groups.end();
    };
    std::vector<GatewayLine> lines;
    for (const auto& grant : grants) {
        if (!granted(grant))
            continue;
        const auto definition =
            std::find_if(gateways.begin(), gateways.end(),
                         [&](const GatewayDefinition& g) { return g.name == grant.gateway; });
        if (definition == gateways.end())
            return NoNetentMatch;
        if (std::any_of(lines.begin(), lines.end(),
                        [&](const GatewayLine& l) { return l.address == definition->address; }))
            continue;
        lines.push_back({definition->address,
                         definition->identity.empty() ? definition->address : definition->identity,
                         user.method, user.client_phase1, user.key});
    }
    if (lines.empty())
        return NoGatewayAccess;
    text = autoconfig_text(kWriterVersion, lines);
    return Success;
}

}  // namespace korvell::bundle
