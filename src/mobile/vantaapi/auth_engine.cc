#include "mobile/vantaapi/auth_engine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "lib/skey/skey.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/token_library.h"
#include "mobile/vantaapi/trace.h"
#include "platform/loadable.h"
#include "platform/registry.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {

constexpr unsigned kAuthTraceLevel = 130;
constexpr unsigned kAuthDetailLevel = 136;
constexpr unsigned kAuthSessionLevel = 129;
constexpr std::size_t kSkeyWordLength = 5;  // "S/Key"
constexpr std::size_t kSeedMax = 32;

std::string text_of(const VantaData& data) {
    if (data.data() == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.length()));
}

bool set_reply(VantaData& reply, const std::string& text) {
    return reply.SetData(reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::uint32_t>(text.size()));
}

// Asks the user; 0 with the answer, else the prompt's result.
unsigned ask(VantaUser* user, const std::string& text, unsigned flags, std::string& answer) {
    if (user == nullptr)
        return rc::NotInitialized;
    char reply[kPromptReplySize] = {};
    const unsigned result = user->VantaPrompt(text.c_str(), flags, reply);
    reply[kPromptReplySize - 1] = '\0';
    answer = reply;
    std::memset(reply, 0, sizeof(reply));
    return result;
}

std::string table_text(VantaUser* user, unsigned id, const char* insert = nullptr) {
    char* text = user != nullptr ? user->VantaGetMessage(id, insert) : nullptr;
    if (text == nullptr)
        return format_text(id, {std::string(insert != nullptr ? insert : "")});
    std::string copy = text;
    user->VantaFreeMessage(text);
    return copy;
}

// Password and user-and-password methods.
class PasswordMethod final : public VantaAuthentication {
  public:
    PasswordMethod(const char* name, unsigned trace_id) : VantaAuthentication(name), trace_id_(trace_id) {}
    VantaAuthentication* VantaCreate(VantaUser*, const char*) override {
        trace(kAuthTraceLevel, trace_id_);
        return new (std::nothrow) PasswordMethod(name(), trace_id_);
    }
    unsigned VantaAuthenticate(VantaUser* user, VantaSaveAuth* saved, std::uint32_t flags,
                               const VantaData& prompt, const VantaData&, std::uint8_t&, VantaData& reply,
                               VantaData& output) override {
        output.SetData(nullptr, 0);
        const bool password = (flags & kPromptPassword) != 0;
        if (saved != nullptr) {
            const char* stored = password ? saved->password : saved->userid;
            if (stored[0] != '\0')
                return set_reply(reply, stored) ? rc::Success : rc::NoMemory;
        }
        std::string answer;
        if (const unsigned result = ask(user, text_of(prompt), flags, answer); result != rc::Success)
            return result;
        if (saved != nullptr) {
            if (password)
                saved->VantaSetPasswd(answer.c_str());
            else
                saved->VantaSetUserid(answer.c_str());
        }
        return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
    }

  private:
    unsigned trace_id_;
};

// Challenge tokens: every question is asked hidden, with the product's own texts for the PIN dialogue.
class TokenMethod final : public VantaAuthentication {
  public:
    TokenMethod(const char* name, unsigned trace_id) : VantaAuthentication(name), trace_id_(trace_id) {}
    VantaAuthentication* VantaCreate(VantaUser*, const char* method) override {
        const unsigned id = method != nullptr && strcasecmp(method, "ace") == 0 ? rc::AuthViaAce : trace_id_;
        if (id != 0)
            trace(kAuthTraceLevel, id);
        return new (std::nothrow) TokenMethod(name(), trace_id_);
    }
    unsigned VantaAuthenticate(VantaUser* user, VantaSaveAuth* saved, std::uint32_t, const VantaData& prompt,
                               const VantaData&, std::uint8_t&, VantaData& reply,
                               VantaData& output) override {
        output.SetData(nullptr, 0);
        if (saved != nullptr)
            saved->Clear();
        const std::string text = text_of(prompt);
        std::istringstream words(text);
        std::string first, second;
        words >> first >> second;
        if (first.empty()) {
            trace(kAuthDetailLevel, rc::AuthText, {text});
            return set_reply(reply, "") ? rc::Success : rc::NoMemory;
        }
        std::string question = text;
        if (first == "Enter" && second != "your")
            question = table_text(user, rc::NewPin);
        else if (first == "PIN:")
            question = table_text(user, rc::PinProposed, second.c_str());
        else if (first == "Press")
            question = table_text(user, rc::NewPinPress);
        else if (first == "PIN")
            question = table_text(user, rc::PinRejected);
        else if (first == "Wait")
            question = table_text(user, rc::PinWait);
        std::string answer;
        if (const unsigned result = ask(user, question, kPromptHidden, answer); result != rc::Success)
            return result;
        return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
    }

  private:
    unsigned trace_id_;
};

// S/Key: the one-time password of the gateway's challenge "S/Key <count> <seed>".
class SkeyMethod final : public VantaAuthentication {
  public:
    SkeyMethod() : VantaAuthentication("skey") {}
    VantaAuthentication* VantaCreate(VantaUser*, const char*) override {
        trace(kAuthTraceLevel, rc::AuthViaSkey);
        return new (std::nothrow) SkeyMethod();
    }
    unsigned VantaAuthenticate(VantaUser* user, VantaSaveAuth* saved, std::uint32_t, const VantaData& prompt,
                               const VantaData&, std::uint8_t&, VantaData& reply,
                               VantaData& output) override {
        output.SetData(nullptr, 0);
        const std::string text = text_of(prompt);
        const auto at = text.find("S/Key");
        if (at == std::string::npos) {
            // Not a challenge: the user answers the gateway's text as it stands.
            std::string answer;
            if (const unsigned result = ask(user, text, 0, answer); result != rc::Success)
                return result;
            if (saved != nullptr) {
                saved->VantaSetUserid(text.c_str());
                return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
            }
            return set_reply(reply, text.find("between 10") != std::string::npos ? "99" : "") ? rc::Success
                                                                                              : rc::NoMemory;
        }
        std::istringstream words(text.substr(std::min(text.size(), at + kSkeyWordLength + 1)));
        long count = 0;
        std::string seed;
        if (!(words >> count >> seed) || seed.size() > kSeedMax) {
            trace(kAuthDetailLevel, rc::SkeyBadChallenge, {text});
            return rc::SkeyBadChallenge;
        }
        if (count < 0) {
            trace(kAuthSessionLevel, rc::SkeyExpired);
            return rc::SkeyExpired;
        }
        std::string passphrase;
        if (saved != nullptr && saved->password[0] != '\0') {
            passphrase = saved->password;
        } else if (const unsigned result =
                       ask(user, table_text(user, rc::SkeyPrompt), kPromptHidden, passphrase);
                   result != rc::Success) {
            return result;
        }
        const std::string answer =
            skey::challenge_answer(static_cast<std::uint32_t>(count), seed, passphrase);
        std::fill(passphrase.begin(), passphrase.end(), '\0');
        return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
    }
};

// The token software's library: loaded once per process, when the first token-software method
// is built; without all of its functions the methods do without it.
class TokenLibrary {
  public:
    static TokenLibrary& instance() {
        static TokenLibrary library;
        return library;
    }
    bool available() const { return library_ != nullptr; }

    // Opens the token security: 0, or 848 or 849. Any failure but 849 is for good.
    unsigned open() {
        std::lock_guard guard(lock_);
        if (!available() || failed_for_good_)
            return rc::TokenOpenFailed;
        const std::string path =
            platform::registry_get_string(platform::Hive::User, "BrastokSecur", "tokenpath").value_or("");
        char token_path[kTokenPathSize] = {};
        util::RmStrCopy(token_path, path.c_str(), sizeof(token_path));
        unsigned result = rc::Success;
        if (open_(token::kAllOnes, 1, token_path) == 0 || loads_left_() == 0)
            result = rc::TokenOpenFailed;
        else if (!deciphered())
            result = rc::TokenLogonFailed;
        if (result != rc::Success) {
            trace(kAuthDetailLevel, result);
            trace(kAuthDetailLevel, rc::TokenFallback);
            failed_for_good_ = result != rc::TokenLogonFailed;
        }
        return result;
    }
    bool deciphered() const { return currently_deciphered_() != 0 || no_pin_() != 0 || get_pin_() != 0; }
    bool manual() const { return manual_() != 0; }
    std::string response(const std::string& challenge) const {
        char code[token::kCodeLength + 1] = {};
        char response[token::kCodeLength + 1] = {};
        util::RmStrCopy(code, challenge.c_str(), sizeof(code));
        get_response_(code, response);
        return std::string(response, strnlen(response, token::kCodeLength));
    }
    void close() const { close_(token::kAllOnes); }

  private:
    static constexpr std::size_t kTokenPathSize = 256;
    TokenLibrary() {
        library_ = platform::LoadedLibrary::load(token::kLibrary);
        if (library_ == nullptr)
            return;
        const bool bound = bind(close_, "vCloseSecurity") && bind(get_pin_, "fGetPINandDecrypt") &&
                           bind(no_pin_, "fNoPINRequired") &&
                           bind(currently_deciphered_, "fSecurityCurrentlyDeciphered") &&
                           bind(loads_left_, "fLoadsLeft") && bind(open_, "fOpenSecurity") &&
                           bind(get_response_, "vGetResponse") && bind(manual_, "fManualTokenRequired");
        if (!bound)
            library_.reset();
    }
    template <typename F>
    bool bind(F& function, const char* name) {
        function = reinterpret_cast<F>(library_->function(name));
        return function != nullptr;
    }

    std::unique_ptr<platform::LoadedLibrary> library_;
    std::mutex lock_;
    bool failed_for_good_ = false;
    TokenCloseSecurity close_ = nullptr;
    TokenCheck get_pin_ = nullptr, no_pin_ = nullptr, currently_deciphered_ = nullptr, loads_left_ = nullptr,
               manual_ = nullptr;
    TokenOpenSecurity open_ = nullptr;
    TokenGetResponse get_response_ = nullptr;
};

// Token software: the library computes the response to the gateway's challenge; without it, or
// when the token must be read by hand, the user answers.
class TokenSoftwareMethod final : public VantaAuthentication {
  public:
    TokenSoftwareMethod(const char* name, unsigned trace_id)
        : VantaAuthentication(name), trace_id_(trace_id) {
        TokenLibrary::instance();
    }
    VantaAuthentication* VantaCreate(VantaUser*, const char*) override {
        trace(kAuthTraceLevel, trace_id_);
        return new (std::nothrow) TokenSoftwareMethod(name(), trace_id_);
    }
    unsigned VantaAuthenticate(VantaUser* user, VantaSaveAuth*, std::uint32_t, const VantaData& prompt,
                               const VantaData&, std::uint8_t&, VantaData& reply,
                               VantaData& output) override {
        output.SetData(nullptr, 0);
        const std::string text = text_of(prompt);
        if (strncasecmp(text.c_str(), "Enter Username", kAskedPrefix) == 0 ||
            strncasecmp(text.c_str(), "Enter Password", kAskedPrefix) == 0)
            return answer_from_user(user, text, kPromptHidden, reply);
        TokenLibrary& library = TokenLibrary::instance();
        if (library.open() != rc::Success)
            return answer_from_user(user, text, 0, reply);
        unsigned result = rc::Success;
        std::string answer;
        if (library.manual()) {
            result = ask(user, text, 0, answer);
        } else {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto at = lower.find(kChallengeWord);
            if (at == std::string::npos) {
                trace(kAuthDetailLevel, rc::TokenBadChallenge);
                answer = kFailureReply;
            } else if (!library.deciphered()) {
                trace(kAuthDetailLevel, rc::TokenNoResponse);
                answer = kFailureReply;
            } else {
                const std::string challenge = lower.substr(
                    at + std::strlen(kChallengeWord), std::min<std::size_t>(text.size(), token::kCodeLength));
                answer = library.response(challenge);
            }
        }
        library.close();
        if (result != rc::Success)
            return result;
        return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
    }

  private:
    unsigned trace_id_;
    static constexpr std::size_t kAskedPrefix = 14;
    static constexpr const char* kChallengeWord = "challenge: ";
    static constexpr const char* kFailureReply = "00000000";  // what a failed method answers

    static unsigned answer_from_user(VantaUser* user, const std::string& text, unsigned flags,
                                     VantaData& reply) {
        std::string answer;
        if (const unsigned result = ask(user, text, flags, answer); result != rc::Success)
            return result;
        return set_reply(reply, answer) ? rc::Success : rc::NoMemory;
    }
};

struct BuiltIn {
    const char* name;
    enum { Token, Password, Skey, TokenSoftware } kind;
    unsigned trace_id;
};
constexpr BuiltIn kBuiltIns[] = {
    {"securid", BuiltIn::Token, 0},
    {"cryptocard", BuiltIn::Token, rc::AuthViaCryptocard},
    {"gwpasswd", BuiltIn::Password, rc::AuthViaGatewayPassword},
    {"ntdomain", BuiltIn::Password, rc::AuthViaNtDomain},
    {"default", BuiltIn::Password, rc::AuthViaDefault},
    {"radius", BuiltIn::Password, rc::AuthViaDefault},
    {"tacacsp", BuiltIn::Password, rc::AuthViaDefault},
    {"ldap", BuiltIn::Password, rc::AuthViaDefault},
    {"generic", BuiltIn::Password, rc::AuthViaDefault},
    {"skey", BuiltIn::Skey, 0},
    {"brastel", BuiltIn::TokenSoftware, rc::AuthViaToken},
    {"quorlin", BuiltIn::TokenSoftware, rc::AuthViaToken},
};

}  // namespace

VantaAuthentication::VantaAuthentication(const char* method) {
    util::RmStrCopy(name_, method != nullptr ? method : "", sizeof(name_));
}

VantaAuthentication::~VantaAuthentication() = default;

AuthEngine::~AuthEngine() {
    stop();
}

unsigned AuthEngine::start() {
    stop();
    for (const auto& b : kBuiltIns) {
        VantaAuthentication* method = nullptr;
        switch (b.kind) {
            case BuiltIn::Token:
                method = new (std::nothrow) TokenMethod(b.name, b.trace_id);
                break;
            case BuiltIn::Password:
                method = new (std::nothrow) PasswordMethod(b.name, b.trace_id);
                break;
            case BuiltIn::Skey:
                method = new (std::nothrow) SkeyMethod();
                break;
            case BuiltIn::TokenSoftware:
                method = new (std::nothrow) TokenSoftwareMethod(b.name, b.trace_id);
                break;
        }
        if (method == nullptr)
            return rc::NoMemory;
        if (const unsigned result = register_method(method, true); result != rc::Success)
            return result;
    }
    return rc::Success;
}

void AuthEngine::stop() {
    {
        std::lock_guard guard(session_lock_);
        for (auto& slot : slots_)
            slot.cancelled = slot.used;
    }
    std::unique_lock guard(methods_lock_);
    std::erase_if(methods_, [](const Method& m) {
        if (m.built_in)
            delete m.object;
        return m.built_in;
    });
}

VantaAuthentication* AuthEngine::find(const char* name) {
    std::shared_lock guard(methods_lock_);
    for (const auto& m : methods_)
        if (strncasecmp(m.object->name(), name, 64) == 0)
            return m.object;
    return nullptr;
}

unsigned AuthEngine::register_method(VantaAuthentication* method, bool built_in) {
    if (method == nullptr)
        return rc::NullParameter;
    std::unique_lock guard(methods_lock_);
    for (auto& m : methods_) {
        if (strncasecmp(m.object->name(), method->name(), 64) != 0)
            continue;
        if (m.built_in)
            delete m.object;
        m = {method, built_in};
        return rc::Success;
    }
    const auto at = std::find_if(methods_.begin(), methods_.end(), [&](const Method& m) {
        return strcasecmp(method->name(), m.object->name()) < 0;
    });
    methods_.insert(at, {method, built_in});
    return rc::Success;
}

unsigned AuthEngine::dispatch(VantaUser* user, std::uint32_t gateway, VantaSaveAuth* saved,
                              std::span<const std::uint8_t> body, std::vector<std::uint8_t>& reply) {
    wire::ByteReader in(body);
    if (body.size() < user_auth::kData)
        return rc::Failed;
    const std::uint16_t kind = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
    const std::uint32_t flags = body[user_auth::kFlags];
    char method_name[user_auth::kMethodSize + 1] = {};
    std::memcpy(method_name, body.data() + user_auth::kMethod, user_auth::kMethodSize);
    const std::size_t length = std::min<std::size_t>(
        body[user_auth::kLength] | (body[user_auth::kLength + 1] << 8), body.size() - user_auth::kData);
    const std::string address = dotted(gateway);

    std::unique_lock guard(session_lock_);
    Slot* slot = nullptr;
    for (auto& s : slots_)
        if (s.used && s.gateway == gateway)
            slot = &s;
    if (slot == nullptr) {
        if (kind != user_auth::Question)
            return rc::Failed;
        for (auto& s : slots_)
            if (!s.used) {
                slot = &s;
                break;
            }
        if (slot == nullptr)
            return rc::Failed;
        *slot = Slot{};
        slot->used = true;
        slot->gateway = gateway;
        trace(kAuthSessionLevel, rc::AuthBegin, {address});
    }
    if (slot->busy) {
        if (kind == user_auth::Question)
            return rc::NoMoreData;
        std::uint32_t notified = gateway;
        if (user != nullptr)
            user->VantaNotify(rc::XauthFailed, &notified);
        trace(kAuthSessionLevel, rc::AuthTerminate, {address});
        slot->cancelled = true;
        return rc::Failed;
    }
    const auto make_reply = [&](std::uint16_t reply_kind, std::uint8_t reply_flags, const VantaData& data) {
        const std::size_t n =
            std::min<std::size_t>(data.data() != nullptr ? data.length() : 0, user_auth::kReplyData);
        reply.assign(user_auth::kData + n, 0);
        reply[0] = static_cast<std::uint8_t>(reply_kind);
        reply[user_auth::kFlags] = reply_flags;
        reply[user_auth::kLength] = static_cast<std::uint8_t>(n & 0xFF);
        reply[user_auth::kLength + 1] = static_cast<std::uint8_t>(n >> 8);
        if (n != 0)
            std::memcpy(reply.data() + user_auth::kData, data.data(), n);
    };
    if (kind == user_auth::Success || kind == user_auth::Failure) {
        *slot = Slot{};
        trace(kAuthSessionLevel, rc::AuthFinished, {address});
        if (kind == user_auth::Success)
            return rc::Success;
        library().last_result = rc::AuthFailedText;
        make_reply(user_auth::Failure, 0, VantaData());
        return rc::Failed;
    }
    if (slot->session && strncasecmp(slot->session->name(), method_name, user_auth::kMethodSize) != 0)
        slot->session.reset();
    if (!slot->session) {
        VantaAuthentication* method = find(method_name);
        if (method == nullptr) {
            trace(level::Error, rc::AuthBadMethod, {std::string(method_name)});
            make_reply(user_auth::Failure, 0, VantaData());
            return rc::Continue;
        }
        slot->session.reset(method->VantaCreate(user, method_name));
        if (!slot->session)
            return rc::NoMemory;
    }
    slot->busy = true;
    VantaAuthentication* session = slot->session.get();
    guard.unlock();
    VantaData prompt;
    prompt.SetData(body.data() + user_auth::kData, static_cast<std::uint32_t>(length));
    prompt.Resize(static_cast<std::uint32_t>(length + 1));  // NUL-terminated for the methods
    VantaData input, answer, output;
    std::uint8_t reply_flags = 0;
    const unsigned result =
        session->VantaAuthenticate(user, saved, flags, prompt, input, reply_flags, answer, output);
    guard.lock();
    if (slot->cancelled) {
        *slot = Slot{};
        trace(kAuthSessionLevel, rc::AuthFinished, {address});
        return rc::NoMoreData;
    }
    slot->busy = false;
    if (result != rc::Success) {
        slot->session.reset();
        return result;
    }
    make_reply(user_auth::Question, reply_flags, answer);
    return rc::Continue;
}

}  // namespace korvell::vantaapi
