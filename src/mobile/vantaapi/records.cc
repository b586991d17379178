// Constructors, comparisons and copies of the exported records, the byte buffer and the four
// constant policies.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "mobile/util/util.h"
#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

namespace {

void name_from_table(char (&name)[kPolicyNameSize], unsigned id) {
    util::RmStrCopy(name, VantaText(id), kPolicyNameSize);
}

bool same_name(const char* a, const char* b, std::size_t size) {
    return a[0] != '\0' && b[0] != '\0' && strncasecmp(a, b, size) == 0;
}

constexpr unsigned kStrongLifetime = 1080;
constexpr unsigned kVpnLife = 480;
constexpr unsigned kVpnInactivity = 60;
constexpr unsigned kVpnVolume = 2100000;

}  // namespace

void* VantaAllocate(unsigned size) {
    return size == 0 ? nullptr : std::malloc(size);
}

void VantaDeallocate(void* memory) {
    std::free(memory);
}

VantaIkePolicy::VantaIkePolicy() {
    std::memset(this, 0, sizeof(*this));
    saved = 1;
}

VantaIkePolicy::VantaIkePolicy(unsigned name_id, std::uint8_t a, std::uint8_t e, std::uint8_t g,
                               unsigned life, bool keep)
    : VantaIkePolicy() {
    name_from_table(name, name_id);
    saved = keep ? 1 : 0;
    auth = a;
    enc = e;
    group = g;
    lifetime = life;
}

bool VantaIkePolicy::operator==(const VantaIkePolicy& other) const {
    return same_name(name, other.name, kPolicyNameSize);
}

bool VantaIkePolicy::CompareQOS(const VantaIkePolicy& other) const {
    return auth == other.auth && enc == other.enc && group == other.group && lifetime == other.lifetime;
}

VantaVpnPolicy::VantaVpnPolicy() {
    std::memset(this, 0, sizeof(*this));
    saved = 1;
}

VantaVpnPolicy::VantaVpnPolicy(unsigned name_id, std::uint8_t m, std::uint8_t a, std::uint8_t e,
                               std::uint8_t c, std::uint8_t g, unsigned life, unsigned inactivity,
                               unsigned volume, bool ah, bool keep)
    : VantaVpnPolicy() {
    name_from_table(name, name_id);
    saved = keep ? 1 : 0;
    mode = m;
    auth = a;
    enc = e;
    compression = c;
    group = g;
    lifeTimeout = life;
    inactivityTimeout = inactivity;
    volumeTimeout = volume;
    useAH = ah ? 1 : 0;
}

bool VantaVpnPolicy::operator==(const VantaVpnPolicy& other) const {
    return same_name(name, other.name, kPolicyNameSize);
}

bool VantaVpnPolicy::CompareQOS(const VantaVpnPolicy& other) const {
    return mode == other.mode && auth == other.auth && enc == other.enc && compression == other.compression &&
           group == other.group && lifeTimeout == other.lifeTimeout &&
           inactivityTimeout == other.inactivityTimeout && volumeTimeout == other.volumeTimeout &&
           useAH == other.useAH;
}

VantaSecurityGateway::VantaSecurityGateway() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    std::memset(sharedKey, kUnsetKeyByte, sizeof(sharedKey));
    ike = VantaIkePolicy();
}

bool VantaSecurityGateway::operator==(const VantaSecurityGateway& other) const {
    return strncasecmp(address, other.address, kAddressSize) == 0;
}

VantaSecureTunnel::VantaSecureTunnel() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    vpn = VantaVpnPolicy();
}

bool VantaSecureTunnel::operator==(const VantaSecureTunnel& other) const {
    return destination == other.destination && mask == other.mask &&
           strncasecmp(gateway, other.gateway, kAddressSize) == 0;
}

void VantaSaveAuth::Clear() {
    std::memset(this, 0, sizeof(*this));
}

void VantaSaveAuth::VantaSetUserid(const char* text) {
    util::RmStrCopy(userid, text != nullptr ? text : "", kCredentialSize);
}

void VantaSaveAuth::VantaSetPasswd(const char* text) {
    util::RmStrCopy(password, text != nullptr ? text : "", kCredentialSize);
}

bool VantaSaveAuth::VantaGetUserid(const char** text) const {
    *text = userid[0] != '\0' ? userid : nullptr;
    return *text != nullptr;
}

bool VantaSaveAuth::VantaGetPasswd(const char** text) const {
    *text = password[0] != '\0' ? password : nullptr;
    return *text != nullptr;
}

VantaData::~VantaData() {
    VantaDeallocate(data_);
    data_ = nullptr;
    length_ = 0;
}

bool VantaData::SetData(const std::uint8_t* bytes, std::uint32_t count) {
    if (bytes == nullptr || count == 0) {
        VantaDeallocate(data_);
        Clear();
        return true;
    }
    auto* fresh = static_cast<std::uint8_t*>(VantaAllocate(count));
    if (fresh == nullptr)
        return false;
    std::memcpy(fresh, bytes, count);
    VantaDeallocate(data_);
    data_ = fresh;
    length_ = count;
    return true;
}

bool VantaData::Resize(std::uint32_t count) {
    if (count == 0) {
        VantaDeallocate(data_);
        Clear();
        return true;
    }
    if (count <= length_) {
        length_ = count;
        return true;
    }
    auto* fresh = static_cast<std::uint8_t*>(VantaAllocate(count));
    if (fresh == nullptr)
        return false;
    if (data_ != nullptr)
        std::memcpy(fresh, data_, length_);
    std::memset(fresh + length_, 0, count - length_);
    VantaDeallocate(data_);
    data_ = fresh;
    length_ = count;
    return true;
}

VantaData& VantaData::operator=(const VantaData& other) {
    if (this == &other)
        return *this;
    if (other.length_ == 0 || other.data_ == nullptr) {
        VantaDeallocate(data_);
        Clear();
        return *this;
    }
    if (other.length_ > length_ || data_ == nullptr) {
        VantaDeallocate(data_);
        data_ = static_cast<std::uint8_t*>(VantaAllocate(other.length_));
        length_ = data_ != nullptr ? other.length_ : 0;
        if (data_ == nullptr)
            return *this;
    }
    std::memcpy(data_, other.data_, other.length_);
    length_ = other.length_;
    return *this;
}

bool VantaData::operator==(const VantaData& other) const {
    if (length_ == 0 || other.length_ == 0)
        return length_ == other.length_;
    if (data_ == nullptr || other.data_ == nullptr)
        return data_ == other.data_;
    return length_ == other.length_ && std::memcmp(data_, other.data_, length_) == 0;
}

const VantaIkePolicy c_StrongIkePolicy(rc::StrongName, alg::First, alg::First, alg::Second, kStrongLifetime,
                                       false);
const VantaIkePolicy c_VeryStrongIkePolicy(rc::VeryStrongName, alg::Second, alg::Second, alg::Second,
                                           kStrongLifetime, false);
const VantaVpnPolicy c_StrongVpnPolicy(rc::StrongName, 0, alg::First, alg::First, alg::None, alg::First,
                                       kVpnLife, kVpnInactivity, kVpnVolume, false, false);
const VantaVpnPolicy c_VeryStrongVpnPolicy(rc::VeryStrongName, 0, alg::Second, alg::Second, alg::None,
                                           alg::Second, kVpnLife, kVpnInactivity, kVpnVolume, false, false);

}  // namespace korvell::vantaapi
