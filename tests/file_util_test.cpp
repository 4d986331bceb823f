// The one reader of the files the library is given: what it refuses, and how it says so.
#include "app/utils/file_util.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sites_test::TempDir;
using siteshelper::utils::FileReadError;
using siteshelper::utils::read_regular_file;

// A unix socket bound at `path`, closed at scope exit (the file stays).
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the array is copied, and the structure was zeroed, so the path
    // stays terminated. The path has to fit in sun_path, which is short, for the socket to appear
    // under the expected name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket file. A failure is recorded here, since the refusal test
    // would otherwise only report a puzzling missing file.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "bind: " << std::strerror(errno);
    }
  }
  ~BoundSocket() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// The file is exactly as long as the cap of 4, which shows that the cap itself is allowed.
TEST(ReadRegularFile, ReadsARegularFileUpToTheCapWithItsMode) {
  TempDir dir;
  sites_test::write_file(dir / "four", "abcd");
  fs::permissions(dir / "four", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink(dir / "four", dir / "link");
  // A symlink is followed, and the mode reported is that of its target. 0440 holds the permission
  // bits alone, without the file type bits that stat adds.
  for (const char* name : {"four", "link"}) {
    SCOPED_TRACE(name);
    const siteshelper::utils::RegularFile file = read_regular_file(dir / name, "test file", 4);
    EXPECT_EQ(file.data, "abcd");
    EXPECT_EQ(file.mode, 0440u);
  }
  sites_test::write_file(dir / "empty", "");
  // An empty file is a valid result, not an error.
  EXPECT_EQ(read_regular_file(dir / "empty", "test file", 4).data, "");
}

// Each refusal keeps the OS error class a host tells files apart by, and says what the file is.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileOrIsOverTheCap) {
  TempDir dir;
  sites_test::write_file(dir / "five", "abcde");
  fs::create_directory(dir / "directory");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // plainly could hang here instead of refusing it.
  const sites_test::Fifo fifo(dir / "fifo");
  const BoundSocket socket(dir / "socket");
  struct Case {
    fs::path path;
    int error;
    std::string reason;
  };
  // The file of 5 bytes is one over the cap. Only its reason mentions TEST_MAX, although every
  // case passes that name, because raising the limit would not help the others. /dev/zero never
  // reaches an end, so it has to be refused by type and not by reading up to the cap.
  const Case cases[] = {
      {dir / "five", EFBIG, "it is 5 bytes, more than the limit of 4 (raise it with TEST_MAX)"},
      {dir / "directory", EISDIR, "it is a directory"},
      {fifo.path(), EINVAL, "it is a FIFO, not a regular file"},
      {dir / "socket", EINVAL, "it is a socket, not a regular file"},
      {"/dev/zero", EINVAL, "it is a character device, not a regular file"},
      {dir / "missing", ENOENT, "cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      read_regular_file(c.path, "test file", 4, "TEST_MAX");
      ADD_FAILURE() << "read";
    } catch (const FileReadError& e) {
      // The code, the reason and the path are checked separately, so a host can use them without
      // parsing what().
      EXPECT_EQ(e.code().value(), c.error);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.path1(), c.path);
      EXPECT_NE(std::string(e.what()).find("cannot read test file: " + c.reason), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
