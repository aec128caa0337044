// Watch of the settings file through its directory (inotify).
//
// A change triggers when an event for the file's own path is a write or a
// creation (also a move to that name), or when the file's path, resolved through
// symbolic links, is no longer what it was. Removing the file ends the watch,
// once the events read with the removal are handled (a create among them
// still triggers); a change of attributes alone or a rename away from the
// name does neither.
//
// Threads: none of its own. The owner waits until fd() is readable (the
// service: on its main thread, beside its stop requests, app/lifecycle.h)
// and then calls ReadEvents, which runs the action for each change; one
// thread at a time.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace fl::config {

class SettingsWatch {
 public:
  using ChangeAction = std::function<void(const std::string& changed_path)>;

  // Watches `path` from now on. `on_change` runs in ReadEvents with the
  // event's path ("<dir>/<name>", for a file in the working directory
  // "./<name>"). Fails when the watcher cannot be created. The watch lives
  // until Stop, the removal of the file, or an error of the watcher.
  static Result<std::unique_ptr<SettingsWatch>> Open(const std::string& path,
                                                     ChangeAction on_change);

  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // Readable while events wait to be read (never blocks a read).
  int fd() const { return inotify_fd_; }

  // Reads the events that wait and runs the action for each change. False
  // once the watch has ended: fd() is then not worth waiting for.
  bool ReadEvents();

  // Ends the watch: ReadEvents reports nothing after it. Idempotent.
  void Stop() { ended_ = true; }

 private:
  SettingsWatch(int inotify_fd, std::string dir, std::string path, ChangeAction on_change);

  const int inotify_fd_;
  const std::string dir_;
  const std::string path_;
  const std::string clean_path_;
  const ChangeAction on_change_;
  std::string resolved_;  // the file's path through its links when the watch began or last changed
  bool ended_ = false;
};

// The path cleaned of "./" parts and repeated slashes.
std::string CleanPath(const std::string& path);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
