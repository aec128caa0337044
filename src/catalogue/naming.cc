#include "catalogue/naming.h"

#include "catalogue/substrate_file.h"
#include "common/strings.h"
#include "config/global_config.h"

namespace fl::catalogue {

std::string MatchSubstrateList(int16_t material_id, const fl::SystemPaths& paths) {
  auto list = ReadCSV(getFilePath(paths));
  if (!list.ok()) return "unknown";
  const std::string key = std::to_string(material_id);
  for (const Substrate& s : *list) {
    if (Trim(s.Id, " ") == key) return getLocaleTitle(s);
  }
  return "unknown";
}

std::string getLocaleTitle(const Substrate& substrate) {
  const bool german = fl::config::GlobalConfigInstance.Locale == "de";
  const std::string* order[3];
  if (german) {
    order[0] = &substrate.TitleGerman;
    order[1] = &substrate.Title;
    order[2] = &substrate.TitleEnglish;
  } else {
    order[0] = &substrate.TitleEnglish;
    order[1] = &substrate.Title;
    order[2] = &substrate.TitleGerman;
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
