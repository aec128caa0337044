// Watch of the settings file through its directory (inotify).
//
// A change triggers when an event for the file's own path is a write or a
// creation (also a move to that name), or when the file's path, resolved through
// symbolic links, is no longer what it was. Removing the file ends the watch,
// once the events read with the removal are handled (a create among them
// still triggers); a change of attributes alone or a rename away from the
// name does neither.
//
// Threads: the watch runs on one task of its own, started by Start and
// stopped and joined by Stop (or the destructor), which the owner calls.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace fl::config {

class SettingsWatch {
 public:
  using ChangeAction = std::function<void(const std::string& changed_path)>;

  // Starts watching `path` and returns once the watch is in place. `on_change`
  // runs on the watch's task with the event's path ("<dir>/<name>", for a file
  // in the working directory "./<name>"); after it returns the watch goes on.
  // Fails when the watcher cannot be created. The watch lives until Stop, the
  // removal of the file, or an error of the watcher.
  static Result<std::unique_ptr<SettingsWatch>> Start(const std::string& path,
                                                      ChangeAction on_change);

  // Stop().
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // Ends the watch and joins its task; an action in progress finishes first.
  // Idempotent; not to be called from `on_change`.
  void Stop();

 private:
  SettingsWatch(int inotify_fd, int wake_fd, std::string dir, std::string path,
                ChangeAction on_change);
  void Run();

  const int inotify_fd_;
  const int wake_fd_;  // an eventfd that Stop signals
  const std::string dir_;
  const std::string path_;
  const ChangeAction on_change_;
  std::thread task_;  // last: starts once the fields above exist
};

// The path cleaned of "./" parts and repeated slashes.
std::string CleanPath(const std::string& path);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
