// A stack trace of the calling thread, for log lines that show where a call
// came from.
#ifndef FEEDING_LOGGER_LOG_STACK_TRACE_H_
#define FEEDING_LOGGER_LOG_STACK_TRACE_H_

#include <string>

namespace fl::log {

// A header naming the calling thread ("task <id> (<thread name>):", the
// line's text since its first version), then one
// line per frame, innermost first, the caller being frame #0:
// "  #<n> <module>+0x<offset>", the module's file name and the return
// address's offset in it (what `addr2line -f -C -e <module>` resolves), then
// " <function>" when the module exports the function's name (the shared
// libraries do; the program itself exports none). "  #<n> 0x<address>" for
// an address outside every module.
std::string CallingThreadStack();

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_STACK_TRACE_H_
