#pragma once
// Absolute times as wide text through strftime: caller-chosen date and time formats (or the
// locale's), an optional fraction of a second with a chosen decimal separator, UTC or local
// time, either order of date and time.
//
// The locale's formats and decimal point are read from the environment's locale (LANG, LC_*)
// through a locale object of our own: the process's global locale is never changed.
#include <cstdint>

#include "qx/kel/AbsTime.h"
#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {

// dateFormat / timeFormat: wide strftime formats, null for the locale's "%x" / "%X".
// digits: 0..3 fraction digits (more raises InvalidArgument). zone: 0 UTC, else local time.
// order: 0 date then time, else time then date. suffix: appended to the time format after a
// space, or null. separator: 1 ".", 2 ",", else the locale's decimal point.
// AbsTime::min gives the empty text; so does a rendering longer than 511 bytes.
StringBase<char16_t, char, char16_t> AbsTimeToString(AbsTime const& time, char16_t const* dateFormat,
                                                     char16_t const* timeFormat, uint32_t digits,
                                                     int32_t zone, int32_t order,
                                                     char16_t const* suffix, int32_t separator);

// The platform's 32-bit time_t range as absolute times: 1970-01-01 and 2038-01-19 03:14:07 UTC.
AbsTime const& GetMinTime_T();
AbsTime const& GetMaxTime_T();

}  // namespace qx::kel::osdep
