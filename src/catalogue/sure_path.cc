#include "catalogue/sure_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/directories.h"
#include "common/strings.h"

namespace fl::catalogue {
namespace {

constexpr std::string_view kThisOs = "linux";

// The path made absolute against the working directory and cleaned (no "."
// or ".." steps, no trailing slash); empty when that fails.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return {};
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

std::string SurePath(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::vector<std::string> parts = Split(candidate, ',');
    std::string os;
    bool required = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "linux" || parts[i] == "darwin" || parts[i] == "windows") {
        os = parts[i];
      } else if (parts[i] == "required") {
        required = true;
      }
    }
    if (!os.empty() && os != kThisOs) continue;

    std::string path = AbsolutePath(parts[0]);
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if ((st.st_mode & S_IWUSR) != 0) return path;
      continue;
    }
    if (errno == ENOENT && required && MakeDirectories(path, 0755).ok()) return path;
  }
  return {};
}

}  // namespace fl::catalogue
