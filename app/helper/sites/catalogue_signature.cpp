/*
 * Checks a site definition file's detached signature and keeps, per signing key, the highest
 * serial accepted, so that an older signed file is refused. The check comes first and writes
 * nothing: it reads the public key and the signature, verifies the caller's bytes, takes serial
 * and expiry from the trusted comment and compares the serial with the kept one. Its result then
 * goes to the accepting step, which repeats the comparison under a lock shared between processes
 * and stores a higher serial. With no public key configured the check returns nothing, so there is
 * no serial to accept.
 */
#include "app/helper/sites/catalogue_signature.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/utils/file_util.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"
#include "app/utils/unique_fd.h"

namespace siteshelper::helper::sites {
namespace {

namespace fs = std::filesystem;

// The longest serial file read: a number and a newline.
constexpr std::size_t kMaxSerialFileBytes = 32;

// Callers pass errno by value, so building the message here cannot change the error reported.
// Conditions that set no errno, such as a damaged serial, pass a code of their own.
[[noreturn]] void fail_file(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(std::string("cannot keep the site definition serial: ") + what, path,
                             std::error_code(error, std::generic_category()));
}

using Fd = utils::UniqueFd;

std::string quoted_path(const fs::path& path) { return utils::quoted_text(path.string()); }

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
  throw core::SignatureError("site definition file " + quoted_path(file) + ": " + why);
}

// The serial kept in `path`; none when there is no such file.
std::optional<std::uint64_t> read_serial(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, which the regular file test
  // below then refuses. O_NOFOLLOW makes a symbolic link an error, not a missing file.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_file("cannot read it", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail_file("cannot read it", path, errno);
  if (!S_ISREG(st.st_mode)) fail_file("it is not a regular file", path, EINVAL);
  char buffer[kMaxSerialFileBytes + 1];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) fail_file("cannot read it", path, errno);
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::optional<std::int64_t> value = utils::read_decimal_int64(text);
  // A damaged file is not taken as "nothing accepted yet": that would let any serial in.
  if (!value || *value < 0) fail_file("it holds no serial (damaged)", path, EINVAL);
  return static_cast<std::uint64_t>(*value);
}

// Writes `serial` to `path` whole: a private temporary file, flushed, renamed over it, and
// the directory flushed, so that a crash leaves the old serial or the new one.
void write_serial(const fs::path& path, std::uint64_t serial) {
  // The temporary file sits beside the target because rename() replaces a file atomically only
  // within one file system. Its name is fixed, so callers must hold the SerialLock, or two writers
  // would share it.
  const fs::path temporary = path.string() + ".new";
  const std::string text = std::to_string(serial) + "\n";
  {
    const Fd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail_file("cannot create the file", temporary, errno);
    // An old temporary file made by another umask or owner: the serial is private.
    if (::fchmod(fd.get(), 0600) != 0) fail_file("cannot set mode 0600", temporary, errno);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail_file("cannot write the file", temporary, errno);
    }
    // Flushed before the rename: otherwise a crash could leave the new name on an empty file,
    // which read_serial() refuses as damaged.
    if (::fsync(fd.get()) != 0) fail_file("cannot flush the file", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fail_file("cannot rename the file", path, errno);
  }
  const Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) static_cast<void>(::fsync(dir.get()));
}

// Holds the serial directory's lock file for a scope: processes accepting files take turns.
class SerialLock {
 public:
  // Polls with LOCK_NB because a blocking flock() has no time limit. The deadline is tested only
  // after a failed try, so a free lock is taken at once. path_ must stay declared before fd_,
  // whose initializer opens it.
  explicit SerialLock(const fs::path& dir)
      : path_(dir / ".lock"),
        fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.get() < 0) fail_file("cannot open the lock file", path_, errno);
    const auto deadline = std::chrono::steady_clock::now() + kSerialLockWait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) fail_file("cannot lock", path_, errno);
      if (std::chrono::steady_clock::now() > deadline) {
        fail_file("another process held the lock too long", path_, ETIMEDOUT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The lock file itself stays in place: if it were removed, one process could hold a lock on the
  // old file while another locks a new one of the same name.
  ~SerialLock() { static_cast<void>(::flock(fd_.get(), LOCK_UN)); }
  SerialLock(const SerialLock&) = delete;
  SerialLock& operator=(const SerialLock&) = delete;

 private:
  fs::path path_;
  Fd fd_;
};

std::string rollback_message(std::uint64_t serial, std::uint64_t highest, const core::KeyId& key) {
  return "its serial " + std::to_string(serial) + " is lower than " + std::to_string(highest) +
         ", the highest accepted for key " + core::key_id_text(key) + " (an older file put back?)";
}

}  // namespace

fs::path signature_path(const fs::path& file) { return file.string() + ".minisig"; }

fs::path serial_file(const fs::path& dir, const core::KeyId& key_id) {
  return dir / (core::key_id_text(key_id) + ".serial");
}

// Verifies `data` as passed and never reads `file` again, so the caller must go on to use these
// same bytes.
std::optional<CatalogueSignature> check_catalogue_signature(const core::Settings& settings,
                                                            const fs::path& file,
                                                            std::string_view data, double now) {
  if (settings.SITE_DEFINITION_PUBKEY_FILE.empty()) return std::nullopt;
  const std::string key_text =
      utils::read_regular_file(settings.SITE_DEFINITION_PUBKEY_FILE,
                               "public key file (SITE_DEFINITION_PUBKEY_FILE)",
                               core::kMaxMinisignFileBytes)
          .data;
  core::MinisignPublicKey key;
  try {
    key = core::read_public_key(key_text);
  } catch (const core::SignatureError& e) {
    throw core::SignatureError("SITE_DEFINITION_PUBKEY_FILE " +
                               quoted_path(settings.SITE_DEFINITION_PUBKEY_FILE) + ": " + e.what());
  }
  const fs::path sig_path = signature_path(file);
  if (!utils::identity_at(sig_path)) {
    refuse(file, "it is not signed: there is no " + quoted_path(sig_path) +
                     " (SITE_DEFINITION_PUBKEY_FILE is set)");
  }
  const std::string sig_text =
      utils::read_regular_file(sig_path, "signature file", core::kMaxMinisignFileBytes).data;
  CatalogueSignature result;
  core::TrustedWords words;
  try {
    const core::MinisignSignature signature = core::read_signature(sig_text);
    core::verify_signature(signature, key, data);
    words = core::read_trusted_words(signature.trusted_comment);
    result.key_id = signature.key_id;
  } catch (const core::SignatureError& e) {
    refuse(file, e.what());
  }
  if (!words.serial) refuse(file, "its signature's trusted comment has no serial=N");
  result.serial = *words.serial;
  result.expires = words.expires;
  // Expiry is only reported, not refused. A file whose expiry equals `now` already counts as
  // expired.
  result.expired = words.expires_at && static_cast<double>(*words.expires_at) <= now;
  result.highest_before =
      read_serial(serial_file(settings.site_definition_serial_dir(), key.key_id));
  // An equal serial passes, so the same file can be loaded again: with 7 kept, 7 and 8 pass and 6
  // is refused.
  if (result.highest_before && result.serial < *result.highest_before) {
    refuse(file, rollback_message(result.serial, *result.highest_before, key.key_id));
  }
  return result;
}

void accept_catalogue_serial(const core::Settings& settings, const CatalogueSignature& signature,
                             const fs::path& file) {
  const fs::path dir = settings.site_definition_serial_dir();
  const fs::path path = serial_file(dir, signature.key_id);
  // Nothing to write when it is kept already (a second reading of the same file).
  if (signature.highest_before && *signature.highest_before == signature.serial) return;
  // The directory must exist before the lock is taken, since the lock file lives in it.
  utils::make_private_directories(dir);
  const SerialLock lock(dir);
  // Read again because the check ran without the lock. If this file was checked with serial 6
  // while 5 was kept, and another process has since accepted 7, it is refused here instead of
  // lowering the kept serial to 6.
  const std::optional<std::uint64_t> highest = read_serial(path);
  if (highest && signature.serial < *highest) {
    refuse(file, rollback_message(signature.serial, *highest, signature.key_id));
  }
  if (highest && *highest == signature.serial) return;
  write_serial(path, signature.serial);
}

}  // namespace siteshelper::helper::sites
