/*
 * Exercises SiteOper, an SQLite-backed store of site records, through its public calls and checks
 * the file it leaves behind. The tests run on a per-test temporary directory and reopen the file
 * with a second SiteOper or a raw sqlite::Connection when a result must be seen independently of
 * the object that wrote it. Table-driven cases cover refused files, kinds of writers and malformed
 * values. Tests of contention, permissions and a full disk fork child processes, which report back
 * through their exit status, because a failure recorded in a child's memory does not reach the
 * parent's test result.
 */
#include "app/db/site_oper.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.h"
#include "app/db/sqlite_internal.h"
#include "app/utils/terminal_text.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/forked.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace siteshelper::db {
namespace {

namespace fs = std::filesystem;
using sites_test::file_mode;
using sites_test::make_site;
using sites_test::read_file;
using sites_test::TempDir;
using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;
using sites_test::write_file;
using sites_test::write_sqlite_file;

::testing::AssertionResult contains(const char* text, const std::string& part) {
  // The result prints both strings when it fails, which a bare find() inside EXPECT_TRUE would
  // not. An empty part matches any text, so callers pass a real fragment.
  if (std::string_view(text).find(part) != std::string_view::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

// "<prefix><n>[-<m>].example". Built by appending: GCC 12 at -O3 misreports chains of
// "literal" + std::to_string() as overlapping copies (-Wrestrict).
std::string numbered_domain(const char* prefix, int n, int m = -1) {
  // The default m of -1 leaves the second number out, while 0 is kept: ("s", 5) gives "s5.example"
  // and ("w", 0, 0) gives "w0-0.example".
  std::string domain = prefix;
  domain += std::to_string(n);
  if (m >= 0) {
    domain += '-';
    domain += std::to_string(m);
  }
  domain += ".example";
  return domain;
}

// How the store's messages name it.
std::string where(const fs::path& file) {
  // Expected messages are built with the same quoting function, so a path with unusual characters
  // does not need its escaping spelled out in each test.
  return "site store " + siteshelper::utils::quoted_text(file.string());
}

// Order and duplicates are kept, so comparing the result with a literal vector checks the sort
// order as well as the contents.
std::vector<std::string> domains_of(const std::vector<Site>& sites) {
  std::vector<std::string> domains;
  for (const Site& site : sites) domains.push_back(site.domain);
  return domains;
}

// Asks through a connection of its own, so the answer is what the file holds and not what a
// SiteOper remembers. The value comes back as text, hence comparisons such as "2". The name is
// spliced in because SQLite cannot bind a parameter there.
std::string pragma(const fs::path& file, const std::string& name) {
  sqlite::Connection connection(file);
  sqlite::Statement statement = connection.prepare("PRAGMA " + name);
  EXPECT_TRUE(statement.step());
  return statement.column_text(0);
}

// The umask belongs to the whole process, so it is put back on scope exit, even when an ASSERT
// returns early; otherwise later tests would create their files under the changed mask. umask()
// returns the mask it replaces, so one call both saves and sets.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// GoogleTest builds a new fixture for each test, so each one starts without a file at db_. dir_
// has to be declared before db_, whose initialiser uses it.
class SiteOperTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path db_ = dir_ / "user.db";
};

TEST_F(SiteOperTest, CreatesPrivateWalStoreEvenUnderPermissiveUmask) {
  // With a mask of 0 the kernel removes no permission bits, so the 0600 and 0700 seen below must
  // come from the modes the store itself sets.
  const ScopedUmask umask(0);
  const fs::path file = dir_ / "new" / "dir" / "user.db";
  SiteOper store(file);
  // The insert puts content in the WAL, and the store stays open until the end of the test: SQLite
  // deletes the -wal file when the last connection closes cleanly, and the checks on it would then
  // find nothing.
  store.add(make_site("example.org"));

  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(dir_ / "new"), 0700u);
  EXPECT_EQ(file_mode(dir_ / "new" / "dir"), 0700u);
  // SQLite's side files carry the secrets too until a checkpoint.
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
  EXPECT_EQ(file_mode(file.string() + "-wal"), 0600u);
  EXPECT_EQ(pragma(file, "journal_mode"), "wal");
  EXPECT_EQ(pragma(file, "user_version"), "2");
}

TEST_F(SiteOperTest, MigratesAnEmptyFileAndKeepsDataAcrossReopen) {
  // What a first run leaves when it is killed before SQLite writes the schema.
  write_file(db_, "");
  // An empty file that others can read is refused (see the 0644 case in kUnusableFiles), so the
  // mode is narrowed to 0600 for this one to be accepted.
  fs::permissions(db_, fs::perms::owner_read | fs::perms::owner_write);
  {
    // The inner scope closes the store, so the record checked further down has to come from the
    // file.
    SiteOper store(db_);
    store.add(make_site("example.org"));
  }
  EXPECT_EQ(pragma(db_, "user_version"), "2");
  SiteOper reopened(db_);
  EXPECT_EQ(domains_of(reopened.list()), std::vector<std::string>{"example.org"});
}

TEST_F(SiteOperTest, DefaultConstructorOpensUserDbInConfigDir) {
  // The settings are shared by the whole process. The test changes a copy and puts the old ones
  // back at the end; the EXPECT checks in between do not return, so a failed one still reaches
  // that last line.
  const auto old = core::settings();
  core::Settings settings = *old;
  settings.CONFIG_DIR = dir_ / "config";
  core::set_settings(settings);
  {
    SiteOper store;
    EXPECT_EQ(store.path(), dir_ / "config" / "user.db");
    EXPECT_TRUE(fs::is_regular_file(store.path()));
  }
  core::set_settings(*old);
}

// Each case prepares a file that must be refused with an error naming it, byte for byte
// untouched.
struct UnusableFile {
  // Also serves as the file's name in the temporary directory, so labels must be unique and free
  // of slashes.
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they get is
  // the path.
  void (*prepare)(const fs::path& file);
  // A fragment that the error must contain, not the whole message.
  const char* message;
};

// The mode is set after the write because the umask applies to creation but not to chmod: under a
// umask of 022 a file created with 0666 would end up as 0644 and test another case.
void write_with_mode(const fs::path& file, unsigned mode) {
  write_file(file, "");
  fs::permissions(file, static_cast<fs::perms>(mode));
}

const UnusableFile kUnusableFiles[] = {
    {"text", [](const fs::path& f) { write_file(f, std::string(8192, 'x') + "not a database\n"); },
     "not a usable SQLite database"},
    {"sqlite header, garbage pages",
     [](const fs::path& f) {
       // The explicit length 16 keeps the NUL that ends SQLite's header string. Built from the
       // literal alone, the string would stop at that NUL and be 15 bytes long, so the file would
       // no longer start with a valid header.
       write_file(f, std::string("SQLite format 3\0", 16) + std::string(8192, '\xa5'));
     },
     "not a usable SQLite database"},
    {"newer schema", [](const fs::path& f) { write_sqlite_file(f, "PRAGMA user_version = 7"); },
     "schema version 7"},
    {"negative schema", [](const fs::path& f) { write_sqlite_file(f, "PRAGMA user_version = -1"); },
     "schema version -1"},
    {"another program's database",
     [](const fs::path& f) {
       // This file keeps SQLite's default user_version of 0, the same as a brand new database, so
       // the version alone cannot show that it belongs to something else; its contents have to.
       write_sqlite_file(f, "CREATE TABLE sites (x); INSERT INTO sites VALUES (1)");
     },
     "some other program"},
    // Files another user could have swapped in, or that this program did not make.
    {"world-writable", [](const fs::path& f) { write_with_mode(f, 0666); }, "chmod 600"},
    {"group-writable", [](const fs::path& f) { write_with_mode(f, 0620); }, "chmod 600"},
    {"empty, readable by others", [](const fs::path& f) { write_with_mode(f, 0644); },
     "did not make"},
};

// ADD_FAILURE runs only when the constructor returns. An exception of another type is not caught
// here and fails the test too, so the refusal has to be a SiteStoreError.
TEST_F(SiteOperTest, RefusesUnusableFilesAndLeavesThemUntouched) {
  for (const UnusableFile& c : kUnusableFiles) {
    SCOPED_TRACE(c.label);
    const fs::path file = dir_ / (std::string(c.label) + ".db");
    c.prepare(file);
    const std::string before = read_file(file);
    try {
      SiteOper store(file);
      ADD_FAILURE() << "opened";
    } catch (const SiteStoreError& error) {
      EXPECT_TRUE(contains(error.what(), file.string()));
      EXPECT_TRUE(contains(error.what(), c.message));
    }
    // Read after the try block, when no SiteOper for the file exists any more, so changes made
    // while closing would show up as well.
    EXPECT_EQ(read_file(file), before);
  }
}

TEST_F(SiteOperTest, RefusesADirectoryAtThePath) {
  fs::create_directories(db_);
  try {
    SiteOper store(db_);
    ADD_FAILURE() << "opened";
  } catch (const SiteStoreError& error) {
    EXPECT_TRUE(contains(error.what(), db_.string()));
    EXPECT_TRUE(contains(error.what(), "not a regular file"));
  }
}

TEST_F(SiteOperTest, DamagedPagesAreReportedWithThePath) {
  {
    // Leaving this scope closes the store, and SQLite then moves the WAL into the main file.
    // Without that, the bytes read next could lack most of the records. The 300 records make the
    // file larger than three pages, 12288 bytes, which is asserted before the overwrite.
    SiteOper store(db_);
    for (int i = 0; i < 300; ++i) store.add(make_site(numbered_domain("s", i)));
  }
  std::string bytes = read_file(db_);
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // The first page stays intact, so the file still has a valid header and the damage is met only
  // when later pages are read. The error may come from opening or from list(), and the try block
  // covers both.
  std::fill(bytes.begin() + 4096, bytes.end(), '\xa5');  // every page after the first
  write_file(db_, bytes);
  try {
    SiteOper store(db_);
    store.list();
    ADD_FAILURE() << "read a damaged file";
  } catch (const SiteStoreError& error) {
    EXPECT_TRUE(contains(error.what(), db_.string()));
  }
}

TEST_F(SiteOperTest, AddNormalisesTheDomainAndStampsTheRecord) {
  SiteOper store(db_);
  const Site stored = store.add(make_site("https://User@WWW.Example.org:8443/a?b#c"));
  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(stored.domain, "www.example.org");
  // Matches a fixed-width UTC time with milliseconds, such as 2024-01-01T00:00:00.000Z. The fixed
  // width is what lets other tests compare two stamps as plain text.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // Asserted, not just expected, because the optionals are dereferenced on the next line.
  ASSERT_TRUE(stored.created_at && stored.updated_at);
  EXPECT_TRUE(std::regex_match(*stored.created_at, utc)) << *stored.created_at;
  EXPECT_EQ(stored.created_at, stored.updated_at);
  EXPECT_EQ(store.get_by_domain("www.example.org"), stored);
}

TEST_F(SiteOperTest, GetByDomainMatchesExactly) {
  SiteOper store(db_);
  store.add(make_site("www.example.org"));
  store.add(make_site("other.example"));
  // get_by_domain does not normalise its argument, so other spellings of a stored host find
  // nothing. The "%" row would match under LIKE, and the rows with quotes would match if the text
  // were pasted into the SQL instead of bound.
  const struct {
    const char* domain;
    bool found;
  } cases[] = {
      {"www.example.org", true},
      {"WWW.EXAMPLE.ORG", false},
      {"https://www.example.org/", false},
      {"example.org", false},
      {"www.example.org.", false},
      {" www.example.org", false},
      {"www.example.or", false},
      {"%", false},
      {"x' OR 1=1 --", false},
      {"' OR ''='", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto site = store.get_by_domain(c.domain);
    EXPECT_EQ(site.has_value(), c.found) << c.domain;
    if (site) {
      EXPECT_EQ(site->domain, c.domain);
    }
  }
}

TEST_F(SiteOperTest, RejectsDomainsWithoutAHost) {
  SiteOper store(db_);
  // Each text leaves no usable host: nothing at all, a scheme alone, a path with an empty host,
  // and a name with a terminal escape character in it.
  for (const std::string domain : {"", "https://", "http:///path", "bad\x1b[2J.example"}) {
    SCOPED_TRACE(domain);
    // The expected message has no "site store" prefix, since the free function normalised_domain
    // has no file to name and add() must give the same text.
    const std::string refused = "not a valid domain: " + siteshelper::utils::quoted_text(domain);
    EXPECT_THAT([&] { store.add(make_site(domain)); }, ThrowsWhat<SiteStoreError>(refused));
    EXPECT_THAT([&] { siteshelper::db::normalised_domain(domain); },
                ThrowsWhat<SiteStoreError>(refused));
  }
  EXPECT_TRUE(store.list().empty());
  // Shows that the dot after the host goes too: "Example.ORG.:8443" becomes "example.org".
  EXPECT_EQ(siteshelper::db::normalised_domain("https://User@Example.ORG.:8443/a"), "example.org");
}

TEST_F(SiteOperTest, FindTakesTheDomainAsStoredElseAsTyped) {
  SiteOper store(db_);
  store.add(make_site("example.org"));
  {
    // A record another program wrote with its domain not in normal form.
    sqlite::Connection connection(db_);
    connection.exec("UPDATE sites SET domain = 'Odd.Example' WHERE domain = 'example.org'");
  }
  // The text as given is looked up as well as its normal form. If find() only normalised, it would
  // ask for "odd.example" and miss this record.
  EXPECT_EQ(store.find("Odd.Example")->domain, "Odd.Example");
  // Stored domains compare with case, and "odd.example" is already in normal form, so neither
  // lookup reaches "Odd.Example".
  EXPECT_EQ(store.find("odd.example"), std::nullopt);
  store.add(make_site("plain.example"));
  for (const char* typed : {"plain.example", "PLAIN.example.", "https://plain.example/x"}) {
    SCOPED_TRACE(typed);
    const auto found = store.find(typed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->domain, "plain.example");
  }
  EXPECT_EQ(store.find("other.example"), std::nullopt);
  // Text without a host is simply not found here, whereas add() and remove() throw for it.
  EXPECT_EQ(store.find(""), std::nullopt);
}

TEST_F(SiteOperTest, OneRecordPerDomain) {
  SiteOper store(db_);
  store.add(make_site("example.org"));
  const Site other = store.add(make_site("other.example"));
  try {
    // The clash appears only after normalisation, when the address is reduced to "example.org".
    // The exception carries that normalised domain, not the text that was typed.
    store.add(make_site("https://EXAMPLE.org/another/page"));
    ADD_FAILURE() << "added a second example.org";
  } catch (const DuplicateDomain& error) {
    EXPECT_EQ(error.domain(), "example.org");
    EXPECT_TRUE(contains(error.what(), "\"example.org\" already exists"));
    EXPECT_TRUE(contains(error.what(), db_.string()));
  }
  // A rename through update() can break uniqueness as well, so it must raise the same error and
  // leave the record under its old domain.
  Site renamed = other;
  renamed.domain = "example.org";
  EXPECT_THAT([&] { store.update(renamed); },
              ThrowsWhat<DuplicateDomain>(where(db_) +
                                          ": a site with domain \"example.org\" already exists"));
  EXPECT_EQ(store.get_by_domain("other.example"), other);
  EXPECT_EQ(store.list().size(), 2u);
}

TEST_F(SiteOperTest, ListsByPriorityThenIdAndListActiveSkipsInactive) {
  SiteOper store(db_);
  // Lower priorities come first and ids break ties: a.example and a2.example both have priority 1,
  // and a.example was added earlier. off.example has priority 0, so list() puts it between
  // neg.example (-5) and a.example, while list_active() leaves it out.
  store.add(make_site("c.example", 3));
  store.add(make_site("a.example", 1));
  store.add(make_site("off.example", 0, /*active=*/false));
  store.add(make_site("b.example", 2));
  store.add(make_site("a2.example", 1));
  store.add(make_site("neg.example", -5));
  EXPECT_EQ(domains_of(store.list_active()),
            (std::vector<std::string>{"neg.example", "a.example", "a2.example", "b.example",
                                      "c.example"}));
  EXPECT_EQ(domains_of(store.list()),
            (std::vector<std::string>{"neg.example", "off.example", "a.example", "a2.example",
                                      "b.example", "c.example"}));
}

// Sets the optional fields to values that differ from unset. The limits 0 and -1 are deliberate
// edge cases, since a store that treated non-positive numbers as missing would lose them. A rate
// window holds seconds, a count and a kind of visit, an empty kind meaning every visit: {60, 4,
// ""} is 4 visits in 60 seconds, and 2'592'000 seconds are 30 days.
Site full_site() {
  Site site = make_site("full.example", 7);
  site.url = "https://full.example/";
  site.cookie = "sid=1; path=/";
  site.ua = "agent/1.0";
  site.apikey = "key";
  site.token = "token";
  site.proxy = "socks5://127.0.0.1:1080";
  site.timeout = 30;
  site.public_ = true;
  site.note = "note";
  site.limit_interval = 0;
  site.limit_count = -1;
  site.limit_seconds = 3600;
  site.rate_windows = {{60, 4, ""}, {2'592'000, 25, "download"}};
  return site;
}

TEST_F(SiteOperTest, EveryFieldRoundTripsIncludingUnsetAndNonPositiveLimits) {
  SiteOper store(db_);
  Site bare = make_site("bare.example");
  // An empty name must come back as an empty string; the column is NOT NULL, so it may not turn
  // into an absent value.
  bare.name.clear();
  bare.is_active = false;
  for (Site site : {full_site(), bare}) {
    const Site stored = store.add(site);
    // The id and the two times are chosen by the store. Copying them into the input lets one ==
    // cover the whole record, so a field that is lost or swapped shows up.
    site.id = stored.id;
    site.created_at = stored.created_at;
    site.updated_at = stored.updated_at;
    EXPECT_EQ(stored, site);
    EXPECT_EQ(store.get_by_domain(site.domain), site);
  }
}

TEST_F(SiteOperTest, HostileStringsAreStoredAsData) {
  // The NUL case passes its length, 8, since the string would otherwise end after "nul". The last
  // entry, at 100000 bytes, is larger than the largest SQLite page, so its text has to spread over
  // several pages.
  const std::string hostile[] = {
      "x' OR 1=1 --",
      "'); DROP TABLE sites; --",
      std::string("nul\0byte", 8),
      "line\nbreak\ttab\rreturn",
      "\"double\" \\ back`tick`",
      "?1 ?2 :name @x $y",
      "%s%n%x",
      "ünïcødé ✓ 🚀",
      std::string(100000, 'z'),
  };
  SiteOper store(db_);
  int n = 0;
  for (const std::string& text : hostile) {
    // The domain stays an ordinary one because it is checked and normalised; the odd text goes
    // into the fields that are stored as they are.
    Site site = make_site(numbered_domain("h", n++));
    site.name = text;
    site.url = site.cookie = site.ua = site.apikey = site.token = site.proxy = site.note = text;
    const Site stored = store.add(site);
    const auto read = store.get_by_domain(stored.domain);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, text);
    EXPECT_EQ(read->note, text);
    EXPECT_EQ(read->cookie, text);
    EXPECT_EQ(*read, stored);
  }
  EXPECT_EQ(store.list().size(), std::size(hostile));
}

TEST_F(SiteOperTest, UpdateReplacesFieldsAndKeepsCreatedAt) {
  SiteOper store(db_);
  const Site original = store.add(full_site());
  // The copy keeps the id, and the id is what update() finds the record by; that is why the domain
  // can change in the same call.
  Site changed = original;
  changed.domain = "HTTPS://Renamed.Example/";
  changed.priority = 2;
  changed.cookie.reset();
  changed.limit_count = 5;
  changed.is_active = false;
  changed.created_at = "1970-01-01T00:00:00.000Z";  // owned by the store
  const Site stored = store.update(changed);

  EXPECT_EQ(stored.domain, "renamed.example");
  EXPECT_EQ(stored.cookie, std::nullopt);
  EXPECT_EQ(stored.limit_count, 5);
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.created_at, original.created_at);
  // Greater or equal, because both writes can fall within the same millisecond.
  EXPECT_GE(*stored.updated_at, *original.updated_at);
  EXPECT_EQ(store.get_by_domain("renamed.example"), stored);
  EXPECT_EQ(store.get_by_domain("full.example"), std::nullopt);

  // The store has held only one record, so an id 100 higher cannot exist. update() must report
  // that instead of inserting a new row.
  changed.id = original.id + 100;
  try {
    store.update(changed);
    ADD_FAILURE() << "updated a missing id";
  } catch (const SiteStoreError& error) {
    EXPECT_TRUE(contains(error.what(), "no site with id " + std::to_string(changed.id)));
  }
}

TEST_F(SiteOperTest, RemoveTakesTheDomainAsTyped) {
  SiteOper store(db_);
  store.add(make_site("example.org"));
  store.add(make_site("keep.example"));
  EXPECT_TRUE(store.remove("https://Example.org/some/page"));
  // The second call names a record that is already gone, which is a plain false. Text without a
  // host is an error instead, as the last check of this test shows.
  EXPECT_FALSE(store.remove("example.org"));
  EXPECT_EQ(domains_of(store.list()), std::vector<std::string>{"keep.example"});
  EXPECT_THAT([&] { store.remove(""); }, ThrowsWhat<SiteStoreError>("not a valid domain: \"\""));
}

// Writers in separate processes open the same, not yet existing, file at once: the creation,
// the migration and every insert must survive the contention.
TEST_F(SiteOperTest, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kSitesEach = 40;
  int gate[2];
  // The pipe serves as a starting gate: nothing is written to it, and the children block in read()
  // until the last write end is closed, which gives them end of file at the same moment.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child first closes its own copy of the write end; if it kept it, its read() would wait
    // for ever. It leaves through _exit, so it runs neither the fixture's destructors nor the
    // remaining tests.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // released together when the parent closes the pipe
      int status = 0;
      try {
        SiteOper store(db_);
        for (int i = 0; i < kSitesEach; ++i) {
          store.add(make_site(numbered_domain("p", p, i)));
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "writer %d: %s\n", p, error.what());
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // The gate must be open before this loop, or the parent would wait for children that are
  // themselves waiting.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status is meaningful only after a normal exit, so a child killed by a signal fails
    // the first half of the condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const auto sites = SiteOper(db_).list();
  const auto domains = domains_of(sites);
  // The domains go through a set, so the check counts distinct ones: 4 processes with 40 sites
  // each must give 160.
  EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()).size(),
            static_cast<std::size_t>(kProcesses * kSitesEach));
}

TEST_F(SiteOperTest, OneObjectServesConcurrentThreads) {
  SiteOper store(db_);
  // Added before the threads start, so the readers can demand a non-empty listing and find this
  // record from their first round on.
  store.add(make_site("fixed.example"));
  constexpr int kWriters = 2;
  constexpr int kSitesEach = 30;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&store, w] {
      for (int i = 0; i < kSitesEach; ++i) {
        store.add(make_site(numbered_domain("w", w, i)));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&store] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(store.list_active().empty());
        EXPECT_TRUE(store.get_by_domain("fixed.example"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The fixed record plus 2 writers with 30 sites each: 61.
  EXPECT_EQ(store.list_active().size(), 1u + kWriters * kSitesEach);
}

// Every listing answers with the file's contents at the time of the call, however it was
// written since the previous listing. A fresh object, which has read nothing yet, is the
// reference.
void expect_current(const SiteOper& store, const fs::path& file) {
  // No writer may be running when this is called. The two objects are read one after the other, so
  // a commit in between would make correct listings differ.
  const SiteOper fresh(file);
  EXPECT_EQ(store.list_active(), fresh.list_active());
  EXPECT_EQ(store.list(), fresh.list());
}

// One change to the records, made through the given writer's own SiteOper.
struct Change {
  const char* label;
  void (*apply)(SiteOper& writer);
};

// Changes reread the record through the writer's own store, which gives update() the right id and
// current fields. A missing record throws, so in a child process it turns into a failing exit
// status instead of the use of an empty optional.
Site stored_site(const SiteOper& store, const char* domain) {
  auto site = store.get_by_domain(domain);
  if (!site) throw std::runtime_error(std::string("no site ") + domain);
  return *site;
}

// The order matters, as each change builds on the ones before it, starting from a store that holds
// a.example at priority 1. b.example arrives with priority 2, moves ahead of a.example with 0, is
// the only active record once a.example is switched off, and is then removed. The last change
// alters list() but not list_active(). Run the table from start to end on a store of its own.
const Change kChanges[] = {
    {"add", [](SiteOper& w) { w.add(make_site("b.example", 2)); }},
    {"change a field only",
     [](SiteOper& w) {
       Site a = stored_site(w, "a.example");
       // Neither the number of records nor their order changes, so a check based on those alone
       // would miss this write.
       a.note = "changed";
       w.update(a);
     }},
    {"reorder",
     [](SiteOper& w) {
       Site b = stored_site(w, "b.example");
       b.priority = 0;
       w.update(b);
     }},
    {"deactivate",
     [](SiteOper& w) {
       Site a = stored_site(w, "a.example");
       a.is_active = false;
       w.update(a);
     }},
    {"remove", [](SiteOper& w) { w.remove("b.example"); }},
    {"add inactive", [](SiteOper& w) { w.add(make_site("c.example", 1, /*active=*/false)); }},
};

// How a change reaches the file: a second object in this process, or another process.
struct Writer {
  const char* label;
  // Returns only when the change is committed, because the caller compares listings straight
  // afterwards.
  void (*run)(const fs::path& file, const Change& change);
};

// Runs `body` on a store of its own in a child process; returns the child's pid.
pid_t fork_writer(const fs::path& file, const std::function<void(SiteOper&)>& body) {
  // The child opens its own store after the fork, since an SQLite connection must not be carried
  // over into a child and used there. That store is closed at the end of the try block, before
  // _exit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 0;
    try {
      SiteOper store(file);
      // Only an exception turns into exit status 1. A failed EXPECT inside the body would be
      // recorded in the child alone, so bodies should throw to report a problem.
      body(store);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "writer: %s\n", error.what());
      status = 1;
    }
    ::_exit(status);
  }
  EXPECT_GE(pid, 0);
  return pid;
}

// Returns void because ASSERT macros leave the function with a bare return. Waiting also reaps the
// child, so call this once for each pid.
void expect_exit_ok(pid_t pid) {
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

const Writer kWriters[] = {
    {"another object",
     [](const fs::path& file, const Change& change) {
       SiteOper other(file);
       change.apply(other);
     }},
    {"another process",
     [](const fs::path& file, const Change& change) {
       // Waits for the child before returning, so the captured references stay valid and the
       // change is in the file when the listings are compared.
       expect_exit_ok(fork_writer(file, [&](SiteOper& other) { change.apply(other); }));
     }},
};

TEST_F(SiteOperTest, ListingsShowOtherWritersCommitsOnTheNextCall) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.label);
    // Each kind of writer gets a new file, because kChanges expects to start with a.example alone.
    const fs::path file = dir_ / (std::string(writer.label) + ".db");
    SiteOper store(file);
    store.add(make_site("a.example", 1));
    for (const Change& change : kChanges) {
      SCOPED_TRACE(change.label);
      store.list_active();  // read before the change, as a caller asking repeatedly would
      store.list();
      writer.run(file, change);
      expect_current(store, file);
    }
  }
}

TEST_F(SiteOperTest, ListingsShowOwnWritesOnTheNextCall) {
  SiteOper store(db_);
  store.add(make_site("a.example", 1));
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.label);
    // The listings are read before each change so that anything the object keeps from them is out
    // of date by the time its own write is done.
    store.list_active();
    store.list();
    change.apply(store);
    expect_current(store, db_);
  }
  // A refused write leaves the listings as they were, and correct.
  const auto before = store.list();
  EXPECT_THAT([&] { store.add(make_site("a.example")); },
              ThrowsWhat<DuplicateDomain>(where(db_) +
                                          ": a site with domain \"a.example\" already exists"));
  EXPECT_EQ(store.list(), before);
  expect_current(store, db_);
}

TEST_F(SiteOperTest, EachListingIsTheCallersOwnCopy) {
  SiteOper store(db_);
  store.add(make_site("a.example", 1));
  store.add(make_site("off.example", 2, /*active=*/false));
  auto active = store.list_active();
  auto all = store.list();
  // Copied before the scribbling, as the reference for what the store must still return. If the
  // returned vectors shared storage with the store, the edits below would appear in the next
  // listing.
  const auto active_before = active;
  const auto all_before = all;
  active.front().name = "scribbled";
  active.push_back(make_site("extra.example"));
  all.clear();
  EXPECT_EQ(store.list_active(), active_before);
  EXPECT_EQ(store.list(), all_before);
}

// Readers on one object while another object writes: each listing is one consistent state of
// the file, and no listing goes back to an older state than the reader saw before.
TEST_F(SiteOperTest, ConcurrentListingsFollowAnotherObjectsWrites) {
  constexpr int kAdds = 40;
  SiteOper store(db_);
  // The priority of -1 puts this record ahead of the added ones, so readers always have a first
  // entry they can name.
  store.add(make_site("fixed.example", -1));
  std::thread writer([this] {
    SiteOper other(db_);
    for (int i = 0; i < kAdds; ++i) other.add(make_site(numbered_domain("w", i)));
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&store] {
      std::size_t seen = 0;
      for (int i = 0; i < 100; ++i) {
        // After three additions a reader sees fixed.example, w0, w1 and w2, so the entry at index
        // k must be w(k-1). A gap or a swapped pair would mean that the listing mixes two states
        // of the file.
        const auto sites = store.list_active();
        ASSERT_FALSE(sites.empty());
        EXPECT_EQ(sites.front().domain, "fixed.example");
        // Records are added in id order at one priority, so every state lists a prefix.
        for (std::size_t k = 1; k < sites.size(); ++k) {
          EXPECT_EQ(sites[k].domain, numbered_domain("w", static_cast<int>(k - 1)));
        }
        // Records are only added here, so a shorter listing than the last one would be an older
        // state.
        EXPECT_GE(sites.size(), seen);
        seen = sites.size();
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  // The writer and the readers are joined by now, so the total is settled at 1 + 40 = 41, and
  // expect_current can compare two reads without a commit falling between them.
  EXPECT_EQ(store.list_active().size(), 1u + kAdds);
  expect_current(store, db_);
}

// The read and the write of one change are one transaction: two processes changing
// different fields of one record, each many times, lose none of each other's changes.
TEST_F(SiteOperTest, ConcurrentChangesOfDifferentFieldsAllSurvive) {
  constexpr int kChanges = 150;
  SiteOper(db_).add(make_site("shared.example"));
  using Field = std::optional<std::int64_t> Site::*;
  // Each child raises a field that the other one does not touch. If a change were read outside its
  // write transaction, writing the whole record back would restore an old value of the other
  // field, and a final count would fall short of 150.
  const Field fields[] = {&Site::limit_count, &Site::limit_seconds};
  std::vector<pid_t> children;
  for (const Field field : fields) {
    children.push_back(fork_writer(db_, [&](SiteOper& store) {
      for (int i = 0; i < kChanges; ++i) {
        // An unset limit counts as 0, so the first call stores 1 and the 150th stores 150.
        store.modify("shared.example",
                     [&](Site& site) { site.*field = (site.*field).value_or(0) + 1; });
      }
    }));
  }
  for (const pid_t pid : children) expect_exit_ok(pid);
  const auto site = SiteOper(db_).get_by_domain("shared.example");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->limit_count, kChanges);
  EXPECT_EQ(site->limit_seconds, kChanges);
}

TEST_F(SiteOperTest, ModifyChangesOnlyWhatItIsGivenAndFindsTheRecordAsTyped) {
  SiteOper store(db_);
  const Site original = store.add(full_site());
  const auto changed = store.modify("HTTPS://Full.Example/x", [](Site& site) { site.note = "n"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->note, "n");
  EXPECT_EQ(changed->cookie, original.cookie);
  EXPECT_EQ(changed->domain, original.domain);
  bool called = false;
  // With no such record the callback must not run at all; the flag checks that separately from the
  // empty result.
  EXPECT_EQ(store.modify("none.example", [&](Site&) { called = true; }), std::nullopt);
  EXPECT_FALSE(called);
}

TEST_F(SiteOperTest, RefusesADanglingLinkAsSuch) {
  // Opening a path for creation normally follows a link and makes its target. The check that
  // gone.db does not exist proves that the refusal comes before anything is created.
  fs::create_symlink(dir_ / "gone.db", db_);
  try {
    SiteOper store(db_);
    ADD_FAILURE() << "opened a dangling link";
  } catch (const SiteStoreError& error) {
    EXPECT_TRUE(contains(error.what(), "dangling symbolic link"));
    EXPECT_FALSE(fs::exists(dir_ / "gone.db"));
  }
}

TEST_F(SiteOperTest, RefusesAStoreOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // The temporary store is closed at the end of this statement, so the file is complete before it
  // changes owner.
  SiteOper(db_).add(make_site("example.org"));
  ASSERT_EQ(::chown(db_.c_str(), 65534, 65534), 0);
  try {
    SiteOper store(db_);
    ADD_FAILURE() << "opened";
  } catch (const SiteStoreError& error) {
    EXPECT_TRUE(contains(error.what(), "owned by uid 65534"));
    EXPECT_TRUE(contains(error.what(), "chown"));
  }
}

// Runs `body` as a user who may read but not write the store: this user when not root, else
// another user in a child process (root may write anything).
void as_reader(const fs::path& dir, const std::function<void()>& body) {
  // File modes bind an ordinary user, so the chmod calls made by the test are enough and the body
  // runs in this process.
  if (::geteuid() != 0) {
    body();
    return;
  }
  // The store refuses a file that belongs to another user, so the reader has to own everything it
  // opens. lchown changes a link itself and not its target. The iterator does not return the
  // starting directory, which is why that gets a chown of its own.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root's, the process may not
    // change its group. Status 2 tells this setup failure from a failed check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Checks that fail in here are recorded only in the child's copy of the test state, so
    // HasFailure() is turned into the exit status for the parent to see.
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(SiteOperTest, ReadOnlyStoresServeReadsAndNameWhyWritesFail) {
  const fs::path dir = dir_ / "store";
  const fs::path file = dir / "user.db";
  // Closing this temporary store lets SQLite fold the WAL into the main file and remove it, so the
  // single file holds the record before the modes are tightened.
  SiteOper(file).add(make_site("example.org"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // for the other user, when root
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  // Without write permission on the directory no -wal or -shm file can be created next to the
  // store, so reading has to work without them.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  as_reader(dir, [&] {
    try {
      SiteOper store(file);
      EXPECT_EQ(domains_of(store.list()), std::vector<std::string>{"example.org"});
      EXPECT_TRUE(store.get_by_domain("example.org"));
      // The inner try accepts an error from add() alone. One from opening or reading reaches the
      // outer handler and counts as a failure.
      try {
        store.add(make_site("new.example"));
        ADD_FAILURE() << "wrote to a read-only store";
      } catch (const SiteStoreError& error) {
        EXPECT_TRUE(contains(error.what(), "can only be read: the file is not writable"));
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    try {
      SiteOper store(dir / "sub" / "user.db");
      ADD_FAILURE() << "created a store in a read-only directory";
    } catch (const SiteStoreError& error) {
      // The fragment stops before the closing quote, and the directory to be named is the existing
      // one that cannot be written to, not the missing "sub" inside it.
      EXPECT_TRUE(contains(error.what(), "is the directory " + std::string("\"") + dir.string()));
    }
  });
  ::chmod(dir.c_str(), 0700);  // so that the temporary directory can be removed
}

// The store's own table is STRICT and would reject the values these cases need. Columns declared
// without a type keep a value in the form it is given. The column names and their order are the
// ones the store uses, and user_version is left alone, so the file still opens as a current store.
void recreate_without_strict(const fs::path& file) {
  sqlite::Connection connection(file);
  connection.exec(
      "DROP TABLE sites; CREATE TABLE sites (id INTEGER PRIMARY KEY, name, domain, url, "
      "priority, cookie, ua, apikey, token, proxy, timeout, public, note, is_active, "
      "limit_interval, limit_count, limit_seconds, created_at, updated_at, rate_windows)");
}

TEST_F(SiteOperTest, StoredValuesOfTheWrongKindNameTheRowAndColumn) {
  struct Case {
    const char* column;
    const char* value;  // SQL
  };
  // Each pair is a wrong type, or a right type with an impossible value: 2 is an integer but not a
  // flag, 1e300 does not fit a 64-bit integer, X'FF' is text that is not UTF-8, and '60:0' is a
  // window that allows no visits.
  const Case cases[] = {
      {"limit_count", "'two'"},    {"is_active", "'yes'"}, {"is_active", "2"},
      {"limit_interval", "1e300"}, {"name", "NULL"},       {"note", "CAST(X'FF' AS TEXT)"},
      {"priority", "X'01'"},       {"rate_windows", "60"}, {"rate_windows", "'60:0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    // The index &c - cases keeps the file names apart, since is_active and rate_windows occur
    // twice.
    const fs::path file = dir_ / (std::string(c.column) + std::to_string(&c - cases) + ".db");
    { SiteOper store(file); }
    recreate_without_strict(file);
    {
      sqlite::Connection connection(file);
      connection.exec(
          "INSERT INTO sites VALUES (7, 'n', 'example.org', NULL, 1, NULL, NULL, NULL, NULL, "
          "NULL, NULL, 0, NULL, 1, NULL, NULL, NULL, 't', 't', NULL)");
      connection.exec(std::string("UPDATE sites SET ") + c.column + " = " + c.value);
    }
    SiteOper store(file);
    const std::string named = where(file) + ": row id 7, column " + c.column + " ";
    EXPECT_THAT([&] { store.list(); }, ThrowsWhere<SiteStoreError>(named));
    // The rows with is_active set to 'yes' or 2 matter most here: a query that selected only
    // is_active = 1 would skip them silently, yet list_active() must report them as well.
    EXPECT_THAT([&] { store.list_active(); }, ThrowsWhere<SiteStoreError>(named));
  }
}

TEST_F(SiteOperTest, RateWindowsRoundTripAndBadOnesAreNotStored) {
  SiteOper store(db_);
  const Site stored = store.add(full_site());
  EXPECT_EQ(store.get_by_domain("full.example")->rate_windows, full_site().rate_windows);
  {
    sqlite::Connection connection(db_);
    sqlite::Statement row = connection.prepare("SELECT rate_windows FROM sites");
    ASSERT_TRUE(row.step());
    // A window is written as seconds:count, with :kind added when there is one, and commas
    // separate the windows.
    EXPECT_EQ(row.column_text(0), "60:4,2592000:25:download");
  }
  // No windows is NULL, as in a store from before they existed.
  Site cleared = stored;
  cleared.rate_windows.clear();
  EXPECT_EQ(store.update(cleared).rate_windows, std::vector<RateWindow>{});
  {
    sqlite::Connection connection(db_);
    sqlite::Statement row = connection.prepare("SELECT rate_windows IS NULL FROM sites");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_int64(0), 1);
  }

  const std::string refused =
      "the rate windows of site \"full.example\": rate window \"0:4\": the seconds must be a "
      "whole number from 1 to 31622400, not \"0\"; they were not stored";
  // Zero seconds lies outside the permitted range of 1 to 31622400. The message must name the site
  // and quote the window in its stored form, "0:4".
  EXPECT_THAT([&] { store.modify("full.example", [](Site& s) {
                      s.rate_windows = {{0, 4, ""}};
                    }); },
              ThrowsWhat<SiteStoreError>(refused));
  Site bad = full_site();
  // A new domain keeps the duplicate-domain error out of the way, so the refusal can only be about
  // the windows.
  bad.domain = "bad.example";
  // Two windows of the same length and kind contradict each other even though each is valid alone.
  bad.rate_windows = {{60, 4, ""}, {60, 5, ""}};
  EXPECT_THAT(
      [&] { store.add(bad); },
      ThrowsWhat<SiteStoreError>(
          "the rate windows of site \"bad.example\": rate windows \"60:4\" and \"60:5\" "
          "both limit every kind of visit over 60 seconds; keep one; they were not stored"));
  // Neither refusal may leave a trace: bad.example was not added, and full.example still has the
  // empty list from the update before.
  EXPECT_EQ(domains_of(store.list()), std::vector<std::string>{"full.example"});
  EXPECT_EQ(store.get_by_domain("full.example")->rate_windows, std::vector<RateWindow>{});
}

// The schema before the rolling windows, as a store file written then holds it.
void write_store_without_windows(const fs::path& file) {
  // Version 1 of the schema, without the rate_windows column. The row is inserted by position, so
  // its values must follow the column order above it, and they must match the Site that the test
  // using this file builds by hand.
  write_sqlite_file(file, R"sql(
CREATE TABLE sites (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL, url TEXT,
  priority INTEGER NOT NULL, cookie TEXT, ua TEXT, apikey TEXT, token TEXT, proxy TEXT,
  timeout INTEGER, public INTEGER NOT NULL CHECK (public IN (0, 1)), note TEXT,
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)), limit_interval INTEGER,
  limit_count INTEGER, limit_seconds INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX sites_domain ON sites (domain);
CREATE INDEX sites_active_order ON sites (is_active, priority, id);
INSERT INTO sites VALUES (3, 'Old', 'old.example', NULL, 2, 'c', NULL, NULL, NULL, NULL, 30, 0,
  NULL, 1, 60, 5, 2, '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z');
PRAGMA journal_mode = WAL;
PRAGMA user_version = 1;
)sql");
  // The store refuses files that other users can write to, so the mode is fixed at 0600 whatever
  // the umask gave.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SiteOperTest, AStoreFromBeforeRateWindowsOpensAsBeforeAndTakesThem) {
  // Mirrors the row written by write_store_without_windows field by field. Its NULL columns stay
  // unset here, and the windows stay empty because the old table has no column for them.
  Site old = make_site("old.example", 2);
  old.id = 3;
  old.name = "Old";
  old.cookie = "c";
  old.timeout = 30;
  old.limit_interval = 60;
  old.limit_count = 5;
  old.limit_seconds = 2;
  old.created_at = "2024-01-01T00:00:00.000Z";
  old.updated_at = "2024-01-02T00:00:00.000Z";

  // Opened only for reading, it is not migrated and reads as before.
  const fs::path dir = dir_ / "read-only";
  const fs::path read_only = dir / "user.db";
  fs::create_directory(dir);
  write_store_without_windows(read_only);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  as_reader(dir, [&] {
    try {
      SiteOper store(read_only);
      EXPECT_EQ(store.list(), std::vector<Site>{old});
      EXPECT_EQ(store.list_active(), std::vector<Site>{old});
      EXPECT_EQ(store.get_by_domain("old.example"), old);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });
  ::chmod(dir.c_str(), 0700);
  // Reading must not have changed the file, so it is still at version 1.
  EXPECT_EQ(pragma(read_only, "user_version"), "1");

  write_store_without_windows(db_);
  {
    SiteOper store(db_);
    // Equality with the whole record shows that the migration keeps the id, both times and the old
    // limits.
    EXPECT_EQ(store.list(), std::vector<Site>{old});
    const auto changed = store.modify("old.example", [](Site& s) {
      s.rate_windows = {{60, 4, ""}};
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->rate_windows, (std::vector<RateWindow>{{60, 4, ""}}));
  }
  EXPECT_EQ(pragma(db_, "user_version"), "2");
  // A new object reads the record, so the windows must have reached the file and not only the
  // object that set them.
  EXPECT_EQ(SiteOper(db_).get_by_domain("old.example")->rate_windows,
            (std::vector<RateWindow>{{60, 4, ""}}));
}

TEST_F(SiteOperTest, TextThatIsNotUtf8IsRefusedOnWrite) {
  SiteOper store(db_);
  // Four ways to be invalid: a byte that UTF-8 does not use, an overlong form of NUL, an encoded
  // surrogate (U+D800), and a three-byte character cut off after two bytes.
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "ok\xe2\x82"}) {
    Site site = make_site("example.org");
    site.note = bad;
    EXPECT_THAT([&] { store.add(site); },
                ThrowsWhat<SiteStoreError>(
                    "the note of site \"example.org\" is not UTF-8 text; it was not stored"));
  }
  // Succeeds only if none of the refused attempts left a record behind, since example.org would
  // otherwise be a duplicate.
  store.add(make_site("example.org"));
  EXPECT_THAT([&] { store.modify("example.org", [](Site& site) { site.name = "\x80"; }); },
              ThrowsWhat<SiteStoreError>(
                  "the name of site \"example.org\" is not UTF-8 text; it was not stored"));
  EXPECT_EQ(store.get_by_domain("example.org")->name, "example.org");
}

TEST_F(SiteOperTest, RecordsWrittenWithADomainNotInNormalFormAreReachedAsStored) {
  { SiteOper store(db_); }
  {
    sqlite::Connection connection(db_);
    // Written with plain SQL, because add() would lowercase the domain first.
    connection.exec(
        "INSERT INTO sites (name, domain, priority, public, is_active, created_at, updated_at) "
        "VALUES ('n', 'Shop.Example.ORG', 1, 0, 1, 't', 't')");
  }
  SiteOper store(db_);
  ASSERT_TRUE(store.get_by_domain("Shop.Example.ORG"));
  const auto changed = store.modify("Shop.Example.ORG", [](Site& site) { site.note = "n"; });
  ASSERT_TRUE(changed);
  // modify() must keep the stored spelling when the callback does not touch the domain.
  // Normalising it while writing back would rename a record that someone only wanted to annotate.
  EXPECT_EQ(changed->domain, "Shop.Example.ORG");
  EXPECT_TRUE(store.remove("Shop.Example.ORG"));
  EXPECT_TRUE(store.list().empty());
}

// A child goes on writing after its parent has closed the store: what it writes reaches the
// file (see AChildsVisitsOutliveItsParentsHandle in rate_store_processes_test.cpp).
TEST_F(SiteOperTest, AChildsWritesOutliveItsParentsConnection) {
  // Held by pointer so that the parent can destroy its store in the middle of the test. After the
  // fork the child has its own copy of the object, which the parent's reset() does not touch.
  auto store = std::make_unique<SiteOper>(db_);
  store->add(make_site("parent.example"));
  const auto add = [&](const char* domain) {
    store->add(make_site(domain));
    return 0;
  };
  // The steps alternate: the child adds one record, the parent closes its store, and the child
  // adds another. The second record is the one at risk, as it is written after the parent's
  // connection has gone.
  EXPECT_EQ(sites_test::child_around([&] { return add("before.example"); }, [&] { store.reset(); },
                                     [&] { return add("after.example"); }),
            "exit 0");
  EXPECT_EQ(domains_of(SiteOper(db_).list()),
            (std::vector<std::string>{"parent.example", "before.example", "after.example"}));
}

// On a small file system of its own (a tmpfs in a mount namespace of a child process, gone
// with it), the store is filled until a write fails: the error must say the disk is full.
TEST_F(SiteOperTest, AFullDiskIsReportedAsSuch) {
  // An exit status set aside for "could not mount", so that missing privileges skip the test
  // instead of failing it.
  constexpr int kSkip = 77;
  const fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making every mount private comes before the tmpfs, as the new mount could otherwise
    // propagate to the parent's namespace and outlive the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(kSkip);
    }
    try {
      SiteOper store(mount_point / "user.db");
      // Each note is 16 KiB, so at most 16 of them fit into 256 KiB even without SQLite's own
      // overhead. The limit of 1000 only stops the loop if writes never fail.
      for (int i = 0; i < 1000; ++i) {
        Site site = make_site(numbered_domain("s", i));
        site.note = std::string(16 << 10, 'n');
        store.add(site);
      }
      std::fprintf(stderr, "the small file system never filled up\n");
    } catch (const SiteStoreError& error) {
      // The message alone decides success: a different SiteStoreError is printed and ends in
      // status 1.
      if (contains(error.what(), "no space left on the device")) ::_exit(0);
      std::fprintf(stderr, "%s\n", error.what());
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the status is decoded, since a child killed by a signal has no exit status to
  // compare with kSkip.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace siteshelper::db
