/*
 * Turns the record of a finished settings load into two report lines, one for the settings and one
 * for the node map. It opens no file itself; each line starts with where the values came from, so
 * that a failure shows its source too.
 */
#include "check/check_settings.h"

#include "common/strings.h"

namespace fl::check {
namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  // The separator goes in only once `out` has text: "A" and "B" give "A, B".
  for (const std::string& w : words) out += out.empty() ? w : ", " + w;
  return out;
}

}  // namespace

void CheckSettings(const config::SettingsReport& loaded, CheckReport* report) {
  std::string source = loaded.settings_file.empty() ? std::string("not found: defaults")
                                                    : StrCat("read ", loaded.settings_file);
  source += loaded.environment_variables.empty()
                ? "; no environment overrides"
                : StrCat("; from the environment: ", Joined(loaded.environment_variables));
  // The decode error is tested first, so when both errors are set, only the one that keeps the
  // service from starting is reported.
  if (loaded.decode_error.has_value()) {
    report->Fail("settings", StrCat(source, "; ", loaded.decode_error->message(),
                                    "; the service would not start: mend the value"));
  } else if (loaded.settings_file_error.has_value()) {
    report->Fail("settings",
                 StrCat(source, "; ", loaded.settings_file_error->message(),
                        "; the service would run on defaults and environment: mend the file"));
  } else {
    report->Pass("settings", source);
  }

  std::string map_source = loaded.node_map_file.empty() ? std::string("not found: defaults")
                                                        : StrCat("read ", loaded.node_map_file);
  // Judged apart from the settings, so this line appears even when the one above failed.
  if (loaded.node_map_error.has_value()) {
    report->Fail("node map", StrCat(map_source, "; ", loaded.node_map_error->message(),
                                    "; the service would not start with a PLC: fix or remove "
                                    "the file"));
  } else {
    report->Pass("node map", map_source);
  }
}

}  // namespace fl::check
