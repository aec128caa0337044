// File-system helpers for the log file tests.
#ifndef FEEDING_LOGGER_TESTS_LOG_FILE_HELPERS_H_
#define FEEDING_LOGGER_TESTS_LOG_FILE_HELPERS_H_

#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>

namespace fl::log {

// The names in `dir`.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// True when the gzip tool accepts the file.
inline bool GzipAccepts(const std::string& path) {
  return std::system(("gzip -t '" + path + "' 2>/dev/null").c_str()) == 0;
}

// The decompressed content of a gzip file.
inline std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  for (int n; gz != nullptr && (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, n);
  if (gz != nullptr) gzclose(gz);
  return out;
}

}  // namespace fl::log

#endif  // FEEDING_LOGGER_TESTS_LOG_FILE_HELPERS_H_
