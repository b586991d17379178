// Plain functions on NUL-ended 8-bit strings, file descriptors read a byte at a time, IPv4
// address texts and the texts of algorithm selections. Nothing here keeps state except the
// cached install directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvell::util {

// Copies at most size - 1 characters and always ends `destination` with NUL (size >= 1).
void RmStrCopy(char* destination, const char* source, std::size_t size);
// A new buffer (release with delete[]) of n + 1 bytes: the first characters of `source`, at
// most n, and NUL; null for a null source or when memory is exhausted.
char* RmStrNDup(const char* source, std::size_t n);
// Characters before the first NUL, at most `max`; 0 for a null string.
std::size_t RmStrLen(const char* string, std::size_t max);
// The first token of `string` after skipping characters of `delimiters`; the delimiter that
// ended it is overwritten with NUL and stored in `delimiter_out` (0 at the string's end).
char* RmStrToken(char* string, const char* delimiters, char* delimiter_out);
// The token after `previous`; only valid when the previous call reported a delimiter.
char* RmStrTokenNext(char* previous, const char* delimiters, char* delimiter_out);
// Removes every double quote in place.
void RmStripQuotes(char* string);

// Reads up to and including the next line feed: 0, or the errno of a failed read (EIO when
// the end comes first).
int RmSkipLine(int fd);
// One line into `buffer` (the line feed becomes NUL, a carriage return stays): 0 for a line,
// -1 at the end with nothing read, else the errno of a failed read. A line longer than
// size - 1 is cut and its rest skipped, the skip's result being the answer.
int RmReadLine(int fd, char* buffer, std::size_t size);

inline constexpr std::size_t kInstallDirSize = 256;
// The install directory with a "/" appended into a 256-byte buffer: `VURIROZOD`, else the
// `Path` value of the console's application key in the machine registry. 0, or ENOENT when
// neither gives one (the next call tries again).
int RmGetInstallDir(char* buffer);
// Forgets the cached directory.
void RmResetInstallDir();

inline constexpr std::size_t kAddressTextSize = 16;
// The dotted text of an address in network byte order into a 16-byte buffer; its length
// (0 and nothing written for a null buffer).
std::size_t RmAddrToText(std::uint32_t address, char* buffer);
std::string RmAddrToText(std::uint32_t address);
// Strict dotted decimal: four parts of one to three digits, each at most 255, nothing around.
// `address` gets the parts in order (network byte order), 0 on false.
bool RmTextToAddr(const char* text, std::uint32_t* address);

// Texts of algorithm selections: only the low 8 bits count.
const char* RmHashText(std::uint32_t selection);
const char* RmCipherText(std::uint32_t selection);
const char* RmGroupText(std::uint32_t selection);
const char* RmComprText(std::uint32_t selection);
const char* RmModeText(std::uint8_t mode);

}  // namespace korvell::util
