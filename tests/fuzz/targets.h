// The fuzz entries for the inputs that come from outside the process besides
// the OPC UA messages: the settings file, the node map file, the substrate list
// file, the cloud's substrate-list and upload answers, and the buffered points
// read back from the point buffer. Each takes any bytes, must neither crash nor
// hang nor blow up memory, and aborts when a property of a decoded input fails
// (a substrate list or a point does not survive being written and read back).
// Each returns whether the input was accepted, so that the corpus replay can
// insist that well-formed seeds are.
#ifndef FEEDING_LOGGER_TESTS_FUZZ_TARGETS_H_
#define FEEDING_LOGGER_TESTS_FUZZ_TARGETS_H_

#include <string_view>

namespace fl::fuzz {

bool FuzzSettings(std::string_view data);         // decoded into the settings record
bool FuzzNodeMap(std::string_view data);          // decoded over the default node map
bool FuzzSubstrateCsv(std::string_view data);     // read as a substrate list file
bool FuzzSubstrateAnswer(std::string_view data);  // holds at least one substrate
bool FuzzUploadAnswer(std::string_view data);     // not a refusal of the points
bool FuzzBufferedPoint(std::string_view data);    // decoded as a point

// Each target's libFuzzer binary is <name>_fuzzer and its seeds are in
// tests/fuzz/corpus/<name>.
struct FuzzTarget {
  const char* name;
  bool (*entry)(std::string_view);
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"settings", FuzzSettings},          {"node_map", FuzzNodeMap},
    {"substrate_csv", FuzzSubstrateCsv}, {"substrate_answer", FuzzSubstrateAnswer},
    {"upload_answer", FuzzUploadAnswer}, {"buffered_point", FuzzBufferedPoint},
};

}  // namespace fl::fuzz

#endif  // FEEDING_LOGGER_TESTS_FUZZ_TARGETS_H_
