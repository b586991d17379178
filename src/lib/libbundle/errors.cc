#include "lib/libbundle/errors.h"

#include <atomic>
#include <cerrno>

#include "lib/libuser/dictionary.h"
#include "messages/catalogue.h"

namespace korvell::bundle {

namespace {

std::atomic<int> last_errno{0};

struct ErrnoRow {
    int number;
    Error code;
};
constexpr ErrnoRow kErrnoCodes[] = {
    {EPERM, PermissionDenied}, {ENOENT, NoSuchFile},      {EBADF, BadFile},      {ENOMEM, NoMemory},
    {EACCES, AccessDenied},    {EEXIST, EntryExists},     {EXDEV, CrossDevice},  {ENOTDIR, NotADirectory},
    {EISDIR, IsADirectory},    {EINVAL, InvalidArgument}, {ENOTEMPTY, NotEmpty},
};

struct TextRow {
    Error code;
    msg::Id text;
};
constexpr TextRow kTexts[] = {
    {Success, msg::res::BundleSuccess},
    {UnknownError, msg::res::BundleUnknownError},
    {NoCommand, msg::res::BundleNoCommand},
    {BadCommand, msg::res::BundleBadCommand},
    {NotImplemented, msg::res::BundleNotImplemented},
    {CantOpenFile, msg::res::BundleCantOpenFile},
    {ReadError, msg::res::BundleReadError},
    {WriteError, msg::res::BundleWriteError},
    {UsageError, msg::res::BundleUsageError},
    {NoGatewayName, msg::res::BundleNoGatewayName},
    {SystemError, msg::res::BundleSystemError},
    {Win32SystemError, msg::res::BundleWin32SystemError},
    {BadOption, msg::res::BundleBadOption},
    {NoSuchFile, msg::res::BundleNoSuchFile},
    {EntryExists, msg::res::BundleEntryExists},
    {PermissionDenied, msg::res::BundlePermissionDenied},
    {BadFile, msg::res::BundleBadFile},
    {NoMemory, msg::res::BundleNoMemory},
    {AccessDenied, msg::res::BundleAccessDenied},
    {InvalidArgument, msg::res::BundleInvalidArgument},
    {NotADirectory, msg::res::BundleNotADirectory},
    {IsADirectory, msg::res::BundleIsADirectory},
    {NotEmpty, msg::res::BundleNotEmpty},
    {CrossDevice, msg::res::BundleCrossDevice},
    {NoAdminPassword, msg::res::BundleNoAdminPassword},
    {NoSkeyMatch, msg::res::BundleNoSkeyMatch},
    {NoGwPasswdMatch, msg::res::BundleNoGwPasswdMatch},
    {NoGroup, msg::res::BundleNoGroup},
    {InvalidUser, msg::res::BundleInvalidUser},
    {NoGatewayAccess, msg::res::BundleNoGatewayAccess},
    {IkeNotEnabled, msg::res::BundleIkeNotEnabled},
    {NoNetentMatch, msg::res::BundleNoNetentMatch},
    {NoSuchDir, msg::res::BundleNoSuchDir},
    {InternalError, msg::res::BundleInternalError},
};

}  // namespace

int map_system_error() {
    const int number = errno;
    last_errno.store(number);
    for (const auto& row : kErrnoCodes)
        if (row.number == number)
            return row.code;
    return SystemError;
}

int last_system_error() {
    return last_errno.load();
}

std::uint32_t error_resource(int code) {
    for (const auto& row : kTexts)
        if (row.code == code)
            return row.text;
    return msg::res::BundleUnknownError;
}

const char* error_text(int code) {
    return user::qovl_resource_text(error_resource(code));
}

}  // namespace korvell::bundle
