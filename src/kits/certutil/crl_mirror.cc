// The profile's CRL mirror: which distribution point serves each subject, one line an entry in a
// file beside the profile. The file is read whole and then written once in its own form.
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "kits/certutil/state.h"

namespace korvell::certutil {

namespace {

constexpr std::size_t kLineSize = 1024;
constexpr std::size_t kSubjectSize = 256;
constexpr std::size_t kPointSize = 64;
constexpr std::string_view kMirrorSuffix = "_mirror.cpb";
constexpr std::string_view kUnknownAddress = "<unknown>";
constexpr unsigned kMirrorMode = 0660;
// The in-order visits of the table (between the children, and a node without children).
constexpr int kBetweenChildren = 1, kLeaf = 3;

int compare_subject(const void* data, const void* key) {
    const auto* a = static_cast<const CrlMirrorEntry*>(data);
    const auto* b = static_cast<const CrlMirrorEntry*>(key);
    return a->subject.compare(b->subject);
}

void free_entry(void* data) {
    delete static_cast<CrlMirrorEntry*>(data);
}

// One field in braces, up to the first '}' or apostrophe; nothing when it is empty, unclosed or
// does not fit its size.
std::optional<std::string_view> braced(std::string_view& rest, std::string_view name, std::size_t size) {
    const std::string opening = std::string(name) + "={";
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos || rest.substr(start, opening.size()) != opening)
        return std::nullopt;
    rest.remove_prefix(start + opening.size());
    const std::size_t end = rest.find_first_of("}'");
    if (end == 0 || end == std::string_view::npos || rest[end] != '}' || end >= size)
        return std::nullopt;
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return field;
}

// "LDAP_IP=<word> CRL_DP={point} SUBJECT={subject}".
std::optional<CrlMirrorEntry> parse_line(std::string_view line) {
    constexpr std::string_view kAddress = "LDAP_IP=";
    if (line.substr(0, kAddress.size()) != kAddress)
        return std::nullopt;
    std::string_view rest = line.substr(kAddress.size());
    const std::size_t word_end = rest.find(' ');
    if (word_end == 0 || word_end == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(word_end);
    const auto point = braced(rest, "CRL_DP", kPointSize);
    const auto subject = point ? braced(rest, "SUBJECT", kSubjectSize) : std::nullopt;
    if (!subject)
        return std::nullopt;
    return CrlMirrorEntry{std::string(*subject), std::string(*point)};
}

// In-order visit (orders 1 and 3): one line an entry, in the table's order.
void append_line(user::rb_node* node, int order, int, void* text, void*) {
    if (order != kBetweenChildren && order != kLeaf)
        return;
    const auto* entry = static_cast<const CrlMirrorEntry*>(node->data);
    *static_cast<std::string*>(text) += "LDAP_IP=" + std::string(kUnknownAddress) + " CRL_DP={" +
                                        entry->distribution_point + "} SUBJECT={" + entry->subject + "}\n";
}

int save_mirror() {
    UtilState& shared = state();
    std::string text;
    user::rb_walk_with_args(shared.mirror, append_line, &text, nullptr);
    if (!write_whole_file(shared.mirror_file, text, kMirrorMode)) {
        set_error("Cannot open file %s", shared.mirror_file.c_str());
        return -1;
    }
    return 0;
}

// Adds an entry unless its subject is held already; 1 when it was new, -1 without memory.
int add_entry(CrlMirrorEntry entry) {
    auto* made = new (std::nothrow) CrlMirrorEntry(std::move(entry));
    if (made == nullptr) {
        set_error("Malloc failed");
        return -1;
    }
    user::rb_node* node = user::rb_insert(made, &state().mirror, compare_subject);
    if (node == nullptr) {
        delete made;
        set_error("Malloc failed");
        return -1;
    }
    if (node->data != made) {
        delete made;
        return 0;
    }
    return 1;
}

}  // namespace

std::string crl_mirror_path(std::string_view profile_path) {
    const std::size_t slash = profile_path.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = profile_path.find('.', base);
    return std::string(profile_path.substr(0, dot)) + std::string(kMirrorSuffix);
}

void util_free_crl_mirror() {
    if (state().mirror != nullptr)
        user::rb_destroy(&state().mirror, free_entry);
}

int util_load_crl_mirror() {
    UtilState& shared = state();
    if (shared.session == nullptr) {
        set_error("You must call function util_login_entrust() first");
        return -1;
    }
    const char* profile = nullptr;
    if (kmp::failed(kmp::IKMPGetEPFName(shared.session, &profile)) || profile == nullptr) {
        set_error("Failed to get epf filename for current user");
        return -1;
    }
    shared.mirror_file = crl_mirror_path(profile);
    util_free_crl_mirror();
    std::FILE* in = std::fopen(shared.mirror_file.c_str(), "r");
    if (in == nullptr) {
        util_set_file_error(shared.mirror_file);
        return 0;
    }
    char line[kLineSize + 1];
    bool added = false;
    int result = 0;
    while (result == 0 && std::fgets(line, sizeof(line), in) != nullptr) {
        std::string_view text(line);
        const bool whole = !text.empty() && text.back() == '\n';
        if (!whole && !std::feof(in)) {
            set_error("Invalid file format for file %s", shared.mirror_file.c_str());
            result = -1;
            break;
        }
        if (whole)
            text.remove_suffix(1);
        if (text.empty())
            continue;
        auto entry = parse_line(text);
        if (!entry) {
            set_error("Invalid file format for file %s", shared.mirror_file.c_str());
            result = -1;
            break;
        }
        const int outcome = add_entry(std::move(*entry));
        if (outcome < 0)
            result = outcome;
        added = added || outcome > 0;
    }
    std::fclose(in);
    // Written once, after the whole file was read: it comes back in the writer's own form.
    if (added && save_mirror() != 0 && result == 0)
        result = -1;
    return result;
}

std::size_t util_crl_mirror_size() {
    std::size_t count = 0;
    user::rb_walk_with_args(
        state().mirror,
        [](user::rb_node*, int order, int, void* counter, void*) {
            if (order == kBetweenChildren || order == kLeaf)
                ++*static_cast<std::size_t*>(counter);
        },
        &count, nullptr);
    return count;
}

const CrlMirrorEntry* util_crl_mirror_find(std::string_view subject) {
    const CrlMirrorEntry key{std::string(subject), {}};
    user::rb_node* node = user::rb_find(&key, &state().mirror, compare_subject);
    return node != nullptr ? static_cast<const CrlMirrorEntry*>(node->data) : nullptr;
}

}  // namespace korvell::certutil
