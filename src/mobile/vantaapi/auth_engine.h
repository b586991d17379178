// Extended authentication: one session per gateway, the method the gateway names (a password,
// a user name and password, a token code, an S/Key answer), and the reply body to its question.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

// UserAuth body layout as this side reads and writes it.
namespace user_auth {
inline constexpr std::size_t kKind = 0;
inline constexpr std::size_t kFlags = 4;
inline constexpr std::size_t kMethod = 8;
inline constexpr std::size_t kMethodSize = 32;
inline constexpr std::size_t kLength = 40;
inline constexpr std::size_t kAddress = 44;
inline constexpr std::size_t kData = 52;
inline constexpr std::size_t kReplyData = 1975;
inline constexpr std::uint16_t Question = 0;
inline constexpr std::uint16_t Failure = 1;
inline constexpr std::uint16_t Success = 2;
}  // namespace user_auth

class AuthEngine {
  public:
    ~AuthEngine();
    unsigned start();
    void stop();
    unsigned register_method(VantaAuthentication* method, bool built_in);
    // One question of a gateway: 0 finished, 12 reply ready, 3 nothing to do, 11 failed, 8
    // cancelled or the method's code. `reply` receives the reply body.
    unsigned dispatch(VantaUser* user, std::uint32_t gateway, VantaSaveAuth* saved,
                      std::span<const std::uint8_t> body, std::vector<std::uint8_t>& reply);

  private:
    struct Method {
        VantaAuthentication* object;
        bool built_in;
    };
    struct Slot {
        std::uint32_t gateway = 0;
        std::unique_ptr<VantaAuthentication> session;
        bool busy = false;
        bool cancelled = false;
        bool used = false;
    };
    VantaAuthentication* find(const char* name);

    std::shared_mutex methods_lock_;
    std::vector<Method> methods_;
    std::mutex session_lock_;
    Slot slots_[8];
};

}  // namespace korvell::vantaapi
