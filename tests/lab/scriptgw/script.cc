#include "script.h"

#include <arpa/inet.h>

#include <charconv>
#include <map>
#include <sstream>

#include "platform/socket.h"

namespace korvell::scriptgw {

namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;
constexpr int kAddressBits = 32;

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> port_range(std::string_view text) {
    const auto dash = text.find('-');
    const auto low = number<std::uint16_t>(text.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : number<std::uint16_t>(text.substr(dash + 1));
    if (!low || !high)
        return std::nullopt;
    return std::pair{*low, *high};
}

struct Code {
    std::string_view name;
    std::uint8_t value;
};
constexpr Code kCiphers[] = {{"des", 1},     {"3des", 5},    {"aes", 10},
                             {"aes192", 11}, {"aes256", 12}, {"null", 0}};
constexpr Code kHashes[] = {{"none", 0}, {"md5", 1}, {"sha1", 2}};
constexpr Code kModes[] = {{"tunnel", 1}, {"transport", 2}};

template <std::size_t N>
std::optional<std::uint8_t> code_of(const Code (&table)[N], std::string_view name) {
    for (const auto& row : table)
        if (row.name == name)
            return row.value;
    return std::nullopt;
}

std::optional<PushedTunnel> parse_tunnel(const std::vector<std::string>& words) {
    PushedTunnel t;
    const auto network = words.size() > 1 ? parse_network(words[1]) : std::nullopt;
    if (!network)
        return std::nullopt;
    t.network = *network;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto equals = words[i].find('=');
        if (equals == std::string::npos)
            return std::nullopt;
        const std::string key = words[i].substr(0, equals), value = words[i].substr(equals + 1);
        std::optional<std::uint32_t> n;
        if (key == "esp") {
            const auto cipher = code_of(kCiphers, value);
            if (!cipher)
                return std::nullopt;
            t.cipher = *cipher;
        } else if (key == "hash") {
            const auto hash = code_of(kHashes, value);
            if (!hash)
                return std::nullopt;
            t.hash = *hash;
        } else if (key == "mode") {
            const auto mode = code_of(kModes, value);
            if (!mode)
                return std::nullopt;
            t.mode = *mode;
        } else if (key == "ah") {
            t.ah = value == "yes";
        } else if ((n = number<std::uint32_t>(value))) {
            if (key == "pfs")
                t.pfs_group = static_cast<std::uint8_t>(*n);
            else if (key == "filter")
                t.filter = *n;
            else if (key == "life")
                t.life = *n;
            else if (key == "volume")
                t.volume = *n;
            else if (key == "idle")
                t.idle = *n;
            else
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return t;
}

std::optional<PushedFilter> parse_filter(const std::vector<std::string>& words) {
    if (words.size() != 6 || (words[1] != "allow" && words[1] != "deny"))
        return std::nullopt;
    PushedFilter f;
    f.action = words[1] == "allow" ? 1 : 0;
    const auto filter_number = number<std::uint16_t>(words[2]);
    const auto protocol = number<std::uint16_t>(words[3]);
    const auto source = port_range(words[4]);
    const auto destination = port_range(words[5]);
    if (!filter_number || !protocol || !source || !destination)
        return std::nullopt;
    f.number = *filter_number;
    f.protocol = *protocol;
    std::tie(f.source_low, f.source_high) = *source;
    std::tie(f.destination_low, f.destination_high) = *destination;
    return f;
}

bool addresses(const std::vector<std::string>& words, std::vector<std::uint32_t>& out) {
    if (words.size() < 2)
        return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto address = parse_address(words[i]);
        if (!address)
            return false;
        out.push_back(*address);
    }
    return true;
}

// One directive into the script; false for a line it cannot read.
bool apply(Script& s, const std::string& line, const std::vector<std::string>& w) {
    const std::string& key = w[0];
    // The line from its word `first` on, without the blanks around it.
    auto from_word = [&](std::size_t first) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < first; ++i)
            at = line.find(w[i], at) + w[i].size();
        const auto start = line.find(w[first], at);
        return line.substr(start, line.find_last_not_of(" \t\r") + 1 - start);
    };
    auto rest = [&] { return from_word(1); };
    if (key == "psk" && w.size() >= 2) {
        s.psk = rest();
    } else if (key == "profile" && w.size() == 3) {
        s.profile = w[1];
        s.profile_password = w[2];
    } else if (key == "address" && w.size() == 2) {
        const auto address = parse_address(w[1]);
        if (!address)
            return false;
        s.address = *address;
    } else if (key == "id" && w.size() == 2) {
        s.id = w[1];
    } else if (key == "peer" && w.size() == 2) {
        s.peer = w[1];
    } else if (key == "vendor" && w.size() >= 2) {
        s.vendor = w[1] == "none" && w.size() == 2 ? std::nullopt : std::optional(rest());
    } else if (key == "protect" && w.size() == 2) {
        const auto network = parse_network(w[1]);
        if (!network)
            return false;
        s.protect.push_back(*network);
    } else if (key == "xauth" && w.size() >= 2) {
        static const std::map<std::string, XauthPlay> kPlays = {{"accept", XauthPlay::Accept},
                                                                {"refuse", XauthPlay::Refuse},
                                                                {"silent", XauthPlay::Silent},
                                                                {"check", XauthPlay::Check}};
        const auto play = kPlays.find(w[1]);
        if (play == kPlays.end() || (play->second == XauthPlay::Check) != (w.size() >= 4))
            return false;
        s.xauth = play->second;
        if (w.size() >= 4) {
            s.xauth_user = w[2];
            s.xauth_password = from_word(3);  // a one-time password has several words
        }
    } else if (key == "xauth-ask" && w.size() >= 2) {
        s.ask_name = s.ask_password = s.ask_passcode = false;
        for (std::size_t i = 1; i < w.size(); ++i) {
            bool& asked = w[i] == "name" ? s.ask_name : w[i] == "password" ? s.ask_password : s.ask_passcode;
            if (w[i] != "name" && w[i] != "password" && w[i] != "passcode")
                return false;
            asked = true;
        }
    } else if (key == "xauth-challenge" && w.size() >= 2) {
        s.xauth_challenge = rest();
    } else if (key == "xauth-wait" && w.size() == 2) {
        const auto seconds = number<std::uint16_t>(w[1]);
        if (!seconds)
            return false;
        s.xauth_wait_seconds = *seconds;
    } else if (key == "xauth-type" && w.size() == 2) {
        const auto type = number<std::uint16_t>(w[1]);
        if (!type)
            return false;
        s.xauth_type = *type;
    } else if (key == "dns") {
        return addresses(w, s.dns);
    } else if (key == "wins") {
        return addresses(w, s.wins);
    } else if ((key == "setting" || key == "threshold") && w.size() == 2) {
        const auto n = number<std::uint32_t>(w[1]);
        if (!n)
            return false;
        (key == "setting" ? s.setting : s.threshold) = *n;
    } else if (key == "tunnel") {
        const auto tunnel = parse_tunnel(w);
        if (!tunnel)
            return false;
        s.tunnels.push_back(*tunnel);
    } else if (key == "filter") {
        const auto filter = parse_filter(w);
        if (!filter)
            return false;
        s.filters.push_back(*filter);
    } else if (key == "per-reply" && w.size() == 2) {
        const auto n = number<std::size_t>(w[1]);
        if (!n || *n == 0)
            return false;
        s.per_reply = *n;
    } else if (key == "nat" && w.size() == 2 && (w[1] == "none" || w[1] == "translated")) {
        s.nat = w[1] == "none" ? NatPlay::None : NatPlay::Translated;
    } else if (key == "nat-ask" && w.size() == 1) {
        s.nat_ask = true;
    } else if (key == "probe" && w.size() == 2 && (w[1] == "answer" || w[1] == "ignore")) {
        s.probe_answer = w[1] == "answer";
    } else if (key == "probe-send" && w.size() == 1) {
        s.probe_send = true;
    } else if (key == "notify" && w.size() == 2 && (w[1] == "suspended" || w[1] == "disconnected")) {
        s.notify = w[1] == "suspended" ? NotifyPlay::Suspended : NotifyPlay::Disconnected;
    } else if (key == "notify-after" && w.size() == 2 && (w[1] == "phase1" || w[1] == "quick")) {
        s.notify_after_quick = w[1] == "quick";
    } else if (key == "datapath" && w.size() == 1) {
        s.datapath = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> parse_address(std::string_view text) {
    in_addr address{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<Network> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_address(text.substr(0, slash));
    const auto bits = slash == std::string_view::npos ? std::optional<int>(kAddressBits)
                                                      : number<int>(text.substr(slash + 1));
    if (!address || !bits || *bits < 0 || *bits > kAddressBits)
        return std::nullopt;
    const std::uint32_t mask = *bits == 0 ? 0 : kAllOnes << (kAddressBits - *bits);
    if ((*address & ~mask) != 0)
        return std::nullopt;
    return Network{*address, mask};
}

std::string dotted(std::uint32_t address_host_order) {
    return platform::dotted(htonl(address_host_order));
}

std::optional<Script> parse_script(std::string_view text, std::string& error) {
    Script script;
    std::istringstream in{std::string(text)};
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        const auto words = words_of(line);
        if (words.empty())
            continue;
        if (!apply(script, line, words)) {
            error = "line " + std::to_string(number) + ": " + line;
            return std::nullopt;
        }
    }
    return script;
}

}  // namespace korvell::scriptgw
