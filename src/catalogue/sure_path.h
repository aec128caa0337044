// Picks a usable directory from a list of candidates.
#ifndef FEEDING_LOGGER_CATALOGUE_SURE_PATH_H_
#define FEEDING_LOGGER_CATALOGUE_SURE_PATH_H_

#include <string>
#include <vector>

namespace fl::catalogue {

// Each candidate is a path followed by comma-separated flags, for example
// "/var/lib/tarvo-gateway,required,linux". The flags "linux", "darwin" and
// "windows" restrict the candidate to that operating system (the last one
// given counts); "required" creates a missing path with its parents (mode 0755);
// other flags are ignored. Returns the absolute path of the first candidate
// that exists with its owner write bit set, or that is required and could be
// created; empty text when none qualifies.
std::string SurePath(const std::vector<std::string>& candidates);

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_SURE_PATH_H_
