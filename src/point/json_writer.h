// The JSON writer of live-data points: compact (no white space) and
// byte-exact, because the written text is both the upload body and the stored
// value of a buffered point, and it feeds the point's storage key.
//
// Strings: \" \\ \n \r \t; other bytes below 0x20 as \u00XX (lower-case hex);
// < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and \u2029; each
// byte that does not start well-formed UTF-8 as \ufffd; everything else as it
// is, the solidus included.
// Numbers: the shortest decimal text that reads back as the same double;
// exponent form only below 1e-6 or from 1e21 in magnitude (1e-7, 1e+21);
// whole numbers without a decimal point. NaN and infinities are an error.
// Objects: members in ascending byte order of their keys.
#ifndef FEEDING_LOGGER_POINT_JSON_WRITER_H_
#define FEEDING_LOGGER_POINT_JSON_WRITER_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::point {

void AppendJsonString(std::string& out, std::string_view text);

Status AppendJsonNumber(std::string& out, double value);

// Any JSON value; integers are written as plain digits. On error `out` may
// hold part of the text.
Status AppendJsonValue(std::string& out, const nlohmann::json& value);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_JSON_WRITER_H_
