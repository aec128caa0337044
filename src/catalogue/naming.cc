#include "catalogue/naming.h"

#include "catalogue/substrate_file.h"
#include "common/strings.h"

namespace fl::catalogue {

std::string SubstrateName(int16_t material_id, const std::string& locale,
                          const SystemPaths& paths) {
  auto list = ReadCSV(SubstrateListPath(paths));
  if (!list.ok()) return "unknown";
  const std::string key = std::to_string(material_id);
  for (const Substrate& s : *list) {
    if (Trim(s.id, " ") == key) return LocaleTitle(s, locale);
  }
  return "unknown";
}

std::string LocaleTitle(const Substrate& substrate, const std::string& locale) {
  const bool german = locale == "de";
  const std::string* order[3];
  if (german) {
    order[0] = &substrate.title_german;
    order[1] = &substrate.title;
    order[2] = &substrate.title_english;
  } else {
    order[0] = &substrate.title_english;
    order[1] = &substrate.title;
    order[2] = &substrate.title_german;
  }
  std::string title;
  for (const std::string* t : order) {
    if (!t->empty()) {
      title = *t;
      break;
    }
  }
  for (char& c : title) {
    if (c == ' ') c = '_';
  }
  return title;
}

}  // namespace fl::catalogue
