#include "fuzz/targets.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/csv.h"
#include "catalogue/substrate_file.h"
#include "catalogue/sync.h"
#include "config/node_map.h"
#include "config/settings.h"
#include "delivery/upload.h"
#include "point/point_json.h"

namespace fl::fuzz {
namespace {

void Check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

}  // namespace

bool FuzzSettings(std::string_view data) {
  Result<config::SettingsLayer> layer = config::ParseSettingsText(data);
  return layer.ok() && config::DecodeSettings(*layer, {}).ok();
}

bool FuzzNodeMap(std::string_view data) {
  config::OpcuaNodes nodes;
  return config::DecodeNodeMap(data, &nodes).ok();
}

bool FuzzSubstrateCsv(std::string_view data) {
  Result<std::vector<catalogue::Substrate>> list = catalogue::ParseSubstrateList(data);
  if (!list.ok()) return false;
  // What the synchronisation would write reads back as the same list.
  std::string text;
  catalogue::AppendCsvRecord(text, {"id", "title", "titleGerman", "titleEnglish"}, ';');
  for (const catalogue::Substrate& s : *list) {
    catalogue::AppendCsvRecord(text, {s.id, s.title, s.title_german, s.title_english}, ';');
  }
  // The same but for CR LF inside a quoted value, which reads as LF (csv.h).
  for (catalogue::Substrate& s : *list) {
    for (std::string* field : {&s.id, &s.title, &s.title_german, &s.title_english}) {
      for (size_t at = field->find("\r\n"); at != std::string::npos; at = field->find("\r\n", at)) {
        field->erase(at, 1);
      }
    }
  }
  Result<std::vector<catalogue::Substrate>> back = catalogue::ParseSubstrateList(text);
  Check(back.ok() && *back == *list, "a written substrate list reads back the same");
  return true;
}

bool FuzzSubstrateAnswer(std::string_view data) {
  return !catalogue::DecodeSubstrates(std::string(data)).empty();
}

bool FuzzUploadAnswer(std::string_view data) {
  return !delivery::RefusedByCloud(std::string(data));
}

bool FuzzBufferedPoint(std::string_view data) {
  Result<point::DataPoint> point = point::DecodePoint(data);
  if (!point.ok()) return false;
  // A point the buffer holds is written again when it is sent, and its key is
  // made from that text: once written, it reads back and is written the same.
  // (From the second writing on: a value of -0 is written "-0" but reads back
  // as 0.)
  Result<std::string> first = point::EncodePoint(*point);
  if (!first.ok()) return true;  // a value that is not a finite number
  Result<point::DataPoint> read = point::DecodePoint(*first);
  Check(read.ok(), "a written point reads back");
  Result<std::string> text = point::EncodePoint(*read);
  Check(text.ok(), "a point read back is written");
  Result<point::DataPoint> again = point::DecodePoint(*text);
  Check(again.ok(), "a written point reads back");
  Result<std::string> text_again = point::EncodePoint(*again);
  Check(text_again.ok() && *text_again == *text, "a written point is written the same again");
  return true;
}

}  // namespace fl::fuzz
