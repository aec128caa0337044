#include "catalogue/sync.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "catalogue/substrate_file.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "log/logger.h"
#include "net/cloud_api.h"

namespace fl::catalogue {

std::vector<Substrate> DecodeSubstrates(const std::string& body) {
  std::vector<Substrate> list;
  // Titles end up in the list file and in every point: an answer that is not
  // valid UTF-8 holds no list rather than one with replaced characters.
  if (ToValidUtf8(body) != body) return list;
  Result<nlohmann::ordered_json> doc = net::CloudApi::ParseJson(body);
  if (!doc.ok() || !doc->is_array()) return list;
  for (const auto& element : *doc) {
    Substrate s;
    if (element.is_object()) {
      for (const auto& [name, value] : element.items()) {
        std::string key = ToLower(name);
        std::string* field = key == "id"             ? &s.id
                             : key == "title"        ? &s.title
                             : key == "titlegerman"  ? &s.title_german
                             : key == "titleenglish" ? &s.title_english
                                                     : nullptr;
        if (field != nullptr && value.is_string()) *field = value.get<std::string>();
      }
    }
    list.push_back(std::move(s));
  }
  return list;
}

namespace {

// True when the file must be rewritten: the current list is empty or of
// another length, or a fetched entry's id is missing from it or has other
// titles. Order alone is no difference; of repeated ids the last entry counts.
bool Differs(const std::vector<Substrate>& current, const std::vector<Substrate>& fetched) {
  if (current.empty() || current.size() != fetched.size()) return true;
  std::unordered_map<std::string, const Substrate*> by_id;
  for (const Substrate& s : current) by_id[s.id] = &s;
  for (const Substrate& s : fetched) {
    auto it = by_id.find(s.id);
    if (it == by_id.end() || !(*it->second == s)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Substrate>> FetchSubstrateList(net::HttpClient& http,
                                                  const CloudAccount& account) {
  using Rung = net::CloudAnswer::Rung;
  net::CloudAnswer answer = net::CloudApi(http, account).FetchSubstrateList();
  if (answer.rung == Rung::kNoAnswer) {
    fl::log::LogDefault().Info(StrCat("Error creating request: ", answer.error->message()));
    return *answer.error;
  }
  if (answer.rung == Rung::kStatus) {
    fl::log::LogDefault().Info(
        StrCat("Error getting substrate list from Tarvo-API: ", answer.status_text));
    return fl::Error(StrCat("error getting substrate list from Tarvo-API: ", answer.status_text));
  }
  if (answer.rung == Rung::kUnreadable) {
    fl::log::LogDefault().Info(StrCat("Error reading body: ", answer.error->message()));
    return *answer.error;
  }
  std::vector<Substrate> list = DecodeSubstrates(answer.body);
  if (list.empty()) {
    return fl::Error(StrCat("error getting substrate list from Tarvo-API: ", answer.body));
  }
  return list;
}

Status SyncSubstrateList(net::HttpClient& http, const CloudAccount& account,
                         const SystemPaths& paths) {
  FL_ASSIGN_OR_RETURN(std::vector<Substrate> fetched, FetchSubstrateList(http, account));

  const std::string path = SubstrateListPath(paths);
  auto read = ReadCSV(path);
  const std::vector<Substrate> current =
      read.ok() ? std::move(read).value() : std::vector<Substrate>();
  if (!Differs(current, fetched)) {
    fl::log::Log().Info("Substrate list is up to date");
    return fl::OkStatus();
  }
  fl::Status written = WriteCSV(path, fetched);
  fl::log::Log().Info("Substrate list updated");
  return written;
}

void WarnIfSubstrateListMissing(const SystemPaths& paths) {
  const std::string path = SubstrateListPath(paths);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (errno == ENOENT) {
    fl::log::Log().Warn(StrCat("Substrate list not found at ", path));
    return;
  }
  fl::log::Log().Warn(StrCat("Could not check substrate list at ", path, ": ",
                             fl::ErrnoError("stat", path, errno).message()));
}

}  // namespace fl::catalogue
