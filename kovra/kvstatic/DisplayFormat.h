#pragma once
// Text forms of numbers and dates for display.
//
// FormatDouble formats a double by one of 74 numbered patterns: plain (0), fixed point (1-9),
// exponent (10-18), zero-padded (19-25), hours/minutes/seconds of a day count (26-34), elapsed
// times (35-43), clock times and dates in three orders (44-55, 64-73) and hexadecimal (56-63).
// Date values count days in the 1900 date system: day 1 is 1 January 1900, and 1900 counts as a
// leap year, so day 60 is 29 February 1900.
#include <cstdint>

#include "qx/kel/StringBase.h"

// Answers the number of characters snprintf reports. When the text cannot be formatted (an
// elapsed time too large, a failing snprintf) the buffer holds min(size, 16) - 1 asterisks and
// the answer is minus their count (0 for a one-byte buffer). A null buffer or size 0 answers 0.
int32_t FormatDouble(uint32_t format, char* buffer, uint32_t size, double value);

// The calendar fields of a date value, in order: year, day of the year (1-based), month (1-12),
// day of the month, day of the week (1-7), hour, minute, second, millisecond, days in that month,
// days in that year.
enum DateField { kYear, kDayOfYear, kMonth, kDay, kDayOfWeek, kHour, kMinute, kSecond,
                 kMillisecond, kDaysInMonth, kDaysInYear, kDateFields };
void GetDate0(double const* date, unsigned short* record);

// Fills the buffer with min(size, 16) - 1 asterisks and a terminator; answers minus the count.
int32_t SetOverflow(char* buffer, unsigned int size);

// "0x" and upper-case hexadecimal digits, zero-padded to 8 or 16 digits.
qx::kel::StringBase<char>& ToHexText32(qx::kel::StringBase<char>& out, uint32_t value);
qx::kel::StringBase<char>& ToHexText64(qx::kel::StringBase<char>& out, uint64_t value);
qx::kel::StringBase<char16_t>& ToHexTextW32(qx::kel::StringBase<char16_t>& out, uint32_t value);
qx::kel::StringBase<char16_t>& ToHexTextW64(qx::kel::StringBase<char16_t>& out, uint64_t value);
