// The client API library: a program defines gateways, tunnels and policies, connects and
// disconnects, and reaches the packet driver and the daemons through these calls. Every call
// answers a result code of codes.h (0 success, 1 for a missing pointer, 4 before
// VantaInitialize succeeded; list calls answer 13 and the size needed when the buffer is too
// small). Memory that crosses the library boundary comes from VantaAllocate and goes back
// through VantaDeallocate.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "mobile/vantaapi/codes.h"
#include "mobile/vantaapi/export.h"
#include "mobile/vantaapi/records.h"

namespace korvell::vantaapi {

VANTAAPI_EXPORT void* VantaAllocate(unsigned size);  // null for size 0
VANTAAPI_EXPORT void VantaDeallocate(void* memory);  // null allowed

// A byte buffer that crosses the library boundary; its memory is always VantaAllocate's.
class VANTAAPI_EXPORT VantaData {
  public:
    VantaData() = default;
    VantaData(std::uint8_t* adopted, std::uint32_t length) : length_(length), data_(adopted) {}
    VantaData(const VantaData& other) { *this = other; }
    ~VantaData();
    VantaData& operator=(const VantaData& other);  // a deep copy
    bool operator==(const VantaData& other) const;
    bool operator!=(const VantaData& other) const { return !(*this == other); }

    // Forgets the buffer without freeing it (the caller keeps it).
    void Clear() {
        data_ = nullptr;
        length_ = 0;
    }
    // Copies `count` bytes in; null or 0 empties. False when memory is short (unchanged then).
    bool SetData(const std::uint8_t* bytes, std::uint32_t count);
    // Shrinks, or grows keeping the bytes and zero-filling the rest.
    bool Resize(std::uint32_t count);

    std::uint8_t* data() const { return data_; }
    std::uint32_t length() const { return length_; }

    // Replaces the bytes by their encrypted form under the pass phrase: 0 or 272.
    unsigned VantaEncrypt(const char* passphrase);
    // Back to the plain bytes (followed by a NUL the length does not count): 0, 248 wrong pass
    // phrase or damaged data, 249 bad length, 250 unknown format, 272.
    unsigned VantaDecrypt(const char* passphrase);

  private:
    std::uint32_t length_ = 0;
    std::uint8_t* data_ = nullptr;
};

// Notice codes that VantaUser::VantaNotify receives are result codes 208 to 212.
inline constexpr unsigned kPromptHidden = 1;
inline constexpr std::size_t kPromptReplySize = 64;

// The caller's callbacks. They come from library threads: the listener's workers, the
// authentication threads and the idle timer.
class VANTAAPI_EXPORT VantaUser {
  public:
    VantaUser();
    virtual ~VantaUser();
    VantaUser(const VantaUser&) = delete;
    VantaUser& operator=(const VantaUser&) = delete;

    // A newly allocated text of a string-table message with its inserts, or null.
    virtual char* VantaGetMessage(unsigned id, ...);
    virtual char* VantaGetMessageV(unsigned id, va_list arguments);
    virtual void VantaFreeMessage(char* text);
    // Asks the user: 0 answered (reply holds at most 63 characters and a NUL) or 8 cancelled.
    virtual unsigned VantaPrompt(const char* text, unsigned flags, char reply[kPromptReplySize]) = 0;
    virtual void VantaNotify(unsigned code, void* data) = 0;

    // Asks the running connect, disconnect, validate, enable or disable to stop; returns at once.
    unsigned VantaCancel();
    // The same, then waits until no such operation runs.
    unsigned VantaBlockingCancel();
    unsigned VantaReset();

    struct CancelEvent;
    CancelEvent& cancel_event() { return *cancel_; }

  private:
    std::unique_ptr<CancelEvent> cancel_;
};

// The store record of the user database: version and blob.
struct VantaStoreRecord {
    std::uint32_t version = 0;
    VantaData blob;
};
inline constexpr std::uint32_t kStoreVersion = 5;
inline constexpr std::uint32_t kStoreVersionOld = 4;

// Where the caller keeps the user database.
class VANTAAPI_EXPORT VantaDataFile {
  public:
    virtual ~VantaDataFile() = default;
    virtual unsigned VantaRead(VantaStoreRecord& record) = 0;
    virtual unsigned VantaWrite(const VantaStoreRecord& record) = 0;

    // Saves the current database through the previous file (when the library is ready), then
    // keeps this one and loads the database from it.
    static unsigned VantaRegister(VantaDataFile* file);
};

// A data file kept in one file, encrypted under a pass phrase: u16 version, u32 length, the
// encrypted blob. A save writes a new file and renames it over the old one, so that a failed or
// interrupted save leaves the previous database whole.
class VANTAAPI_EXPORT VantaUserFile : public VantaDataFile {
  public:
    VantaUserFile(const char* path, const char* passphrase);
    ~VantaUserFile() override;
    unsigned VantaRead(VantaStoreRecord& record) override;  // 3 when the file does not exist
    unsigned VantaWrite(const VantaStoreRecord& record) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An authentication method that a gateway may ask for during extended authentication.
class VANTAAPI_EXPORT VantaAuthentication {
  public:
    explicit VantaAuthentication(const char* name);
    virtual ~VantaAuthentication();
    // A new session object of the same method; null when out of memory.
    virtual VantaAuthentication* VantaCreate(VantaUser* user, const char* method) = 0;
    // 0 with the reply ready, 8 cancelled, or another result code.
    virtual unsigned VantaAuthenticate(VantaUser* user, VantaSaveAuth* saved, std::uint32_t promptFlags,
                                       const VantaData& prompt, const VantaData& input,
                                       std::uint8_t& replyFlags, VantaData& reply, VantaData& output) = 0;
    const char* name() const { return name_; }

    // Adds a method, replacing one of the same name.
    static unsigned VantaRegister(VantaAuthentication* method);

  private:
    char name_[64];
};
inline constexpr std::uint32_t kPromptPassword = 2;  // prompt flags: a password question

VANTAAPI_EXPORT extern const VantaIkePolicy c_StrongIkePolicy;
VANTAAPI_EXPORT extern const VantaIkePolicy c_VeryStrongIkePolicy;
VANTAAPI_EXPORT extern const VantaVpnPolicy c_StrongVpnPolicy;
VANTAAPI_EXPORT extern const VantaVpnPolicy c_VeryStrongVpnPolicy;

// Life cycle and status.
VANTAAPI_EXPORT unsigned VantaInitialize(VantaUser* user);
VANTAAPI_EXPORT unsigned VantaShutdown();
VANTAAPI_EXPORT unsigned VantaOpenDriver();
VANTAAPI_EXPORT unsigned VantaCloseDriver();
VANTAAPI_EXPORT unsigned VantaGetVersion(VantaVersion* version);
VANTAAPI_EXPORT unsigned VantaGetVANTAAPIRC(int& code);
VANTAAPI_EXPORT unsigned VantaSetVANTAAPIRC(int code);
VANTAAPI_EXPORT unsigned VantaGetVANTAAPIMODULE(int& module);
VANTAAPI_EXPORT unsigned VantaSetVANTAAPIMODULE(int module);
VANTAAPI_EXPORT unsigned VantaGetVANTAAPISTATE(int& state);
VANTAAPI_EXPORT unsigned VantaSetInactivityMonitor(unsigned minutes, bool disableOnHangup);
VANTAAPI_EXPORT unsigned VantaResetTimerCount();
VANTAAPI_EXPORT unsigned VantaSetCertPassword(const char* password);
// A value of a configuration file in the install directory; true when the key has a value.
VANTAAPI_EXPORT bool Vantagetinifilevar(const char* file, const char* key, char* value);
VANTAAPI_EXPORT void VantaLog(unsigned level, unsigned code, ...);
VANTAAPI_EXPORT void VantaVLog(unsigned level, unsigned code, va_list arguments);

// Library states.
inline constexpr int kStateNotInitialized = 0;
inline constexpr int kStateReady = 2;
inline constexpr int kStateFailed = 4;

// Gateways, tunnels and policies.
VANTAAPI_EXPORT unsigned VantaAddSecurityGateway(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaModifySecurityGateway(VantaSecurityGateway* old_gateway,
                                                    VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaRemoveSecurityGateway(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaGetNextSecurityGateway(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaValidateSecurityGateway(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaGetGatewayList(VantaSecurityGateway* buffer, unsigned* size);
VANTAAPI_EXPORT unsigned VantaClearSavedAuthentication(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaAddSecureTunnel(VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaRemoveSecureTunnel(VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaGetNextSecureTunnel(const char* gateway, VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaValidateSecureTunnel(VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaGetSecureTunnelList(const char* gateway, VantaSecureTunnel* buffer,
                                                  unsigned* size);
VANTAAPI_EXPORT unsigned VantaAddIkePolicy(VantaIkePolicy* policy);
VANTAAPI_EXPORT unsigned VantaModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* policy);
VANTAAPI_EXPORT unsigned VantaRemoveIkePolicy(VantaIkePolicy* policy);
VANTAAPI_EXPORT unsigned VantaGetNextIkePolicy(VantaIkePolicy* policy);
VANTAAPI_EXPORT unsigned VantaValidateIkePolicy(VantaIkePolicy* policy);
VANTAAPI_EXPORT unsigned VantaGetIkePolicyList(VantaIkePolicy* buffer, unsigned* size);
VANTAAPI_EXPORT unsigned VantaAddVpnPolicy(VantaVpnPolicy* policy);
VANTAAPI_EXPORT unsigned VantaModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* policy);
VANTAAPI_EXPORT unsigned VantaRemoveVpnPolicy(VantaVpnPolicy* policy);
VANTAAPI_EXPORT unsigned VantaGetNextVpnPolicy(VantaVpnPolicy* policy);
VANTAAPI_EXPORT unsigned VantaValidateVpnPolicy(VantaVpnPolicy* policy);
VANTAAPI_EXPORT unsigned VantaGetVpnPolicyList(VantaVpnPolicy* buffer, unsigned* size);
VANTAAPI_EXPORT unsigned VantaCheckTunnelAddressConflicts(VantaSecurityGateway* gateway,
                                                          std::uint32_t& destination);
VANTAAPI_EXPORT unsigned VantaFindCertificate(char* subject);

// Connections.
VANTAAPI_EXPORT unsigned VantaConnect(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaNonTervaneConnect(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaDisconnect(VantaSecurityGateway* gateway);
// 0 not connected, 5 connected, 6 was connected but its adapter is gone.
VANTAAPI_EXPORT unsigned VantaValidate(VantaSecurityGateway* gateway);
VANTAAPI_EXPORT unsigned VantaEnableSecureTunnel(VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaDisableSecureTunnel(VantaSecureTunnel* tunnel);
VANTAAPI_EXPORT unsigned VantaGetNegotiatedTunnel(VantaSecureTunnel* tunnel);

// Driver, adapters, port control and statistics.
VANTAAPI_EXPORT unsigned VantaGetNextAdapter(VantaAdapter* adapter);
VANTAAPI_EXPORT unsigned VantaGetAdapterList(VantaAdapter* buffer, unsigned* size);
VANTAAPI_EXPORT unsigned VantaSetPortControlType(VantaPortControlType type);
VANTAAPI_EXPORT unsigned VantaGetPortControlType(VantaPortControlType* type);
VANTAAPI_EXPORT unsigned VantaAddPortControl(VantaPortControl* entry);
VANTAAPI_EXPORT unsigned VantaRemovePortControl(VantaPortControl* entry);
VANTAAPI_EXPORT unsigned VantaGetNextPortControl(VantaPortControl* entry);
VANTAAPI_EXPORT unsigned VantaGetPortControlList(VantaPortControl* buffer, unsigned* size);
VANTAAPI_EXPORT unsigned VantaGetDriverStatistics(VantaDriverStatistics* statistics);
VANTAAPI_EXPORT unsigned VantaClearDriverStatistics();
VANTAAPI_EXPORT unsigned VantaGetStatistics(VantaAdapter* adapter, VantaAdapterStatus* status);
VANTAAPI_EXPORT unsigned VantaClearStatistics(VantaAdapter* adapter);

}  // namespace korvell::vantaapi
