#include "feeding/log_feeding.h"

#include "common/strings.h"

namespace fl::feeding {

std::string ToText(const LogFeeding& f) {
  return StrCat("{", f.amount, " ", f.liquid_volume, " ", f.destination_name, " ", f.source_name,
                " ", f.feeder_name, " ", f.material_id, "}");
}

}  // namespace fl::feeding
