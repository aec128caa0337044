/*
 * Loads a YAML file's text within a size bound and checks its nesting before any node tree is
 * built. ReadYamlFile yields the text; CheckFirstYamlDocument runs the yaml-cpp parser over the
 * first document with a handler that keeps only a depth count, and an exception thrown from that
 * handler stops the parse early.
 */
#include "config/yaml_file.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/strings.h"
#include "common/sys_error.h"

namespace fl::config {
namespace {

// Not a YAML::Exception, so the two catch clauses below can tell excessive depth from invalid
// YAML.
struct TooDeep {
  int line;
};

// Counts the open sequences and mappings and stops the parser (by throwing
// TooDeep) when they nest deeper than kMaxYamlDepth.
class DepthCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void Open(const YAML::Mark& mark) {
    // yaml-cpp counts lines from 0, hence the + 1. With a limit of 8, the ninth collection open at
    // once throws.
    if (++depth_ > kMaxYamlDepth) throw TooDeep{mark.line + 1};
  }
  int depth_ = 0;
};

}  // namespace

Result<std::string> ReadYamlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open", path, errno);
  std::error_code ec;
  // Checked separately because opening a directory for reading can succeed on Linux.
  if (std::filesystem::is_directory(path, ec)) return Error(StrCat(path, " is a directory"));
  // One byte more than allowed: filling it proves the file too long without reading the rest.
  std::string text(kMaxYamlFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so it passes here.
  if (in.bad()) return ErrnoError("read", path, errno);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxYamlFileBytes) {
    return Error(StrCat(path, " is longer than ", kMaxYamlFileBytes, " bytes"));
  }
  return text;
}

Result<bool> CheckFirstYamlDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    DepthCounter counter;
    return parser.HandleNextDocument(counter);
  } catch (const TooDeep& deep) {
    return Error(StrCat("nesting deeper than ", kMaxYamlDepth, " levels at line ", deep.line));
  } catch (const YAML::Exception&) {
    return true;
  }
}

}  // namespace fl::config
