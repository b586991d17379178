#include "lib/libuser/tunhndl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace korvell::user {
namespace {

std::atomic<tunnel_name_source> name_source{nullptr};

std::string_view owner_name(std::uint32_t tunnel_id) {
    switch (static_cast<tunnel_owner>(tunnel_id >> kTunnelOwnerShift)) {
        case tunnel_owner::KeyExchange:
            return "isakmp";
        case tunnel_owner::Mobile:
            return "mobile";
        case tunnel_owner::Static:
            return "static";
    }
    return "??????";
}

char* copy_cut(std::span<char> buffer, std::string_view text) {
    if (buffer.empty())
        return buffer.data();
    const std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

}  // namespace

std::string tunhndl_to_text(const tunnel_handle& h) {
    const std::uint32_t id = h.tunnel_id;
    const std::uint32_t number = h.handle;
    std::string text = std::to_string(static_cast<std::int32_t>(number & ~kHandleLongForm));
    if ((number & kHandleLongForm) != 0 || (number == 0 && id != 0)) {
        text += '.';
        text += owner_name(id);
        text += '.';
        text += std::to_string(id & kTunnelNumberShown);
    }
    if (static_cast<std::uint32_t>(h.peer) != 0) {
        text += '@';
        for (std::size_t i = 0; i < h.peer.bytes.size(); ++i) {
            if (i != 0)
                text += '.';
            text += std::to_string(std::to_integer<unsigned>(h.peer.bytes[i]));
        }
    }
    return text;
}

char* tunhndl_to_text(std::span<char> buffer, const tunnel_handle& handle) {
    return copy_cut(buffer, tunhndl_to_text(handle));
}

char* tunhndl_name_text_of(std::span<char> buffer, const tunnel_handle& handle) {
    tunhndl_to_text(buffer, handle);
    if (buffer.empty())
        return buffer.data();
    const std::size_t length = std::strlen(buffer.data());
    const tunnel_name_source source = name_source.load();
    if (source == nullptr || buffer.size() - length < kTunnelNameRoom)
        return buffer.data();
    // Room for the name: the rest less the blank, "<", ">" and the NUL.
    std::span<char> name = buffer.subspan(length + 2, buffer.size() - length - 4);
    name[0] = '\0';
    source(handle, name);
    name.back() = '\0';
    const std::size_t name_length = std::strlen(name.data());
    if (name_length == 0) {
        buffer[length] = '\0';
        return buffer.data();
    }
    buffer[length] = ' ';
    buffer[length + 1] = '<';
    buffer[length + 2 + name_length] = '>';
    buffer[length + 3 + name_length] = '\0';
    return buffer.data();
}

char* tunhndl_name_text(std::span<char> buffer, const tunnel_handle* record_id) {
    if (record_id == nullptr)
        return copy_cut(buffer, "");
    return tunhndl_name_text_of(buffer, *record_id);
}

char* tunhndl_record_text(std::span<char> buffer, const tunnel_handle* record_id) {
    if (record_id == nullptr)
        return copy_cut(buffer, "");
    return tunhndl_to_text(buffer, *record_id);
}

void tunhndl_set_name_source(tunnel_name_source source) {
    name_source.store(source);
}

}  // namespace korvell::user
