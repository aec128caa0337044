// A readable stack trace of the calling task, for log lines that show where a
// call came from.
#ifndef FEEDING_LOGGER_LOG_STACK_TRACE_H_
#define FEEDING_LOGGER_LOG_STACK_TRACE_H_

#include <string>

namespace fl::log {

// A header naming the calling task ("task <id> (<thread name>):"), then one
// line per frame with its demangled function name where the binary exports it
// (linked with -rdynamic), innermost first; the caller is frame #0.
std::string CallingTaskStack();

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_STACK_TRACE_H_
