// `feeding-logger check [--json] [--trust]`: the commissioning report. One run, then
// the process ends with its status: 0 when every check holds, 1 when any
// fails, 2 for a usage error.
//
// The run takes the settings and the node map exactly as the service would
// and changes nothing: it creates no settings file, node map, point buffer or
// log file, writes nothing to the PLC, posts no point and leaves no session
// open. The PLC checks and the cloud checks run at once, each step with its
// own bound (the lookup of the PLC's host name included), so the run ends
// within about 30 s even when the PLC or the cloud hangs. In test mode the PLC checks are skipped;
// when the settings do not decode, the report ends after the settings lines (the service would not
// start). No secret (token,
// password, the DSN's keys) appears in the output.
#ifndef FEEDING_LOGGER_CHECK_CHECK_H_
#define FEEDING_LOGGER_CHECK_CHECK_H_

#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/system_paths.h"

namespace fl::check {

struct CheckOptions {
  bool json = false;  // --json: one JSON object instead of the lines
  // --trust: instead of the checks, accept the PLC's present certificate
  // (check_trust.h); the one run of check that changes something.
  bool trust = false;
  SystemPaths paths;
};

// The options after the word "check". Errors: "unknown argument '<arg>'".
Result<CheckOptions> ParseCheckArguments(const std::vector<std::string>& args);

// "Usage: feeding-logger check [--json] [--trust]\n".
std::string CheckUsage();

// Runs every check, writes the report to `out` and returns the exit status.
int RunCheck(const CheckOptions& options, std::ostream& out);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_H_
