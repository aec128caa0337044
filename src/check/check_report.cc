/*
 * Gathers check outcomes in one list and renders it as text lines or as a JSON object, both in the
 * order in which the results were added.
 */
#include "check/check_report.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/strings.h"

namespace fl::check {

void CheckReport::Pass(std::string name, std::string detail) {
  results_.push_back({std::move(name), true, std::move(detail)});
}

void CheckReport::Fail(std::string name, std::string detail) {
  results_.push_back({std::move(name), false, std::move(detail)});
}

// `other` must be a different report, since a vector cannot insert a range of its own elements.
void CheckReport::Append(const CheckReport& other) {
  results_.insert(results_.end(), other.results_.begin(), other.results_.end());
}

// An empty report holds, as no result speaks against it.
bool CheckReport::ok() const {
  for (const CheckResult& r : results_) {
    if (!r.ok) return false;
  }
  return true;
}

std::string CheckReport::Text() const {
  std::string out;
  size_t failed = 0;
  for (const CheckResult& r : results_) {
    if (!r.ok) ++failed;
    out += StrCat(r.ok ? "ok    " : "FAIL  ", r.name, ": ", r.detail, "\n");
  }
  // With 5 results of which 2 failed, this gives "5 checks: 3 ok, 2 failed".
  out +=
      StrCat(results_.size(), " checks: ", results_.size() - failed, " ok, ", failed, " failed\n");
  return out;
}

std::string CheckReport::Json() const {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const CheckResult& r : results_) {
    checks.push_back({{"name", r.name}, {"ok", r.ok}, {"detail", r.detail}});
  }
  // The verdict is worked out from the same list, so it agrees with the entries beside it.
  nlohmann::ordered_json doc = {{"ok", ok()}, {"checks", std::move(checks)}};
  // Texts from the PLC or the cloud may hold bytes that are not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace fl::check
