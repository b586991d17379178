// System error codes as the library keeps them: Windows error codes mapped to errno values,
// and the texts of socket error numbers.
#pragma once

#include <cstdint>
#include <string>

namespace korvell::user {

// Marks an errno value stored as a system error code, so that mapping it back gives it again.
inline constexpr std::uint32_t kErrnoCodeBit = 0x20000000;
// The range of socket error numbers, kept in errno as they are.
inline constexpr int kSocketErrorFirst = 10000;
inline constexpr int kSocketErrorLast = 12000;

// Sets errno from a system error code; 0 changes nothing.
void map_nt_error(std::uint32_t code);
// The errno value that map_nt_error gives for a code (0 for 0).
int errno_of_nt_error(std::uint32_t code);

// The text of a socket error number from the resource strings.
const char* wsastrerror(int number);
// The C library's text for an errno value; unlike strerror, safe on any thread.
std::string error_text(int number);
// The C library's text for the number, unless it has none: then wsastrerror's.
std::string strerror_wsa(int number);

}  // namespace korvell::user
