// Text forms of a double used by the log lines and the storage signature of
// points (the JSON form lives in json_writer.h).
#ifndef FEEDING_LOGGER_POINT_FLOAT_TEXT_H_
#define FEEDING_LOGGER_POINT_FLOAT_TEXT_H_

#include <string>

namespace fl::point {

// "NaN", "+Inf" or "-Inf" for a value that is not finite.
std::string NonFiniteText(double value);

// The default text form: the shortest digits that read back as the same
// value; exponent form when the decimal exponent is below -4 or at least 6,
// with a sign and at least two exponent digits (57, 0.25, 1e+06,
// 1.234567e+06, -2.5e+06, 1e-05).
std::string ShortestText(double value);

// Fixed-point with exactly six decimals, correctly rounded (57.000000).
std::string FixedSixText(double value);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_FLOAT_TEXT_H_
