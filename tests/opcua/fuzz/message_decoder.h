// Runs bytes from the wire through every decoder a server's answer can reach:
// the UACP header and HEL/ACK/ERR bodies, the secure conversation headers,
// chunk reassembly, and the message body as each response type this client
// knows. Shared by the libFuzzer target and the corpus replay test.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_FUZZ_MESSAGE_DECODER_H_
#define FEEDING_LOGGER_TESTS_OPCUA_FUZZ_MESSAGE_DECODER_H_

#include <string_view>

#include "common/error.h"

namespace fl::opcua::fuzz {

// The outcome of the natural path (frame, headers, body by its own type id);
// the other decoders run for coverage and their outcome is dropped.
Status DecodeWireMessage(std::string_view data);

}  // namespace fl::opcua::fuzz

#endif  // FEEDING_LOGGER_TESTS_OPCUA_FUZZ_MESSAGE_DECODER_H_
