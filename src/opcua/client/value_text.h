// The default text form of a value in log lines ("%v"): numbers in decimal
// (floating point in the shortest form that reads back), texts as they are,
// true/false, node ids and status codes in their standard text, time stamps
// in RFC 3339 UTC, arrays as their elements in square brackets separated by
// single spaces, and "<nil>" for no value.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_VALUE_TEXT_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_VALUE_TEXT_H_

#include <string>

#include "opcua/encoding/types.h"

namespace fl::opcua {

std::string ValueText(const Variant& value);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_VALUE_TEXT_H_
