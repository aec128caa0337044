// The commissioning report: one line per check (ok or FAIL, what was
// checked, and for a failure what is wrong and what to do), then a summary;
// or the same as one JSON object:
//
//   {"ok": bool, "checks": [{"name": str, "ok": bool, "detail": str}, ...]}
//
// Checks run on several threads at once; each thread fills a report of its own
// and the owner appends them in a fixed order.
#ifndef FEEDING_LOGGER_CHECK_CHECK_REPORT_H_
#define FEEDING_LOGGER_CHECK_CHECK_REPORT_H_

#include <string>
#include <vector>

namespace fl::check {

struct CheckResult {
  std::string name;  // what was checked, e.g. "node Amount"
  bool ok = false;
  std::string detail;  // what was found; for a failure also what to do
};

class CheckReport {
 public:
  void Pass(std::string name, std::string detail);
  void Fail(std::string name, std::string detail);
  void Append(const CheckReport& other);

  // True when every check holds.
  bool ok() const;
  const std::vector<CheckResult>& results() const { return results_; }

  // "ok    <name>: <detail>" / "FAIL  <name>: <detail>" lines, then
  // "<n> checks: <k> ok, <m> failed".
  std::string Text() const;
  std::string Json() const;

 private:
  std::vector<CheckResult> results_;
};

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_REPORT_H_
