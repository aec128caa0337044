// The resident memory that the service's shared libraries cost on their own: a
// process linked against the same libraries (libcurl, OpenSSL, LevelDB,
// yaml-cpp, zlib, libstdc++) that initialises libcurl and OpenSSL as the
// service does and then does nothing. The floor under the figures of
// plc_rss.js.
//
//   build/bench/opcua/library_rss
#include <curl/curl.h>
#include <leveldb/cache.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  OPENSSL_init_ssl(0, nullptr);
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(1 << 20));
  YAML::Node node = YAML::Load("a: 1");
  std::cout << "libraries loaded (zlib " << zlibVersion() << ", yaml " << node.size() << " key)\n";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS", 0) == 0 || line.rfind("RssAnon", 0) == 0 ||
        line.rfind("RssFile", 0) == 0) {
      std::cout << line << "\n";
    }
  }
  curl_global_cleanup();
}
