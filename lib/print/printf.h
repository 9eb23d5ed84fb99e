// The firmware's own text formatter.
//
// One engine, `_vsnprintf`, walks a format string and hands every character
// of the result, one at a time, to an output function. Two entry points sit
// on top of it: `vprintf_` writes to the calling thread's standard output and
// `vsnprintf_` writes into a bounded buffer.
//
// Conversions: d i u x X o b c s p f F e E g G %, with the flags - + space # 0,
// a width and a precision (digits or "*"), and the length modifiers hh h l ll
// j z t. Any other character after "%" is printed as is ("%k" prints "k");
// a format that ends inside a conversion specification prints nothing for it.
// Formatting differs from the C library's on purpose in a few places: "#"
// drops its prefix for the value 0 and, without a precision, takes the
// prefix's room from digits that already fill the width; "p" prints the
// value in upper-case hexadecimal padded with zeros to 8 digits and without a
// prefix; "g" prints an integral value as an integer and never strips
// trailing zeros; "f" switches to the exponential form above 1e9; a number
// never takes more than 32 characters before the width fill, and whatever
// does not fit there (its most significant digits, then prefix and sign) is
// dropped.
//
// None of these functions allocate or keep state between calls; they may run
// in any thread, and in an interrupt as long as the output function may. A
// "%s" argument that is a null pointer prints "(null)" instead of faulting.
//
// Types follow the host on which the code runs: "l", "z" and "t" read a
// `long`, `size_t` or `ptrdiff_t` argument at its own width (32 bits on the
// chip, 64 on a 64-bit host) and print the value read in full; "p" prints
// more than 8 digits only for a pointer that does not fit in 32 bits, which
// the chip never has. Output for every value the chip can produce is
// therefore the same on both.
#pragma once

#include <cstdarg>
#include <cstddef>

// The leading-underscore names below are the ones the rest of the firmware
// calls and defines, kept as they are although the global namespace reserves
// them.
// NOLINTBEGIN(bugprone-reserved-identifier)

// Receives one character of the output. `buffer` is the pointer given to
// `_vsnprintf`, passed through untouched; `index` is the character's position
// in the complete output and `maxlen` the limit given to `_vsnprintf`. The
// final call carries the terminating NUL (see `_vsnprintf`).
using PrintOutputFunction = void (*)(char character, void* buffer, std::size_t index, std::size_t maxlen);

// Stores `character` at `buffer[index]` when `index` is below `maxlen`.
void _out_buffer(char character, void* buffer, std::size_t index, std::size_t maxlen);

// Discards `character`: formatting with it only measures the output.
void _out_null(char character, void* buffer, std::size_t index, std::size_t maxlen);

// Sends `character` to the calling thread's standard output through
// `_putchar`, except NUL, which is never sent. `buffer`, `index` and `maxlen`
// are not looked at.
void _out_char(char character, void* buffer, std::size_t index, std::size_t maxlen);

// The engine. Calls `out` for every character of the output, with indices
// counting from 0, then once more with a NUL at the final index, or at
// `maxlen - 1` if the output was longer; when `maxlen` is 0 that last call is
// not made. `_out_buffer` with a null `buffer` is taken as `_out_null`; other
// output functions receive `buffer` as given, so it may be any context or
// null. Returns the length of the complete output, whether or not it fitted,
// without the NUL.
[[gnu::format(printf, 4, 0)]] int _vsnprintf(PrintOutputFunction out, char* buffer, std::size_t maxlen,
                                             const char* format, va_list va);

// Formats to the calling thread's standard output, without a length limit.
// Returns the number of characters formatted, NULs from "%c" included (those
// are not sent).
[[gnu::format(printf, 1, 0)]] int vprintf_(const char* format, va_list va);

// Formats into `buffer`, storing at most `count` bytes of which the last one
// stored is a NUL; nothing is stored when `count` is 0, and `buffer` may then
// be null to measure. Returns the length the complete output has (without
// its NUL), so a result of `count` or more means the text was cut.
[[gnu::format(printf, 3, 0)]] int vsnprintf_(char* buffer, std::size_t count, const char* format, va_list va);

// `vsnprintf_` and `vprintf_` with the arguments given directly.
[[gnu::format(printf, 3, 4)]] int snprintf_(char* buffer, std::size_t count, const char* format, ...);
[[gnu::format(printf, 1, 2)]] int printf_(const char* format, ...);

// Writes one byte to the calling thread's standard output. Not defined here:
// the kernel layer provides it (a one-byte standard-output write of the
// calling thread), and unit tests provide their own. It has C++ linkage on
// purpose: a definition whose signature differs fails to link instead of
// being called with the wrong argument.
void _putchar(char character);

// NOLINTEND(bugprone-reserved-identifier)
