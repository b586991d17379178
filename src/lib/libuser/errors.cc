#include "lib/libuser/errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/libuser/dictionary.h"
#include "messages/catalogue.h"

namespace korvell::user {
namespace {

struct CodeToErrno {
    std::uint32_t code;
    int error;
};

// Windows system error codes; the first match wins.
constexpr CodeToErrno kErrorTable[] = {
    {1, EINVAL},   {2, ENOENT},    {3, ENOENT},   {4, EMFILE},   {5, EACCES},   {6, EBADF},
    {7, ENOMEM},   {8, ENOMEM},    {9, ENOMEM},   {10, E2BIG},   {11, ENOEXEC}, {12, EINVAL},
    {13, EINVAL},  {15, ENOENT},   {16, EACCES},  {17, EXDEV},   {18, ENOENT},  {33, EACCES},
    {53, ENOENT},  {65, EACCES},   {67, ENOENT},  {80, EEXIST},  {82, EACCES},  {83, EACCES},
    {87, EINVAL},  {89, EAGAIN},   {108, EACCES}, {109, EPIPE},  {112, ENOSPC}, {114, EBADF},
    {128, ECHILD}, {129, ECHILD},  {130, EBADF},  {131, EINVAL}, {132, EACCES}, {145, ENOTEMPTY},
    {158, EACCES}, {161, ENOENT},  {164, EAGAIN}, {167, EACCES}, {183, EEXIST}, {206, ENOENT},
    {215, EAGAIN}, {1816, ENOMEM},
};
constexpr std::uint32_t kAccessRangeFirst = 19, kAccessRangeLast = 36;
constexpr std::uint32_t kExecRangeFirst = 188, kExecRangeLast = 202;

struct SocketText {
    int number;
    msg::Id text;
};

constexpr SocketText kSocketTexts[] = {
    {6, msg::res::SocketInvalidHandle},
    {8, msg::res::SocketNoMemory},
    {87, msg::res::SocketInvalidParameter},
    {995, msg::res::SocketOperationAborted},
    {996, msg::res::SocketIoIncomplete},
    {997, msg::res::SocketIoPending},
    {10004, msg::res::SocketInterrupted},
    {10013, msg::res::SocketAccessDenied},
    {10014, msg::res::SocketBadAddress},
    {10022, msg::res::SocketInvalidArgument},
    {10024, msg::res::SocketTooManyFiles},
    {10035, msg::res::SocketWouldBlock},
    {10036, msg::res::SocketInProgress},
    {10037, msg::res::SocketInProgress},
    {10038, msg::res::SocketNotSocket},
    {10039, msg::res::SocketNoDestination},
    {10040, msg::res::SocketMessageTooLong},
    {10041, msg::res::SocketWrongProtocol},
    {10042, msg::res::SocketBadOption},
    {10043, msg::res::SocketNoProtocol},
    {10044, msg::res::SocketTypeNotSupported},
    {10045, msg::res::SocketOpNotSupported},
    {10046, msg::res::SocketFamilyNotSupported},
    {10047, msg::res::SocketAddressFamily},
    {10048, msg::res::SocketAddressInUse},
    {10049, msg::res::SocketAddressUnavailable},
    {10050, msg::res::SocketNetworkDown},
    {10051, msg::res::SocketNetworkUnreachable},
    {10052, msg::res::SocketNetworkReset},
    {10053, msg::res::SocketConnectionAborted},
    {10054, msg::res::SocketConnectionReset},
    {10055, msg::res::SocketNoBuffers},
    {10056, msg::res::SocketIsConnected},
    {10057, msg::res::SocketNotConnected},
    {10058, msg::res::SocketShutDown},
    {10060, msg::res::SocketTimedOut},
    {10061, msg::res::SocketRefused},
    {10064, msg::res::SocketHostDown},
    {10065, msg::res::SocketHostUnreachable},
    {10067, msg::res::SocketTooManyProcesses},
    {10091, msg::res::SocketSystemNotReady},
    {10092, msg::res::SocketVersionNotSupported},
    {10093, msg::res::SocketNotInitialised},
    {10101, msg::res::SocketEventFailed},
    {10104, msg::res::SocketNoMore},
    {10105, msg::res::SocketCancelled},
    {10106, msg::res::SocketInvalidProcedure},
    {10107, msg::res::SocketInvalidProvider},
    {11001, msg::res::SocketHostNotFound},
    {11002, msg::res::SocketTryAgain},
    {11003, msg::res::SocketNoRecovery},
    {11004, msg::res::SocketNoData},
};

constexpr std::string_view kNoText = "Unknown error";
constexpr std::size_t kUnknownTextSize = 128;
constexpr std::size_t kErrorTextSize = 256;

bool begins_without_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

int errno_of_nt_error(std::uint32_t code) {
    if (code == 0)
        return 0;
    if (code & kErrnoCodeBit)
        return static_cast<int>(code & ~kErrnoCodeBit);
    for (const auto& entry : kErrorTable) {
        if (entry.code == code)
            return entry.error;
    }
    if (code >= kAccessRangeFirst && code <= kAccessRangeLast)
        return EACCES;
    if (code >= kExecRangeFirst && code <= kExecRangeLast)
        return ENOEXEC;
    return EINVAL;
}

void map_nt_error(std::uint32_t code) {
    if (code != 0)
        errno = errno_of_nt_error(code);
}

const char* wsastrerror(int number) {
    for (const auto& entry : kSocketTexts) {
        if (entry.number == number)
            return qovl_resource_text(entry.text);
    }
    // One buffer a thread: the text stays valid until the same thread asks again.
    thread_local char unknown[kUnknownTextSize];
    std::string text = qovl_resource_text(msg::res::SocketErrorUnknown);
    if (const auto slot = text.find("%1"); slot != std::string::npos)
        text.replace(slot, 2, std::to_string(number));
    else
        text += " " + std::to_string(number);
    std::snprintf(unknown, sizeof unknown, "%s", text.c_str());
    return unknown;
}

std::string error_text(int number) {
    std::array<char, kErrorTextSize> buffer{};
    // GNU strerror_r: the text, in the buffer or a constant of the library.
    const char* text = ::strerror_r(number, buffer.data(), buffer.size());
    return text != nullptr ? text : std::string();
}

std::string strerror_wsa(int number) {
    std::string text = error_text(number);
    // The C library writes "Unknown error" and the number for one it does not know.
    if (text.empty() || begins_without_case(text, kNoText))
        return wsastrerror(number);
    return text;
}

}  // namespace korvell::user
