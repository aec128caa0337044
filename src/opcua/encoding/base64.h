// Standard base64 (RFC 4648 §4, with padding), used for the text form of
// opaque node ids.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_BASE64_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_BASE64_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::opcua {

std::string Base64Encode(std::string_view bytes);
// Accepts the padded form and the unpadded one; any other character is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_BASE64_H_
