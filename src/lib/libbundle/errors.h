// The result codes of the bundle routines, their texts, and the mapping of system error numbers.
#pragma once

#include <cstdint>

namespace korvell::bundle {

enum Error : int {
    Success = 0,
    UnknownError = 1,
    NoCommand = 2,
    BadCommand = 3,
    NotImplemented = 4,
    CantOpenFile = 5,
    ReadError = 6,
    WriteError = 7,
    UsageError = 9,
    NoGatewayName = 10,
    SystemError = 11,
    Win32SystemError = 12,
    BadOption = 13,
    NoSuchFile = 14,
    EntryExists = 15,
    PermissionDenied = 16,
    BadFile = 17,
    NoMemory = 18,
    AccessDenied = 19,
    InvalidArgument = 20,
    NotADirectory = 21,
    IsADirectory = 22,
    NotEmpty = 23,
    CrossDevice = 24,
    NoAdminPassword = 25,
    NoSkeyMatch = 26,
    NoGwPasswdMatch = 27,
    NoGroup = 28,
    InvalidUser = 29,
    NoGatewayAccess = 30,
    IkeNotEnabled = 31,
    NoNetentMatch = 32,
    NoSuchDir = 33,
    InternalError = 35,
};

// Keeps errno as the last mapped system error and maps it to a code; unknown numbers are
// SystemError.
int map_system_error();
int last_system_error();

// The resource string that names a code; codes without a row are named as UnknownError.
std::uint32_t error_resource(int code);
// That resource string's text.
const char* error_text(int code);

}  // namespace korvell::bundle
