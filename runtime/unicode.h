// Routines for CciChar strings (the broker's 16-bit, zero-terminated strings, compared as
// unsigned units), their UTF-8 narrow copies, the character maps and UCsprintf. The code-page
// converters themselves are the broker's (cciMbsToUcs / cciUcsToMbs in broker/cni.h).
#ifndef RUNTIME_UNICODE_H
#define RUNTIME_UNICODE_H

#include <array>
#include <cstdarg>
#include <cstddef>
#include <string>

#include "broker/cni.h"

// 256 entries plus a trailing zero, indexed by the unsigned byte: control and non-ASCII bytes
// map to '.', the comma to an apostrophe; the Upper/Lower maps also change the case of letters.
extern const std::array<unsigned char, 257> char_map;
extern const std::array<unsigned char, 257> char_mapUpper;
extern const std::array<unsigned char, 257> char_mapLower;

// Units before the terminator; null gives 0.
int UClen(const CciChar *s);
// Copies src with its terminator; returns the position of the copied terminator, or null when
// either pointer is null.
CciChar *UCcpy(CciChar *dst, const CciChar *src);
// Copies at most n units; after n units a terminator is added (dst holds n + 1 units).
CciChar *UCncpy(CciChar *dst, const CciChar *src, int n);
// Appends src; returns the final terminator, dst when src is null, null when dst is null.
CciChar *UCcat(CciChar *dst, const CciChar *src);
// -1, 0 or 1; -1 when either is null (UCncmp also when n <= 0).
int UCcmp(const CciChar *a, const CciChar *b);
int UCncmp(const CciChar *a, const CciChar *b, int n);
// First unit equal to c, or null.
CciChar *UCchr(const CciChar *s, CciChar c);
// First occurrence of sub in s, or null; an empty sub never matches.
CciChar *UCstr(const CciChar *s, const CciChar *sub);
// Heap copy (free() it); null for null s or when memory runs out.
CciChar *UCdup(const CciChar *s);
// New wide string converted from UTF-8 (free() it); null for null or malformed input.
CciChar *CciString(const char *s);
// Converts s into buffer (bufferSize units, terminator included; a cut never splits a surrogate
// pair) and stores the length in units when lengthP is not null. Returns buffer, or null when s
// is null or malformed or bufferSize < 1.
CciChar *strToUC(const char *s, int bufferSize, CciChar *buffer, int *lengthP);
// Decimal text of value; buffer holds at least INT_TO_UC_SIZE units.
constexpr int INT_TO_UC_SIZE = 12;
void intToUC(int value, CciChar *buffer);
// Converts s to UTF-8 into buffer (bufferSize bytes, terminator included) and stores the length in
// bytes when lengthP is not null. Returns buffer, or null (length untouched) when the conversion
// reported an error, including an output that did not fit (buffer then holds the whole characters
// that fitted). A buffer of UC_TO_STR_SIZE(UClen(s)) bytes always suffices.
char *UCToStr(const CciChar *s, char *buffer, int bufferSize, int *lengthP);
constexpr std::size_t UC_TO_STR_SIZE(std::size_t units) { return 3 * units + 1; }
// The UTF-8 copy of s as a std::string; empty for null or malformed input.
std::string UCToString(const CciChar *s);
// Leading blanks, a sign and leading digits, as atoi (clamped to the int range); 0 otherwise.
int UCToInt(const CciChar *s);
// 1 when every unit is a decimal digit (an empty string counts), else 0 (also for null).
int UCisNumeric(const CciChar *s);
// Rewrite each byte in place through char_mapUpper / char_mapLower; return s.
char *upperCase(char *s);
char *lowerCase(char *s);

// Formats into out (outSize bytes, always terminated when outSize > 0). Directives: %S (a CciChar
// string, converted to UTF-8), %s, %d, %x and %c (an int whose low byte is used), each with
// optional flags, width and precision ("%-10S", "%.8x"); a length modifier is ignored, the
// argument is read as int. Returns 0, or 1 when the output was cut to fit.
int UCsprintf(char *out, std::size_t outSize, const char *format, ...);
int UCvsprintf(char *out, std::size_t outSize, const char *format, va_list args);
// The same rules, into a std::string.
std::string UCsprintfString(const char *format, ...);
// Appends to out by the same rules, at most `limit` bytes in all; true when the text was cut.
bool UCappendFormatted(std::string &out, std::size_t limit, const char *format, va_list args);

#endif  // RUNTIME_UNICODE_H
