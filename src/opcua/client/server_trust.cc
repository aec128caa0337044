/*
 * Keeps the one PLC certificate the process trusts and judges presented ones against it, byte for
 * byte. Load takes it from the configured file, else the pin file, else the earlier pin file, and
 * otherwise leaves nothing trusted. In that last state Check accepts whatever is presented, until
 * PinOnFirstUse fixes a certificate in memory and on disk. The trusted certificate is shared state
 * under `mu_`, while PinServerCertificate works on the file alone and takes no lock.
 */
#include "opcua/client/server_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/directories.h"
#include "common/strings.h"
#include "opcua/client/endpoints.h"
#include "opcua/client/secure_start.h"

namespace fl::opcua {
namespace {

Result<ServerCertificateInfo> LoadCertificate(const std::string& path) {
  FL_ASSIGN_OR_RETURN(std::string der, ReadCertificateFile(path));
  Result<ServerCertificateInfo> info = InspectServerCertificate(der);
  if (!info.ok()) return Error(StrCat("no certificate that parses in ", path));
  return info;
}

// True only when the path surely does not exist. Any other failure, such as a directory that may
// not be searched, counts as present, so that LoadPin then reports an error instead of the start
// going on with nothing trusted. lstat does not follow links, so a dangling symbolic link counts
// as present too.
bool Missing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The pin at `path`, or the refusal that ends the start.
Result<ServerCertificateInfo> LoadPin(const std::string& path) {
  Result<ServerCertificateInfo> pinned = LoadCertificate(path);
  if (!pinned.ok()) {
    return FatalLineError(
        StrCat("The trusted PLC certificate cannot be read (", pinned.error().message(),
               "); no session was opened. Accept the PLC's present certificate with "
               "`feeding-logger check --trust`"));
  }
  return pinned;
}

}  // namespace

Result<std::unique_ptr<ServerTrust>> ServerTrust::Load(ServerTrustOptions options) {
  std::unique_ptr<ServerTrust> trust(new ServerTrust(std::move(options)));
  const ServerTrustOptions& o = trust->options_;
  // A configured file settles the matter alone: when it cannot be loaded the error is returned,
  // and the pin files are not looked at.
  if (!o.configured_file.empty()) {
    Result<ServerCertificateInfo> configured = LoadCertificate(o.configured_file);
    if (!configured.ok()) {
      return Error::Wrap(StrCat("Setting ", kServerCertificateSetting, ": "), configured.error());
    }
    MutexLock lock(&trust->mu_);
    trust->trusted_ = std::move(*configured);
    return trust;
  }
  if (!Missing(o.pin_file)) {
    FL_ASSIGN_OR_RETURN(ServerCertificateInfo pinned, LoadPin(o.pin_file));
    MutexLock lock(&trust->mu_);
    trust->trusted_ = std::move(pinned);
    return trust;
  }
  // Neither file exists: `trusted_` stays empty, which is what trusts_nothing reports.
  if (o.earlier_pin_file.empty() || Missing(o.earlier_pin_file)) return trust;
  // Kept by an earlier version: adopted, never dropped.
  FL_ASSIGN_OR_RETURN(ServerCertificateInfo earlier, LoadPin(o.earlier_pin_file));
  // A failed copy is only a warning, because the certificate is trusted in memory below either
  // way. The earlier file is left in place, so the next start can try the copy again.
  if (Status kept = PinServerCertificate(o.pin_file, earlier.der); kept.ok()) {
    o.log.Info(StrCat("The trusted PLC certificate kept in ", o.earlier_pin_file,
                      " by an earlier version is now kept in ", o.pin_file, ": ",
                      DescribeServerCertificate(earlier)));
  } else {
    o.log.Warn(StrCat("The trusted PLC certificate kept in ", o.earlier_pin_file,
                      " by an earlier version could not be kept in ", o.pin_file, " (",
                      kept.message(), "); it is trusted until the service stops"));
  }
  MutexLock lock(&trust->mu_);
  trust->trusted_ = std::move(earlier);
  return trust;
}

bool ServerTrust::trusts_nothing() const {
  MutexLock lock(&mu_);
  return !trusted_.has_value();
}

Status ServerTrust::Check(const ServerCertificateInfo& presented) const {
  MutexLock lock(&mu_);
  // OK also means that nothing is trusted yet; a caller that must not accept an unknown
  // certificate has to ask trusts_nothing as well. The whole encoding is compared, so a
  // certificate renewed with the same key is refused.
  if (!trusted_.has_value() || trusted_->der == presented.der) return OkStatus();
  if (!options_.configured_file.empty()) {
    return FatalLineError(StrCat("The PLC's certificate (", ThumbprintsText(presented),
                                 ") is not the one configured in ", kServerCertificateSetting, " (",
                                 options_.configured_file, ", ", ThumbprintsText(*trusted_),
                                 "); no session was opened"));
  }
  return FatalLineError(
      StrCat("The PLC presents a certificate other than the trusted one (trusted ",
             ThumbprintsText(*trusted_), ", kept in ", options_.pin_file, "; presented ",
             ThumbprintsText(presented),
             "); no session was opened. If the PLC's certificate was renewed, accept it "
             "with `feeding-logger check --trust`"));
}

Result<bool> ServerTrust::PinOnFirstUse(const ServerCertificateInfo& presented) {
  MutexLock lock(&mu_);
  // False says that a certificate was trusted already, not that `presented` equals it; that
  // comparison is Check's. Test and assignment share one lock, so of two simultaneous callers only
  // one can pin.
  if (trusted_.has_value()) return false;
  // Set before the file is written: when the write fails, the error is returned but this process
  // still holds the server to `presented`, and a later call returns false without another write.
  trusted_ = presented;
  FL_RETURN_IF_ERROR(PinServerCertificate(options_.pin_file, presented.der));
  return true;
}

Status PinServerCertificate(const std::string& path, std::string_view der) {
  const std::string pem = CertificatePem(der);
  if (const std::string::size_type slash = path.rfind('/');
      slash != std::string::npos && slash > 0) {
    if (Status made = MakeDirectories(path.substr(0, slash), 0755); !made.ok()) {
      return Error(StrCat("cannot make the directory of ", path, ": ", made.message()));
    }
  }
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. It replaces the old pin in one step, so a reader finds either the old file or the new
  // one, never a part.
  std::string tmp = StrCat(path, ".tmp-XXXXXX");
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Error(StrCat("cannot create a file beside ", path, ": ", strerror(errno)));
  // The message is built first, since close and unlink may change errno.
  auto fail = [&](const char* step) {
    Error e(StrCat("cannot ", step, " ", path, ": ", strerror(errno)));
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return e;
  };
  // mkstemp creates the file for its owner alone; fchmod lets others read it, whatever the umask.
  if (fchmod(fd, 0644) != 0) return fail("set the mode of");
  for (std::string_view rest = pem; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The content must reach the disk before the rename, or a power cut could leave the new name on
  // an incomplete file.
  if (fsync(fd) != 0) return fail("write");
  int closed = close(fd);
  // Marks the descriptor as closed, so that `fail` does not close a number another thread may have
  // been given meanwhile.
  fd = -1;
  if (closed != 0) return fail("write");
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("replace");
  // The rename is durable only once its directory is synced: a pin lost to a
  // power cut would let the next start trust whatever it meets.
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return Error(StrCat("cannot sync the directory of ", path, ": ", strerror(errno)));
  const bool synced = fsync(dir_fd) == 0;
  const int sync_errno = errno;
  close(dir_fd);
  // At this point the new pin is already in place under `path`; the error says only that it may
  // not survive a power cut.
  if (!synced) {
    return Error(StrCat("cannot sync the directory of ", path, ": ", strerror(sync_errno)));
  }
  return OkStatus();
}

// Selects as a secure start does, but opens no session and compares nothing with the trusted
// certificate: judging the result is left to the caller.
Result<ServerCertificateInfo> FetchPresentedCertificate(const std::string& endpoint_url,
                                                        const SecurePolicySuite* required) {
  FL_ASSIGN_OR_RETURN(std::vector<EndpointDescription> endpoints, GetEndpoints(endpoint_url));
  FL_ASSIGN_OR_RETURN(EndpointDescription endpoint,
                      SelectSecureEndpoint(endpoints, required, [](const std::string&) {}));
  return InspectServerCertificate(endpoint.server_certificate);
}

}  // namespace fl::opcua
