/*
 * Renders a feeding as braced text, its six fields parted by single spaces, empty ones included.
 */
#include "intake/log_feeding.h"

#include "common/strings.h"

namespace fl::intake {

std::string ToText(const LogFeeding& f) {
  return StrCat("{", f.Amount, " ", f.LiquidVolume, " ", f.DestinationName, " ", f.SourceName, " ",
                f.FeederName, " ", f.MaterialId, "}");
}

}  // namespace fl::intake
