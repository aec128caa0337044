// Naming a PLC material id from the substrate list file.
#ifndef FEEDING_LOGGER_CATALOGUE_NAMING_H_
#define FEEDING_LOGGER_CATALOGUE_NAMING_H_

#include <cstdint>
#include <string>

#include "catalogue/substrate.h"
#include "common/system_paths.h"

namespace fl::catalogue {

// The title of the first substrate in file order whose Id, with leading and
// trailing spaces (U+0020 only) removed, equals the material id in decimal; the
// title is chosen by LocaleTitle for `locale`. "unknown" when the file cannot
// be read or parsed, holds no records, or has no such id. Reads the file
// afresh and logs nothing. Called by the delivery handler, once per feeding.
std::string SubstrateName(int16_t material_id, const std::string& locale,
                          const SystemPaths& paths = {});

// The first non-empty title in the order of `locale` (the configured one):
// exactly "de" tries TitleGerman, Title, TitleEnglish; anything else
// TitleEnglish, Title, TitleGerman. Every space becomes "_". Empty text when
// all three titles are empty.
std::string LocaleTitle(const Substrate& substrate, const std::string& locale);

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_NAMING_H_
