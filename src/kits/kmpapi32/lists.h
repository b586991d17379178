// The kit's attribute, transform and proposal lists, shared by the list calls, the SA payload
// codec and the proposal callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kits/kmpapi32/kmpapi32.h"
#include "kits/kmpapi32/secure.h"

namespace korvell::kmp {

struct Buffer {
    std::uint32_t length = 0;
    SecretBytes bytes;

    View view() const { return View(bytes).first(length); }
    void assign(View data) {
        // The old contents go first, also where the new ones are shorter.
        SecretBytes fresh(data.begin(), data.end());
        bytes.swap(fresh);
        length = static_cast<std::uint32_t>(data.size());
    }
    void clear() {
        SecretBytes().swap(bytes);
        length = 0;
    }
};

struct Attribute {
    std::uint16_t type = 0;
    std::uint32_t value = 0;
    std::optional<Bytes> long_value;  // set for variable-length attributes
    std::uint32_t flag = 0;
};

struct AttributeList {
    std::vector<Attribute> items;

    const Attribute* find(std::uint16_t type) const;
    // The value of an attribute, a long one of up to 4 bytes read as a number.
    std::optional<std::uint32_t> number(std::uint16_t type) const;
    void set(std::uint16_t type, std::uint32_t value);
};

struct Transform {
    std::uint8_t id = 0;
    AttributeList attributes;
};

struct TransformList {
    std::vector<Transform> items;
};

struct Proposal {
    std::uint8_t number = 1;
    std::uint8_t protocol = 0;
    Bytes spi;
    TransformList transforms;
};

struct ProposalList {
    std::vector<Proposal> items;
};

struct NegotiatedList {
    std::vector<NegotiatedItem> items;
};

}  // namespace korvell::kmp
