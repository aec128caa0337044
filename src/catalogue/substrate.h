// One entry of the substrate catalogue.
#ifndef FEEDING_LOGGER_CATALOGUE_SUBSTRATE_H_
#define FEEDING_LOGGER_CATALOGUE_SUBSTRATE_H_

#include <string>

namespace fl::catalogue {

// A material id of the PLC and its titles. All four texts are kept exactly as
// read from the list file or the cloud API: no trimming, no case change.
struct Substrate {
  std::string id;     // material id as decimal text
  std::string title;  // neutral title
  std::string title_german;
  std::string title_english;

  bool operator==(const Substrate&) const = default;
};

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_SUBSTRATE_H_
