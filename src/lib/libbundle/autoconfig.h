// The autoconfiguration text of a bundle: a VERSION line and a GATEWAY line for each gateway,
// read with a brace-aware token reader; and the attached files that follow it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::bundle {

inline constexpr std::size_t kMaxLineLength = 1023;

using Version = std::array<int, 3>;
inline constexpr Version kWriterVersion = {6, 6, 0};

// Splits a text into tokens: white space between them, braces around a value that holds blanks
// or is empty (they nest). Without separators the end of the text yields no token; with them,
// an empty one.
class TokenReader {
  public:
    TokenReader(std::string_view text, std::string_view separators, char open = '{', char close = '}')
        : text_(text), separators_(separators), open_(open), close_(close) {}

    // False when no token is left, or a brace is not closed.
    bool next(std::string& token);
    bool at_end() const { return position_ >= text_.size(); }

  private:
    bool separator(char c) const;

    std::string_view text_;
    std::string_view separators_;
    char open_;
    char close_;
    std::size_t position_ = 0;
};
inline constexpr std::string_view kLineSeparators = " \t\n";

// 0, or 1 when the text is missing or malformed. comparison: 1 when the program's version is
// higher, 0 when equal, -1 when the bundle's is higher.
int bundle_get_version(std::span<const std::uint8_t> bundle, const Version& program, Version& found,
                       int& comparison);

// A gateway line; a key the line does not give stays empty.
struct Gateway {
    std::optional<std::string> server_address;
    std::optional<std::string> server_phase1;
    std::optional<std::string> auth_method;
    std::optional<std::string> client_phase1;
    std::optional<std::string> client_key;
};
struct GatewayList {
    std::vector<Gateway> gateways;
};

// 0; 1 on a malformed text (the list keeps what was read); NoMemory.
int bundle_get_gateways(std::span<const std::uint8_t> bundle, GatewayList& list);
void bundle_free_gateways(GatewayList& list);

// Writes every attached file into the directory, overwriting a file of the same name. 0; 1 on
// bad arguments, an entry that runs past the bundle, or a name that is empty, "." or "..", holds
// a separator or is longer than 1024 characters (nothing is written then); CantOpenFile when a
// file cannot be created (also when the name is a link); WriteError when writing fails.
int bundle_extract_files(std::span<const std::uint8_t> bundle, int flag, const std::string& directory);

// The writer's text: the VERSION line and one GATEWAY line a gateway, each ending in a zero byte.
struct GatewayLine {
    std::string address;
    std::string server_phase1;
    std::string method;  // KEY, CERT or BOTH
    std::string client_phase1;
    std::string key;
};
std::string autoconfig_text(const Version& version, std::span<const GatewayLine> gateways);

// What the writer knows of a user's rights: gateways granted to a user ("USER", by name in any
// case) or to a group ("USERGROUP"), the gateways' definitions, and the user's own settings.
struct Grant {
    std::string kind;
    std::string subject;
    std::string gateway;
};
struct GatewayDefinition {
    std::string name;
    std::string address;
    std::string identity;  // the address when empty
};
struct Grantee {
    std::string name;
    std::vector<std::string> groups;
    std::string method;
    std::string client_phase1;
    std::string key;
};
// The text for the gateways granted to the user, one line an address: 0, NoGatewayAccess when
// nothing is granted, NoNetentMatch when a granted gateway has no definition.
int autoconfig_for_user(std::span<const Grant> grants, std::span<const GatewayDefinition> gateways,
                        const Grantee& user, std::string& text);

}  // namespace korvell::bundle
