#include "daemons/ikehostd/policy_files.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/libvpn/group_file.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::string_view kDelimiters = " \f\n\r\v\t";
constexpr std::string_view kFilterDelimiters = " \t\n";
constexpr std::size_t kAlgTokenMax = 31;
constexpr std::uint32_t kDefaultIkeLifetime = 1080;
constexpr std::uint32_t kMinIkeLifetime = 3;
constexpr std::uint32_t kDefaultVpnLife = 480;
constexpr std::uint32_t kFilterMax = 256;
constexpr std::size_t kFilterSkipped = 8;
constexpr std::size_t kHexKeyMax = 256;
constexpr std::uint32_t kAllOnesAddress = 0xffffffffu;

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string cut(std::string_view text, std::size_t max = kNameMax) {
    return std::string(text.substr(0, max));
}

// One line's tokens: braced values keep their blanks, "{}" is the empty value.
class Cursor {
  public:
    explicit Cursor(std::string_view text, std::string_view delimiters = kDelimiters)
        : text_(text), delimiters_(delimiters) {}

    std::optional<std::string> next() {
        while (pos_ < text_.size() && delimiters_.find(text_[pos_]) != std::string_view::npos)
            ++pos_;
        if (pos_ >= text_.size())
            return std::nullopt;
        if (text_[pos_] == '{' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '}') {
            std::size_t start = pos_ + 1;
            std::size_t end = text_.find('}', start);
            if (end == std::string_view::npos)
                end = text_.size();
            pos_ = std::min(end + 1, text_.size());
            return std::string(text_.substr(start, end - start));
        }
        std::size_t end = text_.find_first_of(delimiters_, pos_);
        if (end == std::string_view::npos)
            end = text_.size();
        std::string token(text_.substr(pos_, end - pos_));
        pos_ = std::min(end + 1, text_.size());
        return token;
    }

  private:
    std::string_view text_;
    std::string_view delimiters_;
    std::size_t pos_ = 0;
};

// A whole decimal number from 0 to 2147483647.
std::optional<std::uint32_t> parse_int(std::string_view text) {
    if (text.empty() || text.size() > 10 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (v > INT_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Decimal, 0x hexadecimal or leading-0 octal, up to the first character that does not fit.
std::optional<std::uint32_t> parse_number(const std::string& text) {
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 0);
    if (errno || v >= 0xffffffffull)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint8_t> alg_code(std::string_view token) {
    static constexpr std::pair<std::string_view, std::uint8_t> kCodes[] = {
        {"MD5", alg::Md5},        {"SHA1", alg::Sha1},     {"<NONE>", alg::None},   {"DES", alg::Des},
        {"3DES", alg::TripleDes}, {"AES128", alg::Aes128}, {"AES192", alg::Aes192}, {"AES256", alg::Aes256},
        {"GROUP1", alg::Group1},  {"GROUP2", alg::Group2}, {"LZS", alg::Lzs},       {"DEFLATE", alg::Deflate},
    };
    for (auto& [name, code] : kCodes)
        if (same(token, name))
            return code;
    return std::nullopt;
}

std::optional<AlgList> parse_algs(std::string_view text) {
    AlgList list;
    std::size_t pos = 0;
    while (pos < text.size() && list.count < kAlgMax) {
        std::size_t end = text.find('^', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto token = text.substr(pos, end - pos);
        if (token.empty() || token.size() > kAlgTokenMax)
            return std::nullopt;
        auto code = alg_code(token);
        if (!code)
            return std::nullopt;
        list.codes[list.count++] = *code;
        pos = end + 1;
    }
    return list;
}

// An algorithm list value into `into`; a bad one is reported through `error` with `text`.
template <typename Error>
bool take_algs(std::string_view value, AlgList& into, std::string_view text, Error&& error) {
    const auto list = parse_algs(value);
    if (!list) {
        error(text);
        return false;
    }
    into = *list;
    return true;
}

// What a pair handler answers to go on with the next pair.
constexpr int kNextPair = 1;

// Reads a line's keyword and value pairs: a keyword that begins with '*' is passed over with its
// value, and one without a value ends the line with `missing()`. `handle(keyword, value)` answers
// kNextPair to go on, or the line's result.
template <typename Missing, typename Handle>
int each_pair(Cursor& cur, Missing&& missing, Handle&& handle) {
    while (auto kw = cur.next()) {
        std::string keyword = cut(*kw, kKeywordMax);
        auto value = cur.next();
        if (keyword[0] == '*')
            continue;
        if (!value)
            return missing();
        if (const int result = handle(keyword, *value); result != kNextPair)
            return result;
    }
    return kNextPair;
}

// The VPNPOL keywords that only store their value: a byte, a number or an algorithm list.
struct AlgField {
    AlgList VpnPolicy::*member;
    std::string_view error;
};
using VpnpolField = std::variant<std::uint8_t VpnPolicy::*, std::uint32_t VpnPolicy::*,
                                 Live<std::uint8_t> VpnPolicy::*, Live<std::uint32_t> VpnPolicy::*, AlgField>;
const std::pair<std::string_view, VpnpolField> kVpnpolFields[] = {
    {"PROT_AH", &VpnPolicy::ah},
    {"PROT_ESP", &VpnPolicy::esp},
    {"AUTH_ALG", AlgField{&VpnPolicy::hashes, "bad hash algorithm"}},
    {"ENC_ALG", AlgField{&VpnPolicy::ciphers, "bad enc algorithm"}},
    {"COMPR_ALG", AlgField{&VpnPolicy::compressions, "bad compression algorithm"}},
    {"KE_TYPE", AlgField{&VpnPolicy::groups, "bad Key Exchange group"}},
    {"PFS", &VpnPolicy::pfs},
    {"REDIRECT_TO_PROXIES", &VpnPolicy::redirect},
    {"FILTER_ID", &VpnPolicy::filter},
    {"VOLUME_TIMEOUT", &VpnPolicy::volume},
    {"LIFE_TIMEOUT", &VpnPolicy::life},
    {"INACTIVITY_TIMEOUT", &VpnPolicy::inactivity},
};

// A keyword's integer into its field; a one-byte field keeps its low byte.
void assign_integer(std::uint8_t& into, std::uint32_t v) {
    into = static_cast<std::uint8_t>(v);
}
void assign_integer(Live<std::uint8_t>& into, std::uint32_t v) {
    into = static_cast<std::uint8_t>(v);
}
void assign_integer(std::uint32_t& into, std::uint32_t v) {
    into = v;
}
void assign_integer(Live<std::uint32_t>& into, std::uint32_t v) {
    into = v;
}

const VpnpolField* vpnpol_field(std::string_view keyword) {
    for (const auto& [name, field] : kVpnpolFields)
        if (same(keyword, name))
            return &field;
    return nullptr;
}

bool all_in(const AlgList& list, std::initializer_list<std::uint8_t> allowed) {
    return std::ranges::all_of(
        list.list(), [&](std::uint8_t c) { return std::ranges::find(allowed, c) != allowed.end(); });
}

std::optional<std::uint32_t> dotted_quad(const std::string& text) {
    int parts = 0;
    for (std::size_t i = 0, start = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (i == start || i - start > 3)
                return std::nullopt;
            ++parts;
            start = i + 1;
        } else if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    in_addr a{};
    if (parts != 4 || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

EntityKind entity_kind(const std::string& word, bool log = true) {
    static constexpr std::pair<std::string_view, EntityKind> kKinds[] = {
        {"HOST", EntityKind::Host},   {"SUBNET", EntityKind::Subnet},
        {"GROUP", EntityKind::Group}, {"WORKGROUP", EntityKind::Workgroup},
        {"USER", EntityKind::User},   {"USERGROUP", EntityKind::UserGroup},
    };
    for (auto& [name, kind] : kKinds)
        if (same(word, name))
            return kind;
    if (log)
        report(event::IkeBadEntityKindWord, {arg::text(param::Slot1, word)});
    return EntityKind::None;
}

}  // namespace

void PolicyLoader::config_error(std::string_view text) {
    std::string copy(text);
    report(event::ConfigLineRefused,
           {arg::text(param::Text2, copy), arg::integer(param::IkeLine, line_number),
            arg::text(param::IkePath, path)});
}

int PolicyLoader::load_file(const std::string& file, File which) {
    // Each file's mark step and record parser, in the order of File.
    struct FileRule {
        void (PolicyDatabase::*mark)();
        int (PolicyLoader::*parse)(const std::string&);
    };
    static constexpr FileRule kRules[] = {
        {&PolicyDatabase::mark_filters, &PolicyLoader::parse_filter},
        {&PolicyDatabase::mark_netent, &PolicyLoader::parse_entity},
        {&PolicyDatabase::mark_ikepols, &PolicyLoader::parse_ikepol},
        {&PolicyDatabase::mark_vpnpols, &PolicyLoader::parse_vpnpol},
        {&PolicyDatabase::mark_sps, &PolicyLoader::parse_sp},
    };
    const FileRule& rule = kRules[static_cast<std::size_t>(which)];
    path = file;
    line_number = 0;
    (db_.*rule.mark)();
    std::istringstream in = vpn::read_group_file(file);
    if (in.bad())
        return -1;
    if (!in) {
        if (which == File::Sp)
            db_.sweep();
        return 0;
    }
    int rejected = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        auto first = line.find_first_not_of(" \t\n\v\f\r");
        auto last = line.find_last_not_of(" \t\n\v\f\r");
        std::string trimmed =
            first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        if ((this->*rule.parse)(trimmed) == kLineRejected)
            ++rejected;
    }
    // A rejected security policy fails the load, as a rejected line of any other file does, so
    // that the console's Reconfig is not answered as a success while a policy is missing.
    if (which == File::Sp) {
        if (!rejected)
            db_.sweep();
        db_.universal_setup();
    }
    return rejected ? -1 : 0;
}

int PolicyLoader::reload(const std::string& config_dir) {
    static constexpr std::pair<std::string_view, File> kFiles[] = {
        {"filter.cf", File::Filter},    {"netent.cf", File::Netent}, {"ikephase1.cf", File::Ikepol},
        {"vpnpolicy.cf", File::Vpnpol}, {"vpnsp.cf", File::Sp},
    };
    int result = 0;
    for (const auto& [name, which] : kFiles) {
        const std::string file = config_dir + "/" + std::string(name);
        struct stat status {};
        int rc = 0;
        do {
            rc = ::lstat(file.c_str(), &status);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno != ENOENT) {
            // What the file loaded stays: it may be there still.
            report(event::ConfigFileStatFailed,
                   {arg::text(param::Slot1, file), arg::error_number(param::Slot2, errno)});
            continue;
        }
        if (rc != 0) {
            if (db_.debug)
                report(event::ConfigFileMissing, {arg::text(param::Slot1, file)});
        } else {
            // The console writes the files under the lock; a file is read once it is done, or
            // after the last check all the same.
            for (int check = 0; check < kLockChecks && config_locked && config_locked(); ++check)
                if (pause)
                    pause(kLockPause);
        }
        // A missing file is read as empty: what it held goes.
        const int loaded = load_file(file, which);
        if (loaded != 0) {
            report(event::ConfigFileLoadFailed, {arg::text(param::Slot1, file)});
            if (result == 0 || loaded < result)
                result = loaded;
        }
    }
    return result;
}

// ---- netent.cf

namespace {

struct AddressText {
    std::uint32_t address = 0;
    bool interface = false;
};

}  // namespace

static std::optional<AddressText> parse_address(PolicyDatabase& db, const std::string& text) {
    if (auto quad = dotted_quad(text)) {
        if ((*quad == 0 && text != "0.0.0.0") || (*quad == kAllOnesAddress && text != "255.255.255.255")) {
            report(event::IkeBadAddress, {arg::text(param::Slot1, text)});
            return std::nullopt;
        }
        return AddressText{*quad, false};
    }
    // An interface name may hold a dot (eth0.100): try it as one before resolving it.
    if (auto a = db.host.interface_address(text))
        return AddressText{*a, true};
    if (text.find('.') != std::string::npos) {
        const auto addresses = db.host.resolve(text);
        if (addresses.empty()) {
            report(event::IkeNameUnresolved, {arg::text(param::Slot1, text)});
            return std::nullopt;
        }
        if (db.debug >= 8) {
            std::string shown = dotted(addresses.front());
            report(event::ConfigNameResolved,
                   {arg::text(param::Text1, text), arg::text(param::Text2, shown)});
        }
        return AddressText{addresses.front(), false};
    }
    report(event::ConfigNameUnknown, {arg::text(param::Text1, text)});
    return std::nullopt;
}

static std::optional<Identity> parse_identity(PolicyDatabase& db, const std::string& text) {
    Identity id;
    if (auto quad = dotted_quad(text)) {
        if ((*quad == 0 || *quad == kAllOnesAddress) && text != "255.255.255.255") {
            report(event::IkeBadAddressIdentity, {arg::text(param::Slot1, text)});
            return std::nullopt;
        }
        id.type = kIdIpv4Addr;
        for (int shift = 24; shift >= 0; shift -= 8)
            id.data.push_back(static_cast<std::uint8_t>(*quad >> shift));
        id.display = "(ID_IPV4_ADDR: " + text + ")";
        return id;
    }
    if (text.size() > kIdentityMax)
        return std::nullopt;
    if (text.find("cn=") != std::string::npos || text.find("o=") != std::string::npos) {
        auto der = db.host.dn_to_der(text);
        if (!der)
            return std::nullopt;
        if (der->size() > kIdentityMax) {
            report(event::IkeIdentityTooLong, {arg::text(param::Slot1, text)});
            return std::nullopt;
        }
        id.type = kIdAsn1Dn;
        id.data = std::move(*der);
        id.display = "(ID_ASN1_DN: '" + text + "')";
        return id;
    }
    std::string_view type_name;
    if (text.find('@') != std::string::npos) {
        id.type = kIdUserFqdn;
        type_name = "ID_USER_FQDN";
    } else if (text.find('.') != std::string::npos) {
        id.type = kIdFqdn;
        type_name = "ID_FQDN";
    } else {
        id.type = kIdKeyId;
        type_name = "ID_KEY_ID";
    }
    id.data.assign(text.begin(), text.end());
    id.display = "(" + std::string(type_name) + ": " + text + ")";
    return id;
}

int PolicyLoader::parse_entity(const std::string& line) {
    Cursor cur(line);
    auto kind_word = cur.next();
    if (!kind_word) {
        config_error("cannot get entity type");
        return kLineRejected;
    }
    auto name_token = cur.next();
    if (!name_token) {
        config_error("cannot get entity name");
        return kLineRejected;
    }
    std::string name = cut(*name_token);
    auto not_loaded = [&] {
        config_error("entity will not be loaded");
        return kLineRejected;
    };
    auto no_value = [this] {
        config_error("no value for keyword");
        return kLineRejected;
    };
    auto pairs = [&](auto handle) { return each_pair(cur, no_value, handle); };

    if (same(*kind_word, "SG")) {
        auto gw = std::make_shared<Gateway>();
        gw->name = name;
        std::string ip_text, interface_name;
        std::optional<std::string> identity_text;
        bool have_ip = false;
        auto rejected = [&] {
            report(event::IkeSgNotLoaded, {arg::text(param::Slot1, name)});
            return kLineRejected;
        };
        constexpr int kDropped = 2;
        int r = pairs([&](const std::string& kw, const std::string& value) -> int {
            if (same(kw, "IP")) {
                auto a = parse_address(db_, value);
                if (!a)
                    return kLineRejected;
                gw->address = a->address;
                ip_text = value;
                have_ip = true;
                if (a->interface)
                    interface_name = value;
            } else if (same(kw, "ENABLE_IKE")) {
                auto v = parse_int(value);
                if (!v) {
                    config_error("Invalid value for keyword ENABLE_IKE. Expected integer.");
                    return kLineRejected;
                }
                gw->ike_enabled = static_cast<std::uint8_t>(*v);
                if (!gw->ike_enabled)
                    return kDropped;
            } else if (same(kw, "PHASE1_ID")) {
                identity_text = value;
            } else if (same(kw, "AUTH_METHOD")) {
                if (same(value, "RSA_SIG"))
                    gw->method = AuthMethod::RsaSig;
                else if (same(value, "SHARED_KEY"))
                    gw->method = AuthMethod::SharedKey;
                else if (same(value, "RSA_SIG_OR_SHARED_KEY"))
                    gw->method = AuthMethod::Either;
                else {
                    config_error("bad auth method. Must be RSA_SIG or SHARED_KEY or RSA_SIG_OR_SHARED_KEY");
                    return kLineRejected;
                }
            } else if (same(kw, "SHARED_KEY_VAL")) {
                if (value == "{}") {
                    gw->shared_key.clear();
                } else {
                    std::uint8_t blob[kHexKeyMax] = {};
                    std::size_t n = vpn::binkey_from_hex(blob, value);
                    auto plain = db_.host.decrypt_key(std::span<const std::uint8_t>(blob, n));
                    if (!plain) {
                        config_error("Unable to decrypt shared key");
                        return kLineRejected;
                    }
                    if (auto nul = plain->find('\0'); nul != std::string::npos)
                        plain->resize(nul);
                    if (plain->size() > kKeyMax) {
                        config_error("Truncating shared key to 63 characters");
                        plain->resize(kKeyMax);
                    }
                    gw->shared_key = std::move(*plain);
                }
            } else {
                report(event::IkeSgUnknownKeyword, {arg::text(param::Slot1, kw)});
                return kLineRejected;
            }
            return kNextPair;
        });
        auto ike_off = [&] {
            if (db_.debug)
                report(event::IkeSgIkeOff, {arg::text(param::Slot1, name)});
            return kLineLoaded;
        };
        if (r == kDropped)
            return ike_off();
        if (r != kNextPair)
            return rejected();
        if (have_ip) {
            gw->location = db_.host.is_local(gw->address) ? Location::Local : Location::Remote;
            if (gw->location == Location::Remote && !dotted_quad(ip_text) && interface_name.empty())
                gw->host_name = ip_text;
        }
        if (identity_text) {
            if (!interface_name.empty() && same(*identity_text, interface_name)) {
                identity_text = dotted(gw->address);
            }
            auto id = parse_identity(db_, *identity_text);
            if (!id)
                return rejected();
            gw->identity = std::move(*id);
        }
        if (!gw->address) {
            report(event::IkeSgNoAddress, {arg::text(param::Slot1, name)});
            return rejected();
        }
        if (!gw->ike_enabled)
            return ike_off();
        if (gw->identity.empty()) {
            report(event::IkeSgNoIdentity, {arg::text(param::Slot1, name)});
            return rejected();
        }
        if (gw->location == Location::Remote) {
            if (gw->method != AuthMethod::SharedKey && gw->method != AuthMethod::RsaSig) {
                report(event::IkeSgBadMethod, {arg::text(param::Slot1, name)});
                return rejected();
            }
            if (gw->method == AuthMethod::SharedKey && gw->shared_key.size() < kMinRemoteKey) {
                report(event::IkeSgShortKey, {arg::text(param::Slot1, name)});
                return rejected();
            }
        }
        if (db_.insert_sg(gw) != 0)
            return rejected();
        return kLineLoaded;
    }

    auto entity = std::make_shared<Entity>();
    entity->name = name;
    if (same(*kind_word, "HOST")) {
        entity->kind = EntityKind::Host;
        std::optional<std::string> ip;
        int r = pairs([&](const std::string& kw, const std::string& value) -> int {
            if (same(kw, "IP")) {
                auto a = parse_address(db_, value);
                if (!a)
                    return kLineRejected;
                entity->address = a->address;
                ip = value;
            } else if (!same(kw, "MAC_ADDRESS")) {
                report(event::IkeHostUnknownKeyword,
                       {arg::text(param::Slot1, kw), arg::text(param::Slot2, name)});
                return kLineRejected;
            }
            return kNextPair;
        });
        if (r != kNextPair)
            return not_loaded();
        bool universe = same(name.substr(0, std::string_view("Universe").size()), "Universe");
        if (universe || !ip || *ip == "0.0.0.0") {
            entity->address = 0;
            entity->mask = 0;
        } else {
            entity->mask = kAllOnesAddress;
        }
        db_.insert_entity(entity);
        return kLineLoaded;
    }
    if (same(*kind_word, "SUBNET")) {
        entity->kind = EntityKind::Subnet;
        int r = pairs([&](const std::string& kw, const std::string& value) -> int {
            if (same(kw, "IP")) {
                auto a = parse_address(db_, value);
                if (!a)
                    return kLineRejected;
                entity->address = a->address;
            } else if (same(kw, "SUBNETMASK")) {
                auto m = dotted_quad(value);
                if (!m) {
                    report(event::IkeBadMask, {arg::text(param::Slot1, value)});
                    return kLineRejected;
                }
                entity->mask = *m;
            } else {
                report(event::IkeSubnetUnknownKeyword,
                       {arg::text(param::Slot1, kw), arg::text(param::Slot2, name)});
                return kLineRejected;
            }
            return kNextPair;
        });
        if (r != kNextPair)
            return not_loaded();
        if (entity->address == 0 && entity->mask != 0) {
            std::string text = "(0.0.0.0," + dotted(entity->mask) + ")";
            report(event::IkeSubnetZeroWithMask,
                   {arg::text(param::Slot1, text), arg::text(param::Slot2, name)});
            return not_loaded();
        }
        db_.insert_entity(entity);
        return kLineLoaded;
    }
    bool workgroup = same(*kind_word, "WORKGROUP");
    if (!workgroup && !same(*kind_word, "GROUP")) {
        report(event::IkeUnknownEntityKind, {arg::text(param::Slot1, *kind_word)});
        return not_loaded();
    }
    entity->kind = workgroup ? EntityKind::Workgroup : EntityKind::Group;
    std::optional<std::uint32_t> declared;
    bool have_group_id = workgroup;
    while (auto token = cur.next()) {
        std::string keyword = cut(*token, kKeywordMax);
        if (keyword == "(") {
            if (!declared) {
                config_error(workgroup ? "size of workgroup not specified" : "size of group not specified");
                return not_loaded();
            }
            Member m;
            bool have_name = false, have_gateway = false, bad = false, closed = false;
            while (auto t = cur.next()) {
                if (!t->empty() && (*t)[0] == ')') {
                    closed = true;
                    break;
                }
                auto value = cur.next();
                if (!value) {
                    config_error("no value for keyword");
                    bad = true;
                    break;
                }
                if (same(*t, "ENT_TYPE")) {
                    m.kind = entity_kind(*value);
                } else if (same(*t, "ENT_NAME")) {
                    m.name = cut(*value);
                    have_name = true;
                } else if (workgroup && same(*t, "SG_NAME")) {
                    m.gateway = cut(*value);
                    have_gateway = true;
                } else {
                    std::string member = have_name ? m.name : "<Unknown>";
                    report(workgroup ? event::IkeWorkgroupMemberKeyword : event::IkeGroupMemberKeyword,
                           {arg::text(param::Slot1, *t), arg::text(param::Slot2, member),
                            arg::text(param::Slot3, name)});
                    bad = true;
                    break;
                }
            }
            if (bad || !have_name || (!closed && !workgroup))
                continue;
            if (entity->members.size() >= *declared)
                continue;  // more entries than declared: the surplus is not taken
            bool user = m.kind == EntityKind::User || m.kind == EntityKind::UserGroup;
            if (!workgroup) {
                if (m.kind == EntityKind::Group || m.kind == EntityKind::Workgroup) {
                    report(event::IkeGroupMemberNested, {arg::text(param::Slot1, name)});
                    continue;
                }
                if (m.kind == EntityKind::None) {
                    report(event::IkeGroupMemberKind, {arg::text(param::Slot1, name)});
                    continue;
                }
            } else {
                if (m.kind == EntityKind::Workgroup) {
                    report(event::IkeWorkgroupMemberNested, {arg::text(param::Slot1, name)});
                    continue;
                }
                if (m.kind == EntityKind::None) {
                    report(event::IkeWorkgroupMemberKind, {arg::text(param::Slot1, name)});
                    continue;
                }
                if (!have_gateway)
                    continue;
                if (user && m.gateway != "{}") {
                    report(event::IkeWorkgroupUserGateway);
                    m.gateway = "{}";
                } else if (!user && m.gateway == "{}") {
                    report(event::IkeWorkgroupNoGateway, {arg::text(param::Slot1, m.name)});
                    continue;
                }
            }
            entity->members.push_back(std::move(m));
            continue;
        }
        if (keyword[0] == '(')
            continue;  // only "(" itself opens an entry; any other token of that start takes no value
        auto value = cur.next();
        if (keyword[0] == '*')
            continue;
        if (!value) {
            config_error("no value for keyword");
            return not_loaded();
        }
        if (!workgroup && same(keyword, "GROUP_ID")) {
            auto v = parse_int(*value);
            if (!v) {
                config_error("invalid GROUP_ID value");
                return not_loaded();
            }
            entity->group_id = *v;
            have_group_id = true;
        } else if (same(keyword, workgroup ? "NUM" : "NUM_ENTITIES")) {
            auto v = parse_int(*value);
            if (!v) {
                config_error(workgroup ? "invalid NUM value" : "invalid NUM_ENTITIES value");
                return not_loaded();
            }
            declared = *v;
        } else {
            report(event::IkeGroupUnknownKeyword,
                   {arg::text(param::Slot1, keyword), arg::text(param::Slot2, name)});
            return not_loaded();
        }
    }
    if (!have_group_id) {
        config_error("invalid or missing GROUP_ID value");
        return not_loaded();
    }
    if (!declared) {
        config_error(workgroup ? "size of workgroup not specified" : "size of group not specified");
        return not_loaded();
    }
    if (*declared == 0) {
        report(workgroup ? event::IkeWorkgroupEmpty : event::IkeGroupEmpty, {arg::text(param::Slot1, name)});
        return not_loaded();
    }
    // Members declared but none of them kept: the group would stand for no pair, so it is refused
    // as an empty one is, under its own text.
    if (entity->members.empty()) {
        config_error(workgroup ? "no member of the workgroup could be kept"
                               : "no member of the group could be kept");
        return not_loaded();
    }
    if (entity->members.size() < *declared) {
        report(
            workgroup ? event::IkeWorkgroupFewerMembers : event::IkeGroupFewerMembers,
            {arg::text(param::Slot1, name), arg::integer(param::Slot2, static_cast<std::int32_t>(*declared)),
             arg::integer(param::Slot3, static_cast<std::int32_t>(entity->members.size()))});
    }
    db_.insert_entity(entity);
    return kLineLoaded;
}

int PolicyLoader::parse_ikepol(const std::string& line) {
    Cursor cur(line);
    auto p = std::make_shared<IkePolicy>();
    auto no_value = [this] {
        config_error("no value for keyword");
        return kLineRejected;
    };
    const int read = each_pair(cur, no_value, [&](const std::string& keyword, const std::string& value) {
        auto list = [&](AlgList& into, std::string_view error) {
            return take_algs(value, into, error, [this](std::string_view text) { config_error(text); });
        };
        if (same(keyword, "IKEPOL")) {
            p->name = cut(value);
        } else if (same(keyword, "AUTH_ALG")) {
            if (!list(p->hashes, "bad hash algorithm"))
                return kLineRejected;
        } else if (same(keyword, "ENC_ALG")) {
            if (!list(p->ciphers, "bad enc algorithm"))
                return kLineRejected;
        } else if (same(keyword, "KE_TYPE")) {
            if (!list(p->groups, "bad Key Exchange group"))
                return kLineRejected;
        } else if (same(keyword, "LIFETIMEOUT")) {
            auto v = parse_int(value);
            if (!v) {
                config_error("Invalid value for keyword LIFETIMEOUT. Expected integer.");
                return kLineRejected;
            }
            p->lifetime = *v == 0 ? kDefaultIkeLifetime : std::max(*v, kMinIkeLifetime);
        } else if (!same(keyword, "PHASE1_SITE_SHAREDKEY") && !same(keyword, "USER_AUTH_METHOD")) {
            report(event::IkeIkepolUnknownKeyword,
                   {arg::text(param::Slot1, keyword), arg::text(param::Slot2, p->name)});
            return kLineRejected;
        }
        return kNextPair;
    });
    if (read != kNextPair)
        return read;
    if (!all_in(p->hashes, {alg::Md5, alg::Sha1})) {
        config_error("bad hash alg. Must be MD5 or SHA1");
        return kLineRejected;
    }
    if (!all_in(p->ciphers, {alg::Des, alg::TripleDes})) {
        config_error("bad encr alg. Must be DES or 3DES");
        return kLineRejected;
    }
    if (!all_in(p->groups, {alg::Group1, alg::Group2})) {
        config_error("bad key exchange group. Must be GROUP 1 or 2");
        return kLineRejected;
    }
    return db_.insert_ikepol(p) == 0 ? kLineLoaded : kLineRejected;
}

int PolicyLoader::parse_vpnpol(const std::string& line) {
    Cursor cur(line);
    auto p = std::make_shared<VpnPolicy>();
    auto no_value = [this] {
        config_error("no value for keyword");
        return kLineRejected;
    };
    const int read = each_pair(cur, no_value, [&](const std::string& keyword, const std::string& value) {
        auto integer = [&](std::uint32_t& into) {
            auto v = parse_int(value);
            if (!v) {
                config_error(same(keyword, "FILTER_ID")
                                 ? std::string("Invalid value for keyword FILTER_ID; Expected integer")
                                 : "Invalid value for keyword " + keyword + ". Expected integer.");
                return false;
            }
            into = *v;
            return true;
        };
        auto store = [&](const VpnpolField& field) {
            return std::visit(
                [&](const auto& member) {
                    using Stored = std::decay_t<decltype(member)>;
                    if constexpr (std::is_same_v<Stored, AlgField>) {
                        return take_algs(value, (*p).*member.member, member.error,
                                         [this](std::string_view text) { config_error(text); });
                    } else {
                        std::uint32_t v = 0;
                        if (!integer(v))
                            return false;
                        assign_integer((*p).*member, v);
                        return true;
                    }
                },
                field);
        };
        bool ok = true;
        if (same(keyword, "VPNPOL")) {
            p->name = cut(value);
        } else if (same(keyword, "TYPE")) {
            if (!same(value, "IPSEC_IKE"))
                return kLineLoaded;  // other kinds of policy are not negotiated here
            p->type = kTypeIpsecIke;
        } else if (same(keyword, "MODE")) {
            if (same(value, "TUNNEL"))
                p->mode = VpnMode::Tunnel;
            else if (same(value, "TRANSPORT"))
                p->mode = VpnMode::Transport;
            else {
                config_error("bad tunnel mode. MUST be TUNNEL or TRANSPORT");
                return kLineRejected;
            }
        } else if (const auto* field = vpnpol_field(keyword)) {
            ok = store(*field);
            if (ok && same(keyword, "LIFE_TIMEOUT") && p->life == 0)
                p->life = kDefaultVpnLife;
        } else {
            report(event::IkeVpnpolUnknownKeyword,
                   {arg::text(param::Slot1, keyword), arg::text(param::Slot2, p->name)});
            return kLineRejected;
        }
        return ok ? kNextPair : kLineRejected;
    });
    if (read != kNextPair)
        return read;
    if (p->type != kTypeIpsecIke)
        return kLineLoaded;
    if (!all_in(p->hashes, {alg::Md5, alg::Sha1, alg::None})) {
        config_error("bad hash alg. Must be MD5 or SHA1 or NONE");
        return kLineRejected;
    }
    if (!all_in(p->ciphers, {alg::Des, alg::TripleDes, alg::Aes128, alg::Aes192, alg::Aes256, alg::None})) {
        config_error("bad encr alg. Must be DES or 3DES or AES or NONE");
        return kLineRejected;
    }
    if (p->pfs && !all_in(p->groups, {alg::Group1, alg::Group2})) {
        config_error("bad key exchange group. Must be GROUP 1 or 2");
        return kLineRejected;
    }
    p->compression = std::ranges::any_of(p->compressions.list(),
                                         [](std::uint8_t c) { return c == alg::Lzs || c == alg::Deflate; })
                         ? 1
                         : 0;
    if (p->ah && p->esp) {
        report(event::IkeVpnpolAhAndEsp, {arg::text(param::Slot1, p->name)});
        return kLineRejected;
    }
    if (p->filter > kFilterMax) {
        config_error("Invalid filter ID -- must be either 0 or between 1 and 256");
        return kLineRejected;
    }
    p->loaded = 1;
    return db_.insert_vpnpol(p) == 0 ? kLineLoaded : kLineRejected;
}

namespace {

// One side of a security policy pair: the member entity and its gateway.
struct Side {
    std::shared_ptr<Entity> entity;
    std::shared_ptr<Gateway> gateway;
};

bool transport_ok(const SecurityPolicy& sp) {
    if (!sp.vpn || sp.vpn->mode != VpnMode::Transport)
        return true;
    auto mismatch = [](const std::shared_ptr<Entity>& e, const std::shared_ptr<Gateway>& g) {
        return e && (e->kind == EntityKind::Host || e->kind == EntityKind::Subnet) &&
               (!g || e->address != g->address);
    };
    // Each side is named by its own entity and gateway.
    auto names = [&sp](const std::shared_ptr<Entity>& e, const std::shared_ptr<Gateway>& g) {
        return sp.name + ", " + e->name + ", " + sp.vpn->name + ", " + (g ? g->name : "{}");
    };
    if (mismatch(sp.local, sp.local_gw)) {
        report(event::IkeTransportLocalMismatch, {arg::text(param::Slot1, names(sp.local, sp.local_gw))});
        return false;
    }
    if (mismatch(sp.remote, sp.remote_gw)) {
        report(event::IkeTransportRemoteMismatch, {arg::text(param::Slot1, names(sp.remote, sp.remote_gw))});
        return false;
    }
    return true;
}

}  // namespace

int PolicyLoader::parse_sp(const std::string& line) {
    Cursor cur(line);
    auto sp = std::make_shared<SecurityPolicy>();
    EntityKind local_kind = EntityKind::None, remote_kind = EntityKind::None;
    std::string local_name, remote_name;
    auto not_loaded = [&] {
        report(event::IkeSpNotLoaded, {arg::text(param::Slot1, sp->name)});
        return kLineRejected;
    };
    bool any = false;
    while (auto kw = cur.next()) {
        any = true;
        std::string keyword = cut(*kw, kKeywordMax);
        auto value = cur.next();
        if (keyword[0] == '*')
            continue;
        if (!value) {
            config_error("no value for keyword");
            return not_loaded();
        }
        if (same(keyword, "SP_HANDLE")) {
            auto v = parse_number(*value);
            if (!v) {
                config_error("invalid SP_HANDLE value");
                return not_loaded();
            }
            sp->handle = *v;
        } else if (same(keyword, "SP_NAME")) {
            sp->name = cut(*value);
        } else if (same(keyword, "VPNPOL")) {
            sp->vpn = db_.find_vpnpol(*value);
            if (!sp->vpn || sp->vpn->type != kTypeIpsecIke)
                return not_loaded();
        } else if (same(keyword, "IKEPOL")) {
            sp->ike = db_.find_ikepol(*value);
        } else if (same(keyword, "LOC_ENT_TYPE")) {
            local_kind = entity_kind(*value);
        } else if (same(keyword, "REM_ENT_TYPE")) {
            remote_kind = entity_kind(*value);
        } else if (same(keyword, "LOC_ENT_NAME")) {
            local_name = cut(*value);
        } else if (same(keyword, "REM_ENT_NAME")) {
            remote_name = cut(*value);
        } else if (same(keyword, "LOC_SG") || same(keyword, "REM_SG")) {
            if (*value == "{}")
                continue;
            auto gw = db_.find_sg_by_name(*value);
            if (!gw || !gw->ike_enabled)
                return not_loaded();
            (same(keyword, "LOC_SG") ? sp->local_gw : sp->remote_gw) = gw;
        } else {
            report(event::IkeSpUnknownKeyword,
                   {arg::text(param::Slot1, keyword), arg::text(param::Slot2, sp->name)});
            return not_loaded();
        }
    }
    if (!any) {
        config_error("empty security policy line");
        return not_loaded();
    }
    sp->local = db_.find_entity(local_kind, local_name);
    sp->remote = db_.find_entity(remote_kind, remote_name);
    if (!sp->local || !sp->remote)
        return not_loaded();
    if (sp->local_gw && sp->local_gw->location != Location::Local) {
        report(event::IkeSpLocalNotLocal, {arg::text(param::Slot1, sp->local_gw->name)});
        return not_loaded();
    }
    if (sp->remote_gw && sp->remote_gw->location != Location::Remote) {
        report(event::IkeSpRemoteNotRemote, {arg::text(param::Slot1, sp->remote_gw->name)});
        return not_loaded();
    }
    auto grouped = [](const std::shared_ptr<Entity>& e) {
        return e->kind == EntityKind::Group || e->kind == EntityKind::Workgroup;
    };
    if (!grouped(sp->local) && !grouped(sp->remote)) {
        if (!transport_ok(*sp) || db_.insert_sp(sp) != 0)
            return not_loaded();
        return kLineLoaded;
    }

    // The members of one side, each with its gateway: the line's, or that of the workgroup entry
    // it came through.
    std::size_t failures = 0;
    auto members = [&](const std::shared_ptr<Entity>& e, const std::shared_ptr<Gateway>& line_gw) {
        std::vector<Side> out;
        const Member* gateway_of = nullptr;
        std::shared_ptr<Gateway> entry_gw;
        auto take = [&](const std::shared_ptr<Entity>& member, const Member* entry, const Member* via) {
            if (!member) {
                report(event::IkeSpMemberMissing,
                       {arg::text(param::Slot1, sp->name),
                        arg::text(param::Slot2, std::string(entity_kind_name(entry->kind))),
                        arg::text(param::Slot3, entry->name)});
                ++failures;
                return;
            }
            if (via && via != gateway_of) {
                gateway_of = via;
                entry_gw = via->gateway == "{}" ? nullptr : db_.find_sg_by_name(via->gateway);
            }
            out.push_back({member, via ? entry_gw : line_gw});
        };
        db_.each_member(e, true, take);
        return out;
    };
    auto locals = members(sp->local, sp->local_gw);
    auto remotes = members(sp->remote, sp->remote_gw);
    std::size_t inserted = 0, total = 0;
    auto is_user = [](const Side& s) {
        return s.entity->kind == EntityKind::User || s.entity->kind == EntityKind::UserGroup;
    };
    for (auto& l : locals) {
        for (auto& r : remotes) {
            ++total;
            if (l.entity == r.entity || (is_user(l) && is_user(r)))
                continue;
            std::string pair = std::string(entity_kind_name(l.entity->kind)) + " " + l.entity->name + ", " +
                               std::string(entity_kind_name(r.entity->kind)) + " " + r.entity->name;
            if (!l.gateway || !r.gateway) {
                report(event::IkeSpPairNoGateway, {arg::text(param::Slot1, pair)});
                ++failures;
                continue;
            }
            if (l.gateway->location == r.gateway->location)
                continue;
            Side a = l, b = r;
            if (a.gateway->location == Location::Remote || b.gateway->location == Location::Local)
                std::swap(a, b);
            if (!a.gateway->ike_enabled || !b.gateway->ike_enabled) {
                report(a.gateway->ike_enabled ? event::IkeSpRemoteIkeOff : event::IkeSpLocalIkeOff,
                       {arg::text(param::Slot1, pair)});
                ++failures;
                continue;
            }
            auto one = std::make_shared<SecurityPolicy>(*sp);
            one->local = a.entity;
            one->remote = b.entity;
            one->local_gw = a.gateway;
            one->remote_gw = b.gateway;
            if (transport_ok(*one) && db_.insert_sp(one) == 0)
                ++inserted;
            else
                ++failures;
        }
    }
    if (!inserted) {
        report(failures ? event::IkeSpExpandFailed : event::IkeSpExpandNothing,
               {arg::text(param::Slot1, sp->name)});
        return kLineRejected;
    }
    if (failures)
        report(event::IkeSpExpandPartly, {arg::integer(param::Slot1, static_cast<std::int32_t>(failures)),
                                          arg::integer(param::Slot2, static_cast<std::int32_t>(inserted)),
                                          arg::integer(param::Slot3, static_cast<std::int32_t>(total)),
                                          arg::text(param::Slot4, sp->name)});
    return kLineLoaded;
}

// ---- filter.cf

int PolicyLoader::parse_filter(const std::string& line) {
    Cursor cur(line, kFilterDelimiters);
    auto first = cur.next();
    if (!first || (*first)[0] == '#')
        return kLineLoaded;
    auto rejected = [&](std::string_view text) {
        config_error(text);
        config_error("filter will not be loaded");
        return kLineRejected;
    };
    auto number = parse_int(*first);
    if (!number || *number > kFilterMax)
        return rejected("invalid filter ID");
    // Each line under its own key, so that every line is kept and a line that goes is swept.
    auto f = std::make_shared<Filter>();
    f->owner = kLocalFilterOwner;
    f->owner_number = static_cast<std::uint16_t>(*number);
    f->local_number = static_cast<std::uint16_t>(*number);
    auto action = cur.next();
    if (!action)
        return rejected("filter action not specified");
    if (action->size() >= 5 && same(std::string_view(*action).substr(0, 5), "ALLOW"))
        f->action = 1;
    else if (action->size() >= 4 && same(std::string_view(*action).substr(0, 4), "DENY"))
        f->action = 0;
    else
        return rejected("unknown action specified");
    for (std::size_t i = 0; i < kFilterSkipped; ++i)
        if (!cur.next())
            return rejected("incomplete filter record");
    struct Field {
        std::uint16_t* into;
        std::string_view missing, invalid;
    };
    const Field fields[] = {
        {&f->src_low, "source port lower bound missing", "source port lower bound invalid"},
        {&f->src_high, "source port upper bound missing", "source port upper bound invalid"},
        {&f->dst_low, "destination port lower bound missing", "destination port lower bound invalid"},
        {&f->dst_high, "destination port upper bound missing", "destination port upper bound invalid"},
        {&f->protocol, "missing protocol number", "invalid protocol number"},
        {&f->flags, "missing protocol flags", "invalid protocol flags"},
    };
    constexpr std::uint32_t kWordMax = 65535;
    for (auto& field : fields) {
        auto token = cur.next();
        if (!token)
            return rejected(field.missing);
        auto v = parse_int(*token);
        if (!v || *v > kWordMax)
            return rejected(field.invalid);
        *field.into = static_cast<std::uint16_t>(*v);
        if (field.into == &f->src_high && f->src_high < f->src_low)
            return rejected("invalid source port range");
        if (field.into == &f->dst_high && f->dst_high < f->dst_low)
            return rejected("invalid destination port range");
    }
    return db_.insert_filter(f) == 0 ? kLineLoaded : kLineRejected;
}

}  // namespace korvell::ikehostd
