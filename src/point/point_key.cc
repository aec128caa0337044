#include "point/point_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/strings.h"
#include "point/float_text.h"
#include "point/point_json.h"

namespace fl::point {

std::string PointSignature(const DataPoint& point) {
  std::vector<std::string> tags;
  tags.reserve(point.tags.size());
  for (const auto& [key, value] : point.tags) tags.push_back(StrCat(key, "=", value));
  // "key=value" texts sort differently from keys alone when a key is a prefix
  // of another ("a!=…" before "a=…").
  std::sort(tags.begin(), tags.end());
  std::string tags_text;
  for (const std::string& tag : tags) {
    if (!tags_text.empty()) tags_text += ',';
    tags_text += tag;
  }
  Result<std::string> fields = EncodedMap(point.fields);
  return StrCat(point.measurement, "|", point.time, "|", FixedSixText(point.value), "|",
                point.tag_key, "|", point.tag_value, "|", tags_text, "|",
                fields.ok() ? fields.value() : std::string());
}

std::string PointStorageKey(const DataPoint& point) {
  const std::string signature = PointSignature(point);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(signature.data(), signature.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    std::abort();  // SHA-1 is always available in OpenSSL's default provider
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace fl::point
