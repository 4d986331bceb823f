// The tool and signed site definition files: keygen --signing, pack --sign, verify, and the
// reading commands that check a signature and keep its serial when a public key is set.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ToolRun = sites_test::ProgramRun;

// SITES_BINARY_DIR has to expand to a string literal, because it is joined to the literal after it
// at compile time. The path therefore points into the build tree these tests were compiled for,
// and SetUp stops a test when no tool is there.
const fs::path kTool = SITES_BINARY_DIR "/sitesctl/sitesctl";
// An optional program: one test leaves out its cross-check without it and the other skips its
// remaining part, so both must look for this path before they call run_minisign.
const fs::path kMinisign = "/usr/bin/minisign";

ToolRun run_minisign(std::vector<std::string> args) {
  sites_test::Program program;
  program.path = kMinisign;
  program.args = std::move(args);
  return sites_test::run_program(program);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SitesctlSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so a missing binary gives this
    // one message and not a row of odd exit statuses.
    ASSERT_TRUE(fs::exists(kTool)) << "build sitesctl first: " << kTool;
    // init makes the key that pack seals with. It must come before a test packs, since the tests
    // name no key file of their own for sealing.
    ASSERT_EQ(run({"init"}).status, 0);
    sites_test::write_file(home_ / "a.yaml", "domain: a.example\nname: A\n");
  }

  ToolRun run(const std::vector<std::string>& args) {
    sites_test::Program program;
    program.path = kTool;
    program.args = args;
    program.env = {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                   "XDG_CONFIG_HOME=" + (home_ / "config").string(), "TZ=UTC",
                   "PATH=/usr/bin:/bin"};
    for (const std::string& entry : sites_test::sanitizer_env()) program.env.push_back(entry);
    // env_ is read again at each run, so a variable that a test sets halfway applies to the later
    // commands and leaves the earlier ones as they were.
    for (const auto& [name, value] : env_) program.env.push_back(name + "=" + value);
    return sites_test::run_program(program);
  }

  fs::path data_dir() const { return home_ / "data" / "sites"; }
  // This is the place where show and verify look when they are given no file, so what pack writes
  // here is what the reading commands find by themselves.
  std::string file() const { return (data_dir() / "sites" / "user.sites.bin").string(); }
  std::string key() const { return (home_ / "signing.key").string(); }

  // --force lets a test pack over the same file again and again with another serial. The
  // definition stays the same, so two packs differ by serial and signing key.
  ToolRun pack(const std::string& serial, const std::string& signing_key) {
    return run({"pack", (home_ / "a.yaml").string(), "-o", file(), "--force", "--sign", signing_key,
                "--serial", serial});
  }

  sites_test::TempDir home_;
  std::map<std::string, std::string> env_;
};

TEST_F(SitesctlSigningTest, KeygenWritesAPrivateKeyPairOnce) {
  const ToolRun made = run({"keygen", "--signing", "--out", key()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(sites_test::file_mode(key()), 0600u);
  EXPECT_TRUE(sites_test::read_file(key() + ".pub").starts_with("untrusted comment: "));
  EXPECT_EQ(run({"keygen", "--signing", "--out", key()}).status, 1);  // never replaced
  const ToolRun no_file = run({"keygen", "--signing"});
  EXPECT_EQ(no_file.status, 2);
  // The full text is compared: a signing key without --out is a usage error (status 2), while an
  // existing key file above is a refusal (status 1).
  EXPECT_EQ(no_file.err,
            "sitesctl: keygen --signing writes two files: give --out FILE; see 'sitesctl keygen "
            "--help'\n");
}

TEST_F(SitesctlSigningTest, PackSignsVerifyChecksAndReadersRefuseAnOlderFile) {
  ASSERT_EQ(run({"keygen", "--signing", "--out", key()}).status, 0);
  // Written out and not through pack(), because this file also needs an expiry date. No --force is
  // given, as nothing is at that path yet.
  const ToolRun packed = run({"pack", (home_ / "a.yaml").string(), "-o", file(), "--sign", key(),
                              "--serial", "3", "--expires", "2099-01-01T00:00:00Z"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  ASSERT_TRUE(fs::exists(file() + ".minisig"));
  // Where minisign is installed it must accept the same signature and public key file. Without it
  // the rest of the test still runs.
  if (fs::exists(kMinisign)) {
    const ToolRun theirs = run_minisign({"-V", "-p", key() + ".pub", "-m", file()});
    EXPECT_EQ(theirs.status, 0) << theirs.err;
  }
  const ToolRun verified = run({"verify", file(), "--pubkey", key() + ".pub"});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(contains(verified.out, "good signature\n")) << verified.out;
  // The line breaks on both sides tie the match to a whole line, so a serial of 30 or 13 would not
  // pass for 3.
  EXPECT_TRUE(contains(verified.out, "\nserial: 3\n")) << verified.out;
  EXPECT_TRUE(contains(verified.out, "\nexpires: 2099-01-01T00:00:00Z\n")) << verified.out;
  // With --pubkey alone the serial is not kept: only the configured key's is.
  const fs::path serials = data_dir() / "serials";
  EXPECT_FALSE(fs::exists(serials));

  // From here on the key is the configured one, so the next show checks the signature and also
  // records serial 3 as the highest accepted. The check that no serials directory exists had to
  // come before this.
  env_["SITE_DEFINITION_PUBKEY_FILE"] = key() + ".pub";
  const ToolRun shown = run({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "a.example")) << shown.out;
  // show keeps standard output for the definitions and reports the signature on standard error,
  // whereas verify printed the same lines on standard output.
  EXPECT_TRUE(contains(shown.err, "\ndefinitions: 1\n")) << shown.err;
  EXPECT_TRUE(contains(shown.err, "\nserial: 3\n")) << shown.err;
  ASSERT_TRUE(fs::is_directory(serials));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(serials)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);  // the key's serial and the lock
  for (const fs::path& f : files) {
    if (f.extension() == ".serial") {
      EXPECT_EQ(sites_test::read_file(f), "3\n");
    }
  }

  // Packing serial 2 after 3 was accepted succeeds: pack does not compare serials, the reading
  // commands below do.
  ASSERT_EQ(pack("2", key()).status, 0);
  ASSERT_EQ(run({"site", "add", "a.example"}).status, 0);
  // The first element spells out its type so that the braces after it are taken as vectors of
  // strings too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show"}, {"verify"}, {"indexers"}}) {
    SCOPED_TRACE(args[0]);
    const ToolRun refused = run(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "its serial 2 is lower than 3, the highest accepted"))
        << refused.err;
  }
  // A damaged file fails verify whatever its serial.
  ASSERT_EQ(pack("4", key()).status, 0);
  std::string token = sites_test::read_file(file());
  // Swaps one character for another letter, A to B and anything else to A, so the byte is sure to
  // change while the file keeps its length.
  token[5] = token[5] == 'A' ? 'B' : 'A';
  sites_test::write_file(file(), token);
  const ToolRun damaged = run({"verify"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(contains(damaged.err, "signature: does not match the file")) << damaged.err;
}

TEST_F(SitesctlSigningTest, PackSignsWithAMinisignKeyAndNeedsASerial) {
  // No keygen has run in this test, so key() names no file. The missing --serial is reported all
  // the same, as a usage error.
  const ToolRun usage = run({"pack", (home_ / "a.yaml").string(), "-o", file(), "--sign", key()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "sitesctl: --sign needs --serial N; see 'sitesctl pack --help'\n");
  const ToolRun bad_date = run({"pack", (home_ / "a.yaml").string(), "-o", file(), "--sign", key(),
                                "--serial", "1", "--expires", "tomorrow"});
  EXPECT_EQ(bad_date.status, 1);
  EXPECT_FALSE(fs::exists(file()));  // nothing is written before the signature is made
  if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  const std::string theirs = (home_ / "theirs.key").string();
  // -W makes a secret key without a password, so that signing with it has nothing to ask for.
  ASSERT_EQ(run_minisign({"-G", "-W", "-p", theirs + ".pub", "-s", theirs}).status, 0);
  ASSERT_EQ(pack("5", theirs).status, 0);
  // No file is named, so verify takes the default definition file, which is where pack() has just
  // written.
  const ToolRun verified = run({"verify", "--pubkey", theirs + ".pub"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(contains(verified.out, "\nserial: 5\n")) << verified.out;
}

}  // namespace
