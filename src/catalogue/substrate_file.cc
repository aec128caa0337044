#include "catalogue/substrate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

#include "catalogue/csv.h"
#include "catalogue/sure_path.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "log/logger.h"

namespace fl::catalogue {
namespace {

constexpr char kSeparator = ';';
constexpr char kFileName[] = "substrate_list.csv";
constexpr size_t kBufferSize = 4096;

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The whole file, or an error when it is longer than kMaxSubstrateFileBytes
// (found without reading further than that; logged as a warning, since the
// callers take any failure as "no list").
fl::Result<std::string> ReadWhole(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fl::ErrnoError("open", path, errno);
  std::string text;
  char buffer[kBufferSize];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fl::ErrnoError("read", path, errno);
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxSubstrateFileBytes) {
      fl::log::Log().Warn(StrCat("Substrate list ", path, " is larger than ",
                                 kMaxSubstrateFileBytes,
                                 " bytes and is not read; substrates are named unknown"));
      return fl::Error(StrCat("read ", path, ": longer than ", kMaxSubstrateFileBytes, " bytes"));
    }
  }
}

fl::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kBufferSize));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fl::ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return fl::OkStatus();
}

// The index of the first of `names` in the header map, or `fallback`.
std::optional<size_t> Column(const std::map<std::string, size_t>& header,
                             std::initializer_list<const char*> names,
                             std::optional<size_t> fallback) {
  for (const char* name : names) {
    if (auto it = header.find(name); it != header.end()) return it->second;
  }
  return fallback;
}

std::string Cell(const CsvRecord& record, std::optional<size_t> column) {
  return column && *column < record.size() ? record[*column] : std::string();
}

// A new, empty file next to `target` that no one else has opened; its mode is
// 0666 less the file-creation mask.
fl::Result<std::pair<int, std::string>> CreateTempBeside(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device random;
  std::string path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t tag[2] = {random(), random()};
    std::string suffix = HexLower(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
    path = (dir / StrCat(".", target.filename().string(), ".", suffix)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) break;
  }
  return fl::ErrnoError("open", path, errno);
}

}  // namespace

std::map<std::string, size_t> CsvHeader(const std::vector<std::string>& header) {
  std::map<std::string, size_t> columns;
  for (size_t i = 0; i < header.size(); ++i) columns[ToLower(Trim(header[i]))] = i;
  return columns;
}

fl::Result<std::vector<Substrate>> ReadCSV(const std::string& file_name) {
  FL_ASSIGN_OR_RETURN(std::string text, ReadWhole(file_name));
  return ParseSubstrateList(text);
}

fl::Result<std::vector<Substrate>> ParseSubstrateList(std::string_view text) {
  FL_ASSIGN_OR_RETURN(std::vector<CsvRecord> records, ParseCsv(text, kSeparator));
  if (records.empty()) return fl::Error("no data found");

  std::map<std::string, size_t> header = CsvHeader(records.front());
  std::optional<size_t> id = Column(header, {"id"}, 0);
  std::optional<size_t> title = Column(header, {"title"}, 1);
  std::optional<size_t> german = Column(header, {"titlegerman", "description_ger"}, std::nullopt);
  std::optional<size_t> english = Column(header, {"titleenglish", "description_eng"}, std::nullopt);

  std::vector<Substrate> list;
  list.reserve(records.size() - 1);
  for (size_t i = 1; i < records.size(); ++i) {
    const CsvRecord& r = records[i];
    list.push_back(Substrate{Cell(r, id), Cell(r, title), Cell(r, german), Cell(r, english)});
  }
  return list;
}

fl::Status WriteCSV(const std::string& file_name, const std::vector<Substrate>& list) {
  std::string text;
  AppendCsvRecord(text, {"id", "title", "titleGerman", "titleEnglish"}, kSeparator);
  for (const Substrate& s : list) {
    AppendCsvRecord(text, {s.id, s.title, s.title_german, s.title_english}, kSeparator);
  }

  // A symbolic link stays in place; the file it points to is replaced.
  std::filesystem::path target = file_name;
  struct stat link {};
  if (::lstat(file_name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = std::filesystem::weakly_canonical(target, ec);
    if (ec) return fl::Error(StrCat("resolve ", file_name, ": ", ec.message()));
  }

  // An existing file must be writable, as if it were rewritten in place, and
  // hands its mode and owner on to its successor.
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && ::access(target.c_str(), W_OK) != 0)
    return fl::ErrnoError("open", file_name, errno);

  FL_ASSIGN_OR_RETURN(auto created, CreateTempBeside(target));
  FileDescriptor fd(created.first);
  const std::string& temp = created.second;
  auto fail = [&](fl::Error error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (exists) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return fail(fl::ErrnoError("chown", file_name, errno));
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
      return fail(fl::ErrnoError("chmod", file_name, errno));
  }
  if (fl::Status s = WriteAll(fd.get(), text, file_name); !s.ok()) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(fl::ErrnoError("sync", file_name, errno));
  if (fd.Close() != 0) return fail(fl::ErrnoError("close", file_name, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(fl::ErrnoError("rename", file_name, errno));

  // Makes the rename itself durable; a failure here loses nothing already read.
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return fl::OkStatus();
}

std::string SubstrateListPath(const fl::SystemPaths& paths) {
  std::string dir = SurePath({paths.state_dir + ",required,linux", "./"});
  if (dir.empty()) return kFileName;
  return (std::filesystem::path(dir) / kFileName).string();
}

}  // namespace fl::catalogue
