// Signed site definition files: minisign's formats both ways (with the real minisign when it
// is installed), the checks a signed file passes before it is used, and the serials that
// refuse an older file put back.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/minisign.h"
#include "app/core/security.h"
#include "app/helper/sites/catalogue_signature.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sites_test::ThrowsWhat;
using siteshelper::core::MinisignSecretKey;
using siteshelper::core::SignatureError;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::utils::Value;

// A fixed path, not a PATH search; the interop test is skipped when nothing is there.
const fs::path kMinisign = "/usr/bin/minisign";

sites_test::ProgramRun minisign(std::vector<std::string> args) {
  sites_test::Program program;
  program.path = kMinisign;
  program.args = std::move(args);
  return sites_test::run_program(program);
}

// A pickled dict with one site under the key "a". The version goes into the site's "v", which
// served() reads back, so a test can tell which file's content is in use.
std::string catalogue_of(std::int64_t version) {
  Value top = Value::new_dict();
  Value d = Value::new_dict();
  d.as_dict().set(Value("domain"), Value("a.example"));
  d.as_dict().set(Value("v"), Value(version));
  top.as_dict().set(Value("a"), d);
  return siteshelper::utils::pickle::dumps(top);
}

// Gives each test its own directory, a fresh signing key pair and settings that demand a
// signature. publish() changes only what is on disk; a SitesHelper sees the change when it is
// built or when reload() is called, and the tests play on that gap.
class CatalogueSignatureTest : public ::testing::Test {
 protected:
  CatalogueSignatureTest() {
    const auto files = siteshelper::core::generate_signing_key();
    sites_test::write_file(dir_ / "key", files.secret_file);
    sites_test::write_file(dir_ / "key.pub", files.public_file);
    // The secret key is parsed back from its file text, so every signature made by publish() also
    // depends on the generated file being readable.
    secret_ = siteshelper::core::read_secret_key(files.secret_file);
    siteshelper::core::Settings s;
    s.CONFIG_DIR = dir_ / "data";
    s.INNER_CONFIG_PATH = dir_ / "inner";
    s.set_site_definition_key(sites_test::kTestKey, "test");
    // Setting this is what makes a signature compulsory: with it set, a file without a .minisig
    // beside it is refused.
    s.SITE_DEFINITION_PUBKEY_FILE = dir_ / "key.pub";
    settings_ = std::make_shared<const siteshelper::core::Settings>(s);
  }

  fs::path file() const { return dir_ / "inner" / "sites" / "user.sites.bin"; }
  // The suffix is added to the whole file name, giving user.sites.bin.minisig, the name minisign
  // itself uses by default.
  fs::path signature() const { return file().string() + ".minisig"; }
  std::string quoted_file() const { return "\"" + file().string() + "\""; }

  // The token and its signature, as a publisher puts them in place.
  void publish(std::int64_t version, const std::string& comment) {
    // The signature covers the encrypted token, not the pickle inside it, so one string is kept
    // and used for both the file and the signature. The version and the comment are independent: a
    // serial counts only if the comment spells it out.
    const std::string token =
        siteshelper::core::encrypt(catalogue_of(version), sites_test::kTestKey);
    sites_test::write_file(file(), token);
    sites_test::write_file(signature(), siteshelper::core::sign_file(token, secret_, comment));
  }

  // Every call builds a new helper over the same settings, so a serial recorded under CONFIG_DIR
  // by one helper also binds the next. Construction loads the catalogue and throws if the file is
  // refused.
  std::unique_ptr<SitesHelper> helper() {
    SitesHelperOptions options;
    options.settings = settings_;
    options.site_store = std::make_shared<sites_test::ListedSites>(
        std::vector<siteshelper::db::Site>{sites_test::make_site("a.example")});
    return std::make_unique<SitesHelper>(std::move(options));
  }

  // Reads the version out of the catalogue held by the helper, not from the disk, so it shows
  // whether a refused file has replaced the served one.
  std::int64_t served(SitesHelper& sites) {
    return sites.get_indexer("a.example")->at("v").as_int();
  }

  sites_test::TempDir dir_;
  MinisignSecretKey secret_;
  std::shared_ptr<const siteshelper::core::Settings> settings_;
};

TEST_F(CatalogueSignatureTest, AGoodSignatureIsAcceptedAndItsSerialKeptPrivately) {
  publish(7, "serial=7 expires=2099-01-01T00:00:00Z other words");
  auto sites = helper();
  const auto condition = sites->catalogue_condition();
  EXPECT_EQ(condition.serial, 7u);
  EXPECT_EQ(condition.expires, "2099-01-01T00:00:00Z");
  EXPECT_FALSE(condition.expired);
  EXPECT_EQ(condition.key_id, siteshelper::core::key_id_text(secret_.key_id));
  // The record is kept per signing key: its path is derived from the key id, under
  // CONFIG_DIR/serials.
  const fs::path kept =
      siteshelper::helper::sites::serial_file(dir_ / "data" / "serials", secret_.key_id);
  EXPECT_EQ(sites_test::read_file(kept), "7\n");
  // Only the owner may read or write the record, and only the owner may enter its directory.
  EXPECT_EQ(sites_test::file_mode(kept), 0600u);
  EXPECT_EQ(sites_test::file_mode(kept.parent_path()), 0700u);
  // The inode is noted now because it is the only trace that tells a rename from a rewrite in
  // place once the content has changed.
  struct stat before;
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  // A newer serial replaces the file by rename (a new inode, no temporary left behind).
  publish(9, "serial=9");
  // The message is evaluated only if the reload fails, which is when last_error holds a value to
  // dereference.
  ASSERT_TRUE(sites->reload()) << *sites->catalogue_condition().last_error;
  EXPECT_EQ(served(*sites), 9);
  EXPECT_EQ(sites_test::read_file(kept), "9\n");
  struct stat after;
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(kept.string() + ".new"));
  // The mode is checked again because the renamed file is a newly created one, which does not
  // inherit the mode of the file it replaces.
  EXPECT_EQ(sites_test::file_mode(kept), 0600u);
}

// Serial 8 is accepted first and stays the baseline. Each case then puts a bad file in place and
// must leave three things: a false reload(), its exact error text and version 8 still served. The
// cases run in order on one directory, so a case that needs the original token or signature writes
// it again.
TEST_F(CatalogueSignatureTest, EveryBadOrOlderFileIsRefusedAndTheServedOneKept) {
  publish(8, "serial=8");
  auto sites = helper();
  const std::string token = sites_test::read_file(file());
  const std::string signed_text = sites_test::read_file(signature());
  // A valid key in its own right, but not the one named by SITE_DEFINITION_PUBKEY_FILE.
  const auto other =
      siteshelper::core::read_secret_key(siteshelper::core::generate_signing_key().secret_file);
  const std::string key_id = siteshelper::core::key_id_text(secret_.key_id);
  // put changes the files on disk, and error is the whole expected message, compared exactly. The
  // lambdas capture locals of the test by reference, so the table must not outlive them.
  struct Case {
    const char* name;
    std::function<void()> put;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { fs::remove(signature()); },
       "site definition file " + quoted_file() + ": it is not signed: there is no \"" +
           signature().string() + "\" (SITE_DEFINITION_PUBKEY_FILE is set)"},
      {"tampered token",
       [&] {
         std::string changed = token;
         // Swapping between A and B guarantees a real change whatever the character was; writing a
         // fixed letter would do nothing if it was already there.
         changed[10] = changed[10] == 'A' ? 'B' : 'A';
         sites_test::write_file(file(), changed);
         sites_test::write_file(signature(), signed_text);
       },
       "site definition file " + quoted_file() +
           ": signature: does not match the file (the file or the signature was changed)"},
      {"tampered comment",
       [&] {
         sites_test::write_file(file(), token);
         std::string changed = signed_text;
         // The token still matches its signature here, and serial 9 would pass the check against
         // 8. Only the signature over the trusted comment can catch this edit.
         changed.replace(changed.find("serial=8"), 8, "serial=9");
         sites_test::write_file(signature(), changed);
       },
       "site definition file " + quoted_file() + ": signature: its trusted comment was changed"},
      {"other key",
       [&] {
         // The token is intact and the serial is higher, so the key id is the one thing left to
         // refuse. The message names both ids.
         sites_test::write_file(file(), token);
         sites_test::write_file(signature(),
                                siteshelper::core::sign_file(token, other, "serial=9"));
       },
       "site definition file " + quoted_file() + ": signature: made with key " +
           siteshelper::core::key_id_text(other.key_id) + ", not with key " + key_id},
      {"no serial", [&] { publish(9, "timestamp:1 file:user.sites.bin"); },
       "site definition file " + quoted_file() +
           ": its signature's trusted comment has no serial=N"},
      {"rollback", [&] { publish(7, "serial=7"); },
       "site definition file " + quoted_file() +
           ": its serial 7 is lower than 8, the highest accepted for key " + key_id +
           " (an older file put back?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    EXPECT_FALSE(sites->reload());
    EXPECT_EQ(sites->catalogue_condition().last_error, c.error);
    EXPECT_EQ(served(*sites), 8);
    // A helper built now refuses the file as well.
    EXPECT_THAT([&] { helper(); }, ThrowsWhat<SignatureError>(c.error));
  }
  // The same serial again is the same release: accepted.
  publish(8, "serial=8");
  // Only a lower serial is a rollback, so 8 against 8 passes. It also shows that a run of refusals
  // does not stop the helper from accepting a good file later.
  EXPECT_TRUE(sites->reload());
}

// Expiry is reported but does not block: the file loads, its version is served and the expired
// flag is set. This differs from a bad signature or an old serial, which refuse the file.
TEST_F(CatalogueSignatureTest, AnExpiredFileIsServedAndSaidToBeExpired) {
  publish(1, "serial=1 expires=2000-01-01T00:00:00Z");
  auto sites = helper();
  EXPECT_EQ(served(*sites), 1);
  EXPECT_TRUE(sites->catalogue_condition().expired);
}

TEST(TrustedWords, AreReadStrictly) {
  using siteshelper::core::read_trusted_words;
  // Words without a known name, such as file:x, are passed over. The time is read as UTC:
  // 2027-06-01 is day 20970 after 1970-01-01, and 20970 * 86400 = 1811808000.
  const auto words = read_trusted_words("file:x serial=12 expires=2027-06-01T00:00:00Z");
  EXPECT_EQ(words.serial, 12u);
  EXPECT_EQ(words.expires_at, 1811808000);
  // A missing serial is no error at this level; it comes back empty, and the site definition check
  // is what refuses such a file.
  EXPECT_FALSE(read_trusted_words("timestamp:1").serial);
  // A known word with a bad value is an error, not ignored. 2027-02-30 has the right shape but is
  // no real date, and 2027-06-01 lacks the time of day.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"serial=-1", "trusted comment: serial= takes a whole number 0 or more, not \"-1\""},
      {"serial=", "trusted comment: serial= takes a whole number 0 or more, not \"\""},
      {"serial=+3", "trusted comment: serial= takes a whole number 0 or more, not \"+3\""},
      {"serial=1 serial=2", "trusted comment: serial= is given twice"},
      {"expires=2027-02-30T00:00:00Z",
       "trusted comment: expires= takes a time YYYY-MM-DDTHH:MM:SSZ, not "
       "\"2027-02-30T00:00:00Z\""},
      {"expires=2027-06-01",
       "trusted comment: expires= takes a time YYYY-MM-DDTHH:MM:SSZ, not "
       "\"2027-06-01\""},
  };
  for (const auto& entry : bad) {  // not a structured binding: clang 14 cannot capture one
    const auto& comment = entry.first;
    SCOPED_TRACE(comment);
    EXPECT_THAT([&] { read_trusted_words(comment); }, ThrowsWhat<SignatureError>(entry.second));
  }
}

TEST(MinisignFiles, MalformedFilesAreRefusedByName) {
  using siteshelper::core::read_signature;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "signature file: expected 4 lines, found 1"},
      {"x\nRUQ=\ntrusted comment: \nAA==\n",
       "signature file: line 1 does not start with \"untrusted comment: \""},
      {"untrusted comment: \nRUQ\ntrusted comment: \nAA==\n",
       "signature file line 2: not Base64 of the expected length"},
      {"untrusted comment: \nRUQ=\ntrusted comment: \nAA==\n",
       "signature file: line 2 is not a signature (wrong length)"},
  };
  for (const auto& entry : cases) {
    const auto& text = entry.first;
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { read_signature(text); }, ThrowsWhat<SignatureError>(entry.second));
  }
  EXPECT_THAT([] { siteshelper::core::read_public_key("untrusted comment: x\nRWQ=\n"); },
              ThrowsWhat<SignatureError>("public key: not a minisign public key (wrong length)"));
}

// With the real minisign: what it signs verifies here, and what is signed here verifies there.
TEST(MinisignInterop, SignaturesAndKeysGoBothWays) {
  if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  sites_test::TempDir dir;
  const fs::path data = dir / "user.sites.bin";
  sites_test::write_file(data, "a token's bytes");
  // A key made by minisign -G -W: read here, signing for minisign -V, and its signatures
  // verified here.
  const fs::path theirs = dir / "theirs.key";
  const fs::path theirs_pub = dir / "theirs.pub";
  // -W makes a secret key without a password, so no later command stops to ask for one. ASSERT is
  // used because the steps below read the files this creates.
  ASSERT_EQ(minisign({"-G", "-W", "-p", theirs_pub.string(), "-s", theirs.string()}).status, 0);
  const siteshelper::core::MinisignPublicKey their_key =
      siteshelper::core::read_public_key(sites_test::read_file(theirs_pub));
  ASSERT_EQ(minisign({"-S", "-s", theirs.string(), "-m", data.string(), "-t",
                      "serial=7 expires=2027-06-01T00:00:00Z"})
                .status,
            0);
  const auto signed_there =
      siteshelper::core::read_signature(sites_test::read_file(data.string() + ".minisig"));
  EXPECT_NO_THROW(siteshelper::core::verify_signature(signed_there, their_key, "a token's bytes"));
  EXPECT_EQ(siteshelper::core::read_trusted_words(signed_there.trusted_comment).serial, 7u);
  // The same signature and key over other bytes must fail; without this, a verifier that accepts
  // everything would pass the check above.
  EXPECT_THROW(siteshelper::core::verify_signature(signed_there, their_key, "another token"),
               SignatureError);
  const MinisignSecretKey their_secret =
      siteshelper::core::read_secret_key(sites_test::read_file(theirs));
  // Replaces the signature minisign wrote, so that -V below judges the one made here.
  sites_test::write_file(data.string() + ".minisig",
                         siteshelper::core::sign_file("a token's bytes", their_secret, "serial=8"));
  const auto verified = minisign({"-V", "-p", theirs_pub.string(), "-m", data.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // minisign prints the trusted comment when it verifies, so this proves that the new comment was
  // the one checked.
  EXPECT_NE(verified.out.find("serial=8"), std::string::npos) << verified.out;
  // A key made here: minisign signs with it and verifies what it signs.
  const auto ours = siteshelper::core::generate_signing_key();
  sites_test::write_file(dir / "ours.key", ours.secret_file);
  sites_test::write_file(dir / "ours.pub", ours.public_file);
  const MinisignSecretKey our_secret = siteshelper::core::read_secret_key(ours.secret_file);
  sites_test::write_file(data.string() + ".minisig",
                         siteshelper::core::sign_file("a token's bytes", our_secret, "serial=9"));
  EXPECT_EQ(minisign({"-V", "-p", (dir / "ours.pub").string(), "-m", data.string()}).status, 0);
  const auto resigned =
      minisign({"-S", "-s", (dir / "ours.key").string(), "-m", data.string(), "-t", "serial=10"});
  // A failed run would leave the serial=9 signature in place, and the last check would then pass
  // on it. Stopping here prevents that.
  ASSERT_EQ(resigned.status, 0) << resigned.err;
  EXPECT_NO_THROW(siteshelper::core::verify_signature(
      siteshelper::core::read_signature(sites_test::read_file(data.string() + ".minisig")),
      siteshelper::core::read_public_key(ours.public_file), "a token's bytes"));
}

}  // namespace
