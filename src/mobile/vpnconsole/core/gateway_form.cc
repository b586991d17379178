#include "mobile/vpnconsole/core/gateway_form.h"

#include <cstring>

#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"

namespace korvell::console {
namespace {

namespace alg = vantaapi::alg;

constexpr std::string_view kHexPrefix = "0x";

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_hex_secret(std::string_view text) {
    return text.substr(0, kHexPrefix.size()) == kHexPrefix;
}

}  // namespace

VantaSecurityGateway new_gateway_record(const QString& certificate_subject) {
    VantaSecurityGateway record;
    std::memset(record.sharedKey, vantaapi::kUnsetKeyByte, sizeof record.sharedKey);
    set_field_text(record.ike.name, gui_text(Str::StrongPolicy));
    record.type = vantaapi::kGatewayOwnLine;
    if (!certificate_subject.isEmpty()) {
        record.useCertificate = 1;
        set_field_text(record.localPhase1Id, certificate_subject);
    }
    return record;
}

int secret_limit(const QString& text) {
    return text.startsWith(QLatin1String("0x")) ? kHexSecretLimit : kTextSecretLimit;
}

std::optional<Str> parse_shared_secret(std::string_view text, char (&key)[vantaapi::kSharedKeySize]) {
    std::memset(key, 0, sizeof key);
    if (!is_hex_secret(text)) {
        const std::size_t length = std::min(text.size(), sizeof key - 1);
        std::memcpy(key, text.data(), length);
        return length < kMinimumKeyBytes ? std::optional(Str::KeyTooShort) : std::nullopt;
    }
    const std::string_view digits = text.substr(kHexPrefix.size());
    const std::size_t pairs = std::min(digits.size() / 2, sizeof key - 1);
    std::size_t valid = 0;
    std::optional<Str> error;
    for (std::size_t i = 0; i < pairs; ++i) {
        const int high = hex_digit(digits[2 * i]);
        const int low = hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            continue;  // stays a 0 byte and is not counted
        if (high == 0 && low == 0)
            error = Str::NullInSecret;
        key[i] = static_cast<char>(high * 16 + low);
        ++valid;
    }
    // A later fault replaces an earlier one: a bad digit anywhere is what the user hears of.
    if (valid < pairs)
        return Str::InvalidHex;
    if (pairs < kMinimumKeyBytes)
        return Str::KeyTooShort;
    return error;
}

GatewayForm gateway_form(const VantaSecurityGateway& record) {
    GatewayForm form;
    form.address = field_qstring(record.address);
    form.phase1_id = field_qstring(record.localPhase1Id);
    form.certificate = record.useCertificate != 0;
    form.download = record.type == vantaapi::kGatewayOwnLine;
    form.auto_connect = auto_connect(record);
    return form;
}

std::optional<Str> save_gateway_form(const GatewayForm& form, bool is_new, VantaSecurityGateway& record) {
    const QByteArray address = form.address.trimmed().toUtf8();
    // The record holds 63 bytes: a longer address would be cut into another one.
    if (address.isEmpty() || address.size() >= static_cast<qsizetype>(vantaapi::kAddressSize))
        return Str::InvalidAddress;
    set_field_text(record.address, form.address.trimmed());
    std::optional<Str> error;
    set_field_text(record.localPhase1Id, form.phase1_id);
    if (form.phase1_id.isEmpty())
        error = Str::Phase1IdInvalid;
    record.useCertificate = form.certificate ? 1 : 0;
    if (!form.certificate && is_new) {
        const QByteArray secret = form.secret.toUtf8();
        if (auto fault = parse_shared_secret(
                std::string_view(secret.constData(), static_cast<std::size_t>(secret.size())),
                record.sharedKey))
            error = fault;
    }
    record.type = form.download ? vantaapi::kGatewayOwnLine : vantaapi::kGatewayOtherMake;
    set_auto_connect(record, form.auto_connect);
    return error;
}

std::array<QString, 4> ike_summary(const VantaIkePolicy& policy, std::uint8_t gateway_type) {
    std::array<QString, 4> texts;
    const QString any = gui_text(Str::AnyText);
    texts.fill(any);
    if (gateway_type == vantaapi::kGatewayOtherMake) {
        texts[0] = policy.auth == alg::First    ? gui_text(Str::Md5Text)
                   : policy.auth == alg::Second ? gui_text(Str::Sha1Text)
                                                : any;
        switch (policy.enc) {
            case alg::First:
                texts[1] = gui_text(Str::DesText);
                break;
            case alg::Second:
                texts[1] = gui_text(Str::TripleDesText);
                break;
            case alg::Aes128:
                texts[1] = gui_text(Str::AesText);
                break;
            case alg::Aes192:
                texts[1] = gui_text(Str::AesStrongText);
                break;
            case alg::Aes256:
                texts[1] = gui_text(Str::AesVeryStrongText);
                break;
            default:
                break;
        }
        texts[2] = policy.group == alg::First    ? gui_text(Str::Group1Text)
                   : policy.group == alg::Second ? gui_text(Str::Group2Text)
                                                 : any;
    }
    texts[3] = gui_text(Str::Minutes, QString::number(policy.lifetime));
    return texts;
}

}  // namespace korvell::console
