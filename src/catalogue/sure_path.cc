#include "catalogue/sure_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

// Creates `path` and its missing parents with mode 0755 (less the file-creation
// mask); true when `path` is a directory afterwards.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(path.c_str(), 0755);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    if (errno == ENOENT && required && MakeDirectories(path)) return path;
  }
  return {};
}

}  // namespace fl::catalogue
