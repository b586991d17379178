// The payload chain of an ISAKMP message as it stands after decryption: the first input byte is
// the type of the first payload, the rest the chain. Each payload is decoded as its type says,
// and an SA payload's proposals and transforms are walked as the exchanges walk them.
#include <cstdint>

#include "kits/kmpapi32/payloads.h"

namespace kmp = korvell::kmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    kmp::Message message;
    message.body.assign(data + 1, data + size);
    if (!kmp::split_payloads(message, data[0]))
        return 0;
    for (const auto& span : message.payloads) {
        const auto content = message.content(span);
        switch (span.type) {
            case kmp::payload::Sa:
                if (const auto proposals = kmp::decode_sa(content))
                    kmp::encode_sa(*proposals);
                break;
            case kmp::payload::Id:
                kmp::decode_id(content);
                break;
            case kmp::payload::Notify:
                kmp::decode_notify(content);
                break;
            case kmp::payload::Delete:
                kmp::decode_delete(content);
                break;
            default:
                break;
        }
    }
    kmp::read_header({data, size});
    return 0;
}
