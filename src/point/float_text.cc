/*
 * Formats doubles through std::to_chars, after sending NaN and infinities to NonFiniteText.
 */
#include "point/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace fl::point {

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

std::string ShortestText(double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // The shortest scientific form is made first because its exponent decides the layout: 57 gives
  // 5.7e+01, exponent 1, so it is rewritten as 57, while 1000000 gives 1e+06 and stays.
  std::string_view scientific(buf, static_cast<size_t>(end - buf));
  const int exponent = std::atoi(std::string(scientific.substr(scientific.find('e') + 1)).c_str());
  if (value == 0 || (exponent >= -4 && exponent < 6)) {
    end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    return std::string(buf, end);
  }
  return std::string(scientific);
}

std::string FixedSixText(double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  // Sign, point and six decimals bring the longest text to 317 characters.
  char buf[400];  // the largest double has 309 integer digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return std::string(buf, end);
}

}  // namespace fl::point
