#include "lib/libvpnapi/node_map.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>

namespace korvell::vpnapi {
namespace {

enum class Tok {
    End,
    Node,
    Interface,
    Vip,
    Misc,
    Pmonitor,
    Begin,      // {
    Close,      // }
    At,         // @
    To,         // -
    Attribute,  // an attribute keyword
    AttrName,   // another word followed by ":"
    IpAddr,
    MacAddr,
    Integer,
    EntName,
    AttrValue,
    QString,
};

// The attribute keywords. The first 21 of the misc kind set the settings in this order.
enum class Attr : std::uint8_t {
    Id,
    Ip,
    Mac,
    Mtu,
    State,
    Order,
    Monitor,
    Symroute,
    Useport,
    Lbalg,
    Hotstandby,
    Watch,
    Weight,
    Lprotect,
    Lprotectpcnt,
    Tgrouping,
    Hbtimeout,
    Fotimeout,
    Viplb,
    Hashlb,
    Dbglevel,
    Symroutemaxconn,
    Symrouteminconn,
    Lastnodestanding,
    Niceshutdownwait,
    Maxvipsperrange,
    Periodicgratarp,
    Xscript,
    Retry,
    Freq,
    Timeout,
};

struct Keyword {
    std::string_view text;
    Tok token;
    Attr attr;
};

constexpr Keyword kKeywords[] = {
    {"node", Tok::Node, Attr::Id},
    {"interface", Tok::Interface, Attr::Id},
    {"vip", Tok::Vip, Attr::Id},
    {"misc", Tok::Misc, Attr::Id},
    {"pmonitor", Tok::Pmonitor, Attr::Id},
    {"id:", Tok::Attribute, Attr::Id},
    {"ip:", Tok::Attribute, Attr::Ip},
    {"mac:", Tok::Attribute, Attr::Mac},
    {"mtu:", Tok::Attribute, Attr::Mtu},
    {"state:", Tok::Attribute, Attr::State},
    {"order:", Tok::Attribute, Attr::Order},
    {"monitor:", Tok::Attribute, Attr::Monitor},
    {"symroute:", Tok::Attribute, Attr::Symroute},
    {"useport:", Tok::Attribute, Attr::Useport},
    {"lbalg:", Tok::Attribute, Attr::Lbalg},
    {"hotstandby:", Tok::Attribute, Attr::Hotstandby},
    {"watch:", Tok::Attribute, Attr::Watch},
    {"weight:", Tok::Attribute, Attr::Weight},
    {"exitscript:", Tok::Attribute, Attr::Xscript},
    {"lprotect:", Tok::Attribute, Attr::Lprotect},
    {"lprotectpcnt:", Tok::Attribute, Attr::Lprotectpcnt},
    {"tgrouping:", Tok::Attribute, Attr::Tgrouping},
    {"hbtimeout:", Tok::Attribute, Attr::Hbtimeout},
    {"fotimeout:", Tok::Attribute, Attr::Fotimeout},
    {"viplb:", Tok::Attribute, Attr::Viplb},
    {"hashlb:", Tok::Attribute, Attr::Hashlb},
    {"dbglevel:", Tok::Attribute, Attr::Dbglevel},
    {"retry:", Tok::Attribute, Attr::Retry},
    {"freq:", Tok::Attribute, Attr::Freq},
    {"timeout:", Tok::Attribute, Attr::Timeout},
    {"symroutemaxconn:", Tok::Attribute, Attr::Symroutemaxconn},
    {"symrouteminconn:", Tok::Attribute, Attr::Symrouteminconn},
    {"lastnodestanding:", Tok::Attribute, Attr::Lastnodestanding},
    {"niceshutdownwait:", Tok::Attribute, Attr::Niceshutdownwait},
    {"maxvipsperrange:", Tok::Attribute, Attr::Maxvipsperrange},
    {"periodicgratarp:", Tok::Attribute, Attr::Periodicgratarp},
};

// The settings a misc attribute sets, by the index of the settings record.
constexpr Attr kSettingAttrs[kClusterSettings] = {Attr::Symroute,
                                                  Attr::Useport,
                                                  Attr::Lbalg,
                                                  Attr::Hotstandby,
                                                  Attr::Watch,
                                                  Attr::Weight,
                                                  Attr::Lprotect,
                                                  Attr::Lprotectpcnt,
                                                  Attr::Tgrouping,
                                                  Attr::Hbtimeout,
                                                  Attr::Fotimeout,
                                                  Attr::Viplb,
                                                  Attr::Hashlb,
                                                  Attr::Dbglevel,
                                                  Attr::Symroutemaxconn,
                                                  Attr::Symrouteminconn,
                                                  Attr::Lastnodestanding,
                                                  Attr::Niceshutdownwait,
                                                  Attr::Maxvipsperrange,
                                                  Attr::Periodicgratarp,
                                                  Attr::Order};

struct Token {
    Tok kind = Tok::End;
    std::string_view text;
    Attr attr = Attr::Id;
    std::uint32_t number = 0;           // Integer; IpAddr in network order
    std::array<std::uint8_t, 6> mac{};  // MacAddr
    int line = 1;
};

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    return is_digit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Length of a dotted-quad address at the start of `s`, 0 when there is none.
std::size_t match_ipaddr(std::string_view s, std::uint32_t& value) {
    std::size_t at = 0;
    std::uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= s.size() || s[at] != '.')
                return 0;
            ++at;
        }
        const std::size_t start = at;
        unsigned octet = 0;
        while (at < s.size() && is_digit(s[at]) && at - start < 3)
            octet = octet * 10 + static_cast<unsigned>(s[at++] - '0');
        if (at == start || octet > 255 || (at < s.size() && is_digit(s[at])))
            return 0;
        host = (host << 8) | octet;
    }
    value = htonl(host);
    return at;
}

// Twelve hexadecimal digits, or six pairs joined by "-".
std::size_t match_mac(std::string_view s, std::array<std::uint8_t, 6>& mac) {
    const auto pairs = [&](bool dashed) -> std::size_t {
        std::size_t at = 0;
        for (std::size_t i = 0; i < mac.size(); ++i) {
            if (dashed && i > 0) {
                if (at >= s.size() || s[at] != '-')
                    return 0;
                ++at;
            }
            if (at + 2 > s.size() || !is_hex(s[at]) || !is_hex(s[at + 1]))
                return 0;
            mac[i] = static_cast<std::uint8_t>(hex_value(s[at]) * 16 + hex_value(s[at + 1]));
            at += 2;
        }
        return at;
    };
    if (const auto n = pairs(true))
        return n;
    return pairs(false);
}

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Token next() {
        // Any other character is ignored: a loop, so that a long run of them cannot exhaust
        // the stack.
        for (;;) {
            skip_blank();
            if (at_ >= text_.size() || starts_token(text_[at_]))
                break;
            ++at_;
        }
        Token token;
        token.line = line_;
        if (at_ >= text_.size())
            return token;
        const std::string_view rest = text_.substr(at_);
        const char c = rest.front();
        if (c == '"') {
            const auto end = rest.find('"', 1);
            if (end == std::string_view::npos) {
                token.kind = Tok::End;
                bad_ = true;
                return token;
            }
            token.kind = Tok::QString;
            token.text = rest.substr(1, end - 1);
            count_lines(rest.substr(0, end + 1));
            at_ += end + 1;
            return token;
        }
        // The longest match wins; at equal length a keyword, then an address, then a number.
        std::size_t best = 0;
        std::uint32_t ip = 0;
        std::array<std::uint8_t, 6> mac{};
        if (const auto n = match_mac(rest, mac); n > best) {
            best = n;
            token.kind = Tok::MacAddr;
            token.mac = mac;
        }
        if (const auto n = match_ipaddr(rest, ip); n > best) {
            best = n;
            token.kind = Tok::IpAddr;
            token.number = ip;
        }
        std::size_t word = 0;
        bool digits_only = true;
        bool has_digit = false;
        while (word < rest.size() && std::isalnum(static_cast<unsigned char>(rest[word])) != 0) {
            digits_only = digits_only && is_digit(rest[word]);
            has_digit = has_digit || is_digit(rest[word]);
            ++word;
        }
        if (word > 0) {
            const bool colon = word < rest.size() && rest[word] == ':' && !digits_only;
            const std::size_t length = colon ? word + 1 : word;
            const auto* keyword = find_keyword(rest.substr(0, length));
            if (keyword != nullptr && length >= best) {
                best = length;
                token.kind = keyword->token;
                token.attr = keyword->attr;
            } else if (length > best) {
                best = length;
                if (colon)
                    token.kind = Tok::AttrName;
                else if (digits_only)
                    token.kind = Tok::Integer;
                else if (has_digit)
                    token.kind = Tok::AttrValue;
                else
                    token.kind = Tok::EntName;
                if (token.kind == Tok::Integer) {
                    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + word, token.number);
                    if (ec != std::errc{} || end != rest.data() + word)
                        bad_ = true;
                }
            }
        }
        if (best == 0) {
            switch (c) {
                case '{':
                    token.kind = Tok::Begin;
                    break;
                case '}':
                    token.kind = Tok::Close;
                    break;
                case '@':
                    token.kind = Tok::At;
                    break;
                default:
                    token.kind = Tok::To;
                    break;
            }
            best = 1;
        }
        token.text = rest.substr(0, best);
        at_ += best;
        return token;
    }

    bool bad() const { return bad_; }

  private:
    // Whether a token can begin with this character; every other one is ignored.
    static bool starts_token(char c) {
        return c == '"' || c == '{' || c == '}' || c == '@' || c == '-' ||
               std::isalnum(static_cast<unsigned char>(c)) != 0;
    }

    static const Keyword* find_keyword(std::string_view word) {
        for (const auto& k : kKeywords)
            if (k.text == word)
                return &k;
        return nullptr;
    }

    void count_lines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

    void skip_blank() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
                ++at_;
            } else if (c == '#' || text_.substr(at_, 2) == "//") {
                while (at_ < text_.size() && text_[at_] != '\n')
                    ++at_;
            } else {
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int line_ = 1;
    bool bad_ = false;
};

class Parser {
  public:
    explicit Parser(std::string_view text) : lexer_(text) { advance(); }

    std::optional<NodeMap> parse(NodeMapError* error) {
        NodeMap map;
        while (ok_ && token_.kind != Tok::End)
            entity(map);
        if (lexer_.bad())
            fail("an unterminated text or a number out of range");
        if (!ok_) {
            if (error != nullptr)
                *error = error_;
            return std::nullopt;
        }
        for (auto& node : map.nodes)
            std::sort(node.interfaces.begin(), node.interfaces.end(),
                      [](const auto& a, const auto& b) { return network_of(a) < network_of(b); });
        return map;
    }

  private:
    static std::uint32_t network_of(const NodeInterface& i) {
        return i.addresses.empty() ? 0 : ntohl(i.addresses.front().network());
    }

    void advance() { token_ = lexer_.next(); }

    void fail(std::string what) {
        if (!ok_)
            return;
        ok_ = false;
        error_ = {token_.line, std::move(what)};
    }

    bool expect(Tok kind, const char* what) {
        if (token_.kind != kind) {
            fail(what);
            return false;
        }
        advance();
        return true;
    }

    void entity(NodeMap& map) {
        switch (token_.kind) {
            case Tok::Node:
                advance();
                node(map);
                break;
            case Tok::Vip:
                advance();
                vip(map);
                break;
            case Tok::Misc:
                advance();
                misc(map);
                break;
            case Tok::Pmonitor:
                advance();
                monitor(map);
                break;
            default:
                fail("an entity (node, vip, misc or pmonitor) was expected");
                break;
        }
    }

    // One value of an attribute: a number, address, MAC address, word or quoted text.
    std::optional<Token> value() {
        switch (token_.kind) {
            case Tok::Integer:
            case Tok::IpAddr:
            case Tok::MacAddr:
            case Tok::EntName:
            case Tok::AttrValue:
            case Tok::QString: {
                Token v = token_;
                advance();
                return v;
            }
            default:
                fail("an attribute without a value");
                return std::nullopt;
        }
    }

    std::optional<std::uint32_t> number() {
        const auto v = value();
        if (!v)
            return std::nullopt;
        if (v->kind != Tok::Integer) {
            fail("a number was expected");
            return std::nullopt;
        }
        return v->number;
    }

    // An address, "address@mask", "first-last" or "first-last@mask". The range's last end is
    // zero for a single address.
    std::optional<AddressRange> address_item() {
        AddressRange item;
        item.first = token_.number;
        advance();
        item.mask = classful_mask(item.first);
        if (token_.kind == Tok::To) {
            advance();
            if (token_.kind != Tok::IpAddr) {
                fail("a range needs an address after \"-\"");
                return std::nullopt;
            }
            item.last = token_.number;
            advance();
        }
        if (token_.kind == Tok::At) {
            advance();
            if (token_.kind != Tok::IpAddr) {
                fail("a mask must follow \"@\"");
                return std::nullopt;
            }
            item.mask = token_.number;
            advance();
        }
        return item;
    }

    // Skips a value that this system does not use: an address item or a single value.
    void skip_value() {
        if (token_.kind == Tok::IpAddr)
            address_item();
        else
            value();
    }

    // Skips an attribute that this system does not use, with its value.
    void ignored_attribute() {
        advance();
        skip_value();
    }

    template <typename Body>
    void block(Body&& body) {
        if (!expect(Tok::Begin, "\"{\" was expected"))
            return;
        while (ok_ && token_.kind != Tok::Close) {
            if (token_.kind == Tok::End) {
                fail("the file ends inside an entity");
                return;
            }
            body();
        }
        if (ok_)
            advance();
    }

    void node(NodeMap& map) {
        Node n;
        n.id = static_cast<std::uint32_t>(map.nodes.size() + 1);
        block([&] {
            if (token_.kind == Tok::Interface) {
                advance();
                interface(n);
            } else if (token_.kind == Tok::Attribute && token_.attr == Attr::Id) {
                advance();
                if (const auto v = number())
                    n.id = *v;
            } else if (token_.kind == Tok::Attribute || token_.kind == Tok::AttrName) {
                ignored_attribute();
            } else {
                fail("an attribute or interface was expected in a node");
            }
        });
        map.nodes.push_back(std::move(n));
    }

    void interface(Node& node) {
        NodeInterface i;
        i.id = static_cast<std::uint32_t>(node.interfaces.size() + 1);
        block([&] {
            if (token_.kind == Tok::IpAddr) {
                if (const auto a = address_item())
                    i.addresses.push_back({a->first, a->mask});
                return;
            }
            if (token_.kind == Tok::AttrName) {
                ignored_attribute();
                return;
            }
            if (token_.kind != Tok::Attribute) {
                fail("an attribute was expected in an interface");
                return;
            }
            const Attr attr = token_.attr;
            advance();
            switch (attr) {
                case Attr::Id:
                    if (const auto v = number())
                        i.id = *v;
                    break;
                case Attr::Mtu:
                    if (const auto v = number())
                        i.mtu = *v;
                    break;
                case Attr::Ip:
                    if (token_.kind != Tok::IpAddr) {
                        fail("\"ip:\" needs an address");
                        break;
                    }
                    if (const auto a = address_item())
                        i.addresses.push_back({a->first, a->mask});
                    break;
                case Attr::Mac:
                    if (token_.kind != Tok::MacAddr) {
                        fail("\"mac:\" needs twelve hexadecimal digits");
                        break;
                    }
                    i.mac = token_.mac;
                    advance();
                    break;
                case Attr::State:
                    if (const auto v = value())
                        set_flag(i.flags, iface_flag::Usable, *v);
                    break;
                case Attr::Monitor:
                    if (const auto v = value())
                        set_flag(i.flags, iface_flag::Monitored, *v);
                    break;
                default:
                    skip_value();
                    break;
            }
        });
        node.interfaces.push_back(std::move(i));
    }

    // "up", "on" or a nonzero number set the flag; "down", "off" or 0 clear it.
    void set_flag(std::uint32_t& flags, std::uint32_t bit, const Token& v) {
        const bool on = v.kind == Tok::Integer ? v.number != 0 : !(v.text == "down" || v.text == "off");
        flags = on ? (flags | bit) : (flags & ~bit);
    }

    void vip(NodeMap& map) {
        block([&] {
            if (token_.kind == Tok::IpAddr) {
                const auto a = address_item();
                if (!a)
                    return;
                if (a->last != 0)
                    map.ranges.push_back(*a);
                else
                    map.virtual_addresses.push_back({a->first, a->mask});
            } else if (token_.kind == Tok::Attribute || token_.kind == Tok::AttrName) {
                ignored_attribute();
            } else {
                fail("an address was expected in a vip entity");
            }
        });
    }

    void misc(NodeMap& map) {
        block([&] {
            if (token_.kind == Tok::AttrName) {
                ignored_attribute();
                return;
            }
            if (token_.kind != Tok::Attribute) {
                fail("an attribute was expected in a misc entity");
                return;
            }
            const Attr attr = token_.attr;
            const auto slot = std::find(std::begin(kSettingAttrs), std::end(kSettingAttrs), attr);
            advance();
            if (slot == std::end(kSettingAttrs)) {
                value();
                return;
            }
            if (const auto v = number())
                map.settings[static_cast<std::size_t>(slot - std::begin(kSettingAttrs))] = *v;
        });
    }

    void monitor(NodeMap& map) {
        Monitor m;
        block([&] {
            if (token_.kind != Tok::Attribute && token_.kind != Tok::AttrName) {
                fail("an attribute was expected in a pmonitor entity");
                return;
            }
            const bool known = token_.kind == Tok::Attribute;
            const Attr attr = token_.attr;
            advance();
            const auto v = value();
            if (!v || !known)
                return;
            const auto n = v->kind == Tok::Integer ? std::optional(v->number) : std::nullopt;
            if (attr == Attr::Freq || attr == Attr::Retry || attr == Attr::Timeout) {
                if (!n) {
                    fail("a number was expected");
                    return;
                }
                (attr == Attr::Freq ? m.frequency : attr == Attr::Retry ? m.retries : m.timeout) = *n;
            }
        });
        map.monitors.push_back(m);
    }

    Lexer lexer_;
    Token token_;
    bool ok_ = true;
    NodeMapError error_;
};

}  // namespace

std::uint32_t classful_mask(std::uint32_t address) {
    // The first octet below each bound picks the class's mask (host order); class E has none.
    struct Class {
        std::uint32_t below;
        std::uint32_t mask;
    };
    constexpr Class kClasses[] = {
        {128, 0xFF000000},  // A
        {192, 0xFFFF0000},  // B
        {224, 0xFFFFFF00},  // C
        {240, 0xF0000000},  // D
    };
    constexpr int kFirstOctetShift = 24;
    const std::uint32_t first = ntohl(address) >> kFirstOctetShift;
    for (const auto& c : kClasses)
        if (first < c.below)
            return htonl(c.mask);
    return 0;
}

std::optional<NodeMap> node_map_parse(std::string_view text, NodeMapError* error) {
    return Parser(text).parse(error);
}

bool node_map_localise(NodeMap& map, const std::vector<LocalAddress>& local) {
    const auto local_adapter = [&](std::uint32_t address) -> const LocalAddress* {
        for (const auto& l : local)
            if (l.address == address)
                return &l;
        return nullptr;
    };
    map.local.reset();
    map.local_interface.reset();
    for (std::size_t n = 0; n < map.nodes.size(); ++n) {
        auto& node = map.nodes[n];
        node.address = 0;
        for (const auto& i : node.interfaces)
            if ((i.flags & iface_flag::Usable) != 0 && !i.addresses.empty()) {
                node.address = i.addresses.front().address;
                break;
            }
        if (map.local)
            continue;
        for (const auto& i : node.interfaces)
            for (const auto& a : i.addresses)
                if (local_adapter(a.address) != nullptr)
                    map.local = n;
    }
    if (!map.local)
        return false;
    auto& node = map.nodes[*map.local];
    for (std::size_t k = 0; k < node.interfaces.size(); ++k) {
        auto& i = node.interfaces[k];
        for (const auto& a : i.addresses)
            if (const auto* l = local_adapter(a.address)) {
                i.adapter = l->adapter;
                break;
            }
        if (!map.local_interface && (i.flags & iface_flag::Usable) != 0)
            map.local_interface = k;
    }
    for (auto& range : map.ranges) {
        range.local_interface = 0;
        for (const auto& i : node.interfaces) {
            const bool covers =
                std::any_of(i.addresses.begin(), i.addresses.end(),
                            [&](const AddressMask& a) { return (range.first & a.mask) == a.network(); });
            if (covers) {
                range.local_interface = i.id;
                break;
            }
        }
    }
    return true;
}

}  // namespace korvell::vpnapi
