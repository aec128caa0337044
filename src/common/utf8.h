// UTF-8 validation as the point JSON writer and the JSON readers need it:
// every byte that does not start a well-formed sequence stands for one U+FFFD.
#ifndef FEEDING_LOGGER_COMMON_UTF8_H_
#define FEEDING_LOGGER_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace fl {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// s[pos], or 0 when none starts there (stray continuation byte, overlong
// form, surrogate, code point above U+10FFFF, truncated sequence).
size_t Utf8SequenceLength(std::string_view s, size_t pos);

// `s` with each byte that does not start a well-formed sequence replaced by
// U+FFFD (EF BF BD); a valid `s` comes back unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_UTF8_H_
