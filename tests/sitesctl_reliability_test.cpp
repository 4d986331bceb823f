// sitesctl against hostile and careless input: sharing that expands past memory, integers of
// any size, strict integer options, text that would steer a terminal. Each case runs the
// built tool in a child process, some under a memory cap, so that a fault shows as a
// refusal, an exit status or a signal rather than as a test that eats the machine.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/security.h"
#include "app/db/sqlite_internal.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/big_int.h"
#include "app/utils/value/value.h"
#include "commands.h"
#include "data_formats.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable. run() scans it for the sanitizer
// options that the child should inherit.
extern char** environ;

namespace {

using sites_test::ThrowsWhat;

namespace fs = std::filesystem;
using siteshelper::utils::BigInt;
using siteshelper::utils::Value;

// SITES_BINARY_DIR must be defined as a string literal, because the two literals are joined at
// compile time.
const fs::path kTool = SITES_BINARY_DIR "/sitesctl/sitesctl";

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space, so an address-space
// cap cannot hold them; their own resident-memory limit, set through their options, does the
// same job.
constexpr const char* kSanitizerOptions = sites_test::kAddressSanitizer  ? "ASAN_OPTIONS="
                                          : sites_test::kThreadSanitizer ? "TSAN_OPTIONS="
                                                                         : nullptr;
// Decides which of two limits run() uses for a capped run: the sanitizer's own resident-memory
// limit when true, an address-space limit on the child when false.
constexpr bool kSanitizerMapsAddressSpace = kSanitizerOptions != nullptr;

// Far above what any of these runs needs when it refuses its input as it should, far below
// what the faults they reproduce would take (gigabytes).
constexpr long kMemoryCapMb = 1024;

using ToolRun = sites_test::ProgramRun;

// What a single run() changes from the ordinary case. The defaults give an empty input, no memory
// cap and a configured store. uid and umask are handed on as they are, so an empty optional asks
// for no change.
struct RunOptions {
  std::string input;
  bool memory_cap = false;
  bool configured = true;    // false: no settings at all, as on a fresh account
  std::optional<uid_t> uid;  // run as this user (and its own group); needs root
  std::optional<mode_t> umask;
};

RunOptions capped() {
  RunOptions options;
  options.memory_cap = true;
  return options;
}

// Gives each test its own home directory and key, since gtest builds a new fixture object for
// every test. Tests prepare files under home_ and then start the tool through run(), whose
// environment points at those same paths. State passes from one run to the next only through the
// files.
class ReliabilityTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so a missing binary is reported
  // once instead of as a string of failed runs.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << "build sitesctl first: " << kTool;
    key_ = siteshelper::core::generate_key();
  }

  // Nothing in the fixture creates this directory or its parent. The umask test depends on that:
  // it checks the modes the tool gives to both levels.
  fs::path config_dir() const { return home_ / "data" / "store"; }
  fs::path inner_dir() const { return home_ / "inner"; }
  fs::path definitions_file() const { return inner_dir() / "sites" / "user.sites.bin"; }

  // Returns the full path, so that a call can stand directly in an argument list. The tool gets
  // absolute paths and does not depend on the working directory.
  std::string write(const std::string& name, const std::string& text) {
    sites_test::write_file(home_ / name, text);
    return (home_ / name).string();
  }

  // Seals a top-level dict as the definition file the tool and the helper read.
  void seal_definitions(const Value& definitions) {
    // Uses the key that run() passes as SITE_DEFINITION_KEY; with another key the tool could not
    // read the file. Sealing here goes around pack, so a test can store values whose expansion
    // pack would refuse in a source.
    sites_test::write_file(
        definitions_file(),
        siteshelper::core::encrypt(siteshelper::utils::pickle::dumps(definitions), key_));
  }

  // Builds the child's environment from nothing instead of copying the parent's, so that settings
  // of whoever runs the tests cannot reach the tool. Only sanitizer options are carried over.
  ToolRun run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> env = {
        "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "xdg").string(),
        "XDG_CONFIG_HOME=" + (home_ / "xdg-config").string(), "TZ=UTC", "PATH=/usr/bin:/bin"};
    // Without these three variables the tool falls back on its own locations; the init tests find
    // its files under XDG_DATA_HOME, in "sites".
    if (options.configured) {
      env.insert(env.end(),
                 {"CONFIG_DIR=" + config_dir().string(),
                  "INNER_CONFIG_PATH=" + inner_dir().string(), "SITE_DEFINITION_KEY=" + key_});
    }
    // Both the prefix to look for and the value being built. In a build without sanitizers the
    // variable is still passed, but no runtime is there to read it.
    std::string sanitizer = kSanitizerMapsAddressSpace ? kSanitizerOptions : "ASAN_OPTIONS=";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The colon separates options, so a limit can be appended: "ASAN_OPTIONS=detect_leaks=0"
      // becomes "ASAN_OPTIONS=detect_leaks=0:" and, when capped, ends in "hard_rss_limit_mb=1024".
      // Without the colon the two options would run together.
      if (entry.starts_with(sanitizer)) sanitizer = entry + ":";
      if (entry.starts_with("UBSAN_OPTIONS=")) env.push_back(entry);
    }
    if (options.memory_cap && kSanitizerMapsAddressSpace) {
      sanitizer += "hard_rss_limit_mb=" + std::to_string(kMemoryCapMb);
    }
    // Added only after the loop and the cap, when the string is complete; env holds a copy, so
    // later additions would be lost.
    env.push_back(sanitizer);
    sites_test::Program program;
    program.path = kTool;
    program.args = args;
    program.input = options.input;
    program.env = env;
    // The counterpart of the sanitizer limit above: a capped run gets exactly one of the two.
    if (options.memory_cap && !kSanitizerMapsAddressSpace) program.address_space_mb = kMemoryCapMb;
    program.uid = options.uid;
    program.umask = options.umask;
    return sites_test::run_program(program);
  }

  sites_test::TempDir home_;
  std::string key_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// 10^levels copies of one text, in `levels` lines of ten aliases each.
std::string alias_bomb(int levels) {
  std::string yaml = "domain: bomb.example.org\nl0: &l0 x\n";
  // Each level refers only to the one before it, since YAML wants an anchor defined before its
  // alias. Level 1 is a list of ten *l0, level 2 a list of ten *l1 and so stands for 100 texts;
  // every level adds one short line and multiplies the total by ten.
  for (int i = 1; i <= levels; ++i) {
    const std::string level = std::to_string(i);
    yaml.append("l").append(level).append(": &l").append(level).append(" [");
    for (int j = 0; j < 10; ++j) {
      yaml += j == 0 ? "*l" : ", *l";
      yaml += std::to_string(i - 1);
    }
    yaml += "]\n";
  }
  return yaml;
}

// One text of `bytes` bytes, referenced `times` times.
std::string shared_text_yaml(std::size_t bytes, int times) {
  // The text appears once under its anchor and then `times` more times in the list, so the
  // expanded data holds times + 1 copies.
  std::string yaml =
      "domain: texts.example.org\ntext: &t " + std::string(bytes, 'x') + "\ncopies: [";
  for (int i = 0; i < times; ++i) yaml += i ? ", *t" : "*t";
  return yaml + "]\n";
}

// The tool has to count the expansion without carrying it out. Status 1 with the limit's name
// shows a deliberate refusal; running into the memory cap would not produce that message.
TEST_F(ReliabilityTest, PackRefusesSourcesThatExpandPastTheBudgetWithinAMemoryCap) {
  struct Case {
    std::string name, yaml, limit;
  };
  const Case cases[] = {
      {"laughs.yaml", alias_bomb(9), "max_values"},                 // 10^9 values, 400 bytes
      {"texts.yaml", shared_text_yaml(1 << 20, 300), "max_bytes"},  // 300 MB from 1 MB
  };
  for (const Case& c : cases) {
    const ToolRun packed =
        run({"pack", write(c.name, c.yaml), "-o", (home_ / "out.bin").string()}, capped());
    // The signal is printed too, because a child killed by one has no exit status that would
    // explain the failure.
    EXPECT_EQ(packed.status, 1) << c.name << " signal " << packed.signal << ": " << packed.err;
    EXPECT_TRUE(contains(packed.err, c.name + ":")) << packed.err;
    EXPECT_TRUE(contains(packed.err, "would expand to more than")) << packed.err;
    EXPECT_TRUE(contains(packed.err, c.limit)) << packed.err;
    // A refused pack must leave no output behind, not even a partial one.
    EXPECT_FALSE(fs::exists(home_ / "out.bin"));
  }
}

TEST_F(ReliabilityTest, PackKeepsWhatAnAliasNamesShared) {
  // 64 copies of a 64 KB text: 4 MB when copied, one text in the file.
  const std::string source = write("shared.yaml", shared_text_yaml(64 << 10, 64));
  fs::create_directories(definitions_file().parent_path());
  const ToolRun packed = run({"pack", source, "-o", definitions_file().string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // One 64 KB text plus the overhead of pickling and encryption fits well under 256 KB, while 64
  // separate copies would need 4 MB.
  EXPECT_LT(fs::file_size(definitions_file()), std::uintmax_t{256} << 10);
  const ToolRun shown = run({"show", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // JSON has no aliases, so every reference is written out: the anchored text and its 64 copies
  // make 65 * 65,536 = 4,259,840 characters, just over the 4,194,304 of the bound.
  EXPECT_GT(shown.out.size(), std::size_t{4} << 20);
}

// The counterpart of the pack test for data already in the store: the file is small and loads, and
// the expansion would happen only on output.
TEST_F(ReliabilityTest, WritersRefuseSharedPartsPastTheBudgetWithinAMemoryCap) {
  // 300 references to one 1 MB text: small as a stream, 300 MB as JSON or YAML.
  Value text(std::string(1 << 20, 'x'));
  Value copies = Value::new_list();
  for (int i = 0; i < 300; ++i) copies.as_list().push_back(text);
  Value definition = Value::new_dict();
  definition.as_dict().set(Value("domain"), Value("texts.example.org"));
  definition.as_dict().set(Value("copies"), copies);
  Value definitions = Value::new_dict();
  definitions.as_dict().set(Value("texts"), definition);
  seal_definitions(definitions);
  ASSERT_EQ(run({"site", "add", "texts.example.org"}).status, 0);

  // The first element spells out its type because a range-based for cannot deduce one from bare
  // nested braces; the later elements follow it. The same form recurs in the loops below.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "--json"},
                                               {"show"},
                                               {"indexers", "--json"},
                                               {"indexer", "texts.example.org", "--json"},
                                               {"indexer", "texts.example.org"}}) {
    const ToolRun shown = run(args, capped());
    const std::string what = args[0] + " " + args.back();
    EXPECT_EQ(shown.signal, 0) << what << ": " << shown.err;
    // A table shows only the start of each cell; everything else is refused whole.
    if (args.back() == "texts.example.org" && shown.status == 0) continue;
    // The exception above matches only the plain indexer table, as with --json the last argument
    // is "--json". If that table does fail, it must still fail with this status and message.
    EXPECT_EQ(shown.status, 1) << what << ": " << shown.err;
    EXPECT_TRUE(contains(shown.err, "would expand to more than")) << what << ": " << shown.err;
  }
}

TEST_F(ReliabilityTest, JsonAndYamlPrintEveryDigitOfAnInteger) {
  // The top bit of 0x5a is clear, so the most significant byte keeps the number positive in two's
  // complement. 2000 bytes are 16,000 bits, or about 16,000 * 0.301 = 4,816 decimal digits, which
  // is where the 4,800 below comes from.
  std::string bytes(2000, '\x5a');  // 16,000 bits, positive
  const BigInt big = BigInt::from_le_bytes(bytes);
  Value definition = Value::new_dict();
  definition.as_dict().set(Value("domain"), Value("big.example.org"));
  definition.as_dict().set(Value("n"), Value(big));
  Value definitions = Value::new_dict();
  definitions.as_dict().set(Value("big"), definition);
  seal_definitions(definitions);

  const std::string digits = big.to_decimal();
  ASSERT_GT(digits.size(), 4800u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "--json"}, {"show"}}) {
    const ToolRun shown = run(args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, digits)) << args.back();
    // Rules out a placeholder printed in place of the number.
    EXPECT_FALSE(contains(shown.out, "<int")) << args.back();
  }
}

// Each rejected spelling is one that a lenient parser might take: a leading zero, hexadecimal, a
// value past 64 bits, nothing at all, a plus sign, a leading space and a trailing unit. Exit
// status 2 marks a bad command line, as opposed to the 1 that refused data gives.
TEST_F(ReliabilityTest, IntegerOptionsAcceptOnlyPlainDecimal) {
  ASSERT_EQ(run({"site", "add", "a.example.org"}).status, 0);
  for (const std::string bad : {"010", "0x10", "99999999999999999999", "", "+5", " 5", "5s"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"site", "set", "a.example.org", "--limit-count", bad},
          {"site", "add", "b.example.org", "--priority", bad},
          {"simulate", "--limit-count", bad}}) {
      const ToolRun refused = run(args);
      EXPECT_EQ(refused.status, 2) << args[1] << " \"" << bad << "\": " << refused.out;
      EXPECT_TRUE(contains(refused.err, "decimal")) << refused.err;
    }
  }
  // Refusal has to come before any write: the site that was to be added is absent, and the limit
  // of the existing one is still unset.
  const ToolRun listed = run({"site", "list", "--json"});
  EXPECT_FALSE(contains(listed.out, "b.example.org"));
  EXPECT_TRUE(contains(listed.out, "\"limit_count\": null")) << listed.out;

  // Values that begin with a dash must be read as numbers and not as further options; "-0" counts
  // as plain decimal.
  ASSERT_EQ(run({"site", "set", "a.example.org", "--limit-count", "-0", "--priority", "-7"}).status,
            0);
  EXPECT_TRUE(contains(run({"site", "list", "--json"}).out, "\"priority\": -7"));
}

TEST_F(ReliabilityTest, TextThatWouldSteerTheTerminalIsEscapedAndShortened) {
  // Holds a window-title sequence, a clear-screen sequence and U+009B, the one-character form of
  // ESC [, in UTF-8. The literal is split because a \x escape takes every hex digit that follows,
  // so "\x9b31m" in one piece would read 9b31 as a single number.
  const std::string name =
      "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m plain";
  ASSERT_EQ(run({"site", "add", "esc.example.org", "--name", name}).status, 0);
  const ToolRun listed = run({"site", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(contains(listed.out, "\x1b")) << listed.out;
  EXPECT_FALSE(contains(listed.out, "\xc2\x9b")) << listed.out;
  // The text stays readable: each control character is replaced by its visible escape and the
  // printable characters around it are kept.
  EXPECT_TRUE(contains(listed.out, "\\x1b]0;owned\\x07\\x1b[2J\\u009b31m plain")) << listed.out;

  // A message that quotes an argument must cut it short as well as escape it. The control
  // characters come at the end, behind 100,000 letters.
  const std::string long_argument(100'000, 'a');
  const ToolRun checked = run({"check", long_argument + "\x1b]0;owned\x07"});
  EXPECT_LT(checked.out.size() + checked.err.size(), 1000u);
  EXPECT_FALSE(contains(checked.out + checked.err, "\x1b")) << checked.out << checked.err;

  // The same demand on three other kinds of argument: an indexer name, a domain and an integer
  // option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"indexer", long_argument + "\x1b[2J"},
        {"site", "remove", long_argument + ".example.org"},
        {"site", "set", "esc.example.org", "--priority", long_argument}}) {
    const ToolRun refused = run(args);
    EXPECT_NE(refused.status, 0);
    EXPECT_LT(refused.err.size(), 1000u) << args[0];
    EXPECT_FALSE(contains(refused.err, "\x1b")) << args[0];
  }
}

TEST_F(ReliabilityTest, RecordsWithADomainNotInNormalFormAreReportedAndReachable) {
  // Creates the database and its table, and takes id 1. The row inserted below therefore gets id
  // 2, the number the warning must name.
  ASSERT_EQ(run({"site", "add", "good.example.org"}).status, 0);
  {
    // Written straight into the table, to put there a domain with capitals. The enclosing block
    // closes the connection before the tool opens the same database.
    siteshelper::db::sqlite::Connection connection(config_dir() / "user.db");
    connection.exec(
        "INSERT INTO sites (name, domain, priority, public, is_active, created_at, updated_at) "
        "VALUES ('n', 'Shop.Example.ORG', 1, 0, 1, 't', 't')");
  }
  const ToolRun listed = run({"site", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.err,
                       "warning: site id 2: domain \"Shop.Example.ORG\" is not in "
                       "normal form (\"shop.example.org\")"))
      << listed.err;
  EXPECT_FALSE(contains(listed.err, "good.example.org"));
  // The record must be found by the domain as it is stored, so that a user can repair or remove
  // what the warning reports.
  const ToolRun set = run({"site", "set", "Shop.Example.ORG", "--note", "reached"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(contains(run({"site", "list", "--json"}).out, "\"note\": \"reached\""));
  EXPECT_EQ(run({"site", "remove", "Shop.Example.ORG"}).status, 0);
  EXPECT_FALSE(contains(run({"site", "list"}).err, "warning"));
}

// One link stands where the database is expected and the other is a source for pack. A plain "not
// found" would puzzle a user who can see the name in the directory.
TEST_F(ReliabilityTest, ADanglingLinkIsNamedAsSuch) {
  fs::create_directories(config_dir());
  fs::create_symlink(home_ / "gone.db", config_dir() / "user.db");
  fs::create_symlink(home_ / "gone.yaml", home_ / "defs.yaml");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"site", "list"},
        {"pack", (home_ / "defs.yaml").string(), "-o", (home_ / "out.bin").string()}}) {
    const ToolRun refused = run(args);
    EXPECT_NE(refused.status, 0) << args[0];
    EXPECT_TRUE(contains(refused.err, "dangling symbolic link")) << refused.err;
  }
  // Opening a database for creation through the link would have made a file at the link's target.
  EXPECT_FALSE(fs::exists(home_ / "gone.db"));
}

// Whether a user who is neither owner nor in the group can reach and run `file`: every
// directory on its way must be searchable by others.
bool others_can_run(const fs::path& file) {
  // Starts with the file itself, which needs the execute bit too, and climbs to the root, which is
  // not checked. With the build under a directory of mode 0700 the answer is false, however open
  // the tool's own mode is.
  for (fs::path p = fs::absolute(file); p != p.root_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
  }
  return true;
}

TEST_F(ReliabilityTest, ReadOnlyCommandsWorkOnAStoreTheUserMayNotWrite) {
  // Must be checked before any setup, because the runs below would then fail for a reason that has
  // nothing to do with the store.
  if (::geteuid() == 0 && !others_can_run(kTool)) {
    GTEST_SKIP() << "as root this runs the tool as another user, who cannot reach " << kTool;
  }
  fs::create_directories(definitions_file().parent_path());
  ASSERT_EQ(
      run({"pack", write("a.yaml", "domain: a.example.org\n"), "-o", definitions_file().string()})
          .status,
      0);
  // The store is filled while it can still be written; owners and modes change only afterwards.
  ASSERT_EQ(run({"site", "add", "a.example.org", "--limit-seconds", "5"}).status, 0);
  RunOptions as;
  if (::geteuid() == 0) {
    // Root may write anything: the commands run as another user who owns the files.
    as.uid = 65534;
    // The iterator below visits what is inside the home directory but not the directory itself,
    // which stays root's. Others need its search bit to get in.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      // lchown changes a link itself and not the file it points to.
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(::chmod((config_dir() / "user.db").c_str(), 0400), 0);
  // With mode 0500 no file can be created in the directory, so SQLite cannot put a journal beside
  // the database. Reading must work without one. The mode is set back at the end so that the
  // directory's contents can be deleted again.
  ASSERT_EQ(::chmod(config_dir().c_str(), 0500), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"site", "list"}, {"indexers"}, {"check", "a.example.org"}}) {
    const ToolRun ran = run(args, as);
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
    EXPECT_TRUE(contains(ran.out, "a.example.org")) << args[0] << ": " << ran.out;
  }
  const ToolRun refused = run({"site", "set", "a.example.org", "--note", "x"}, as);
  EXPECT_EQ(refused.status, 1);
  // A write must fail with an explanation, and not merely with the error of the database library.
  EXPECT_TRUE(contains(refused.err, "can only be read")) << refused.err;
  ::chmod(config_dir().c_str(), 0700);
}

TEST_F(ReliabilityTest, EverythingMadeIsPrivateUnderAPermissiveUmask) {
  RunOptions open_umask;
  // With a umask of 0 the modes the tool asks for are applied unmasked. Under the common 022 a
  // directory requested with 0777 would already come out as 0755 and hide part of the mistake.
  open_umask.umask = 0;
  RunOptions fresh = open_umask;
  fresh.configured = false;
  ASSERT_EQ(run({"init", "--samples"}, fresh).status, 0);
  const fs::path data = home_ / "xdg" / "sites";
  // The XDG directory itself is on the list because it does not exist beforehand either: whatever
  // init creates on the way must be private.
  for (const fs::path& dir : {home_ / "xdg", data, data / "sites"})
    EXPECT_EQ(sites_test::file_mode(dir), 0700u) << dir;
  for (const fs::path& file :
       {data / "user.db", data / "site_definition.key", data / "sites" / "user.sites.bin"}) {
    EXPECT_EQ(sites_test::file_mode(file), 0600u) << file;
  }

  // A configured store directory that does not exist yet is made private too.
  ASSERT_EQ(run({"site", "add", "a.example.org"}, open_umask).status, 0);
  EXPECT_EQ(sites_test::file_mode(config_dir().parent_path()), 0700u);
  EXPECT_EQ(sites_test::file_mode(config_dir()), 0700u);
  EXPECT_EQ(sites_test::file_mode(config_dir() / "user.db"), 0600u);
}

// A pid that no process has: a child that has exited and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of output buffers, which the child shares in
  // copy with the test process; exit could print buffered test output twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The parent has waited by now. Before that the child would be a zombie that still holds its
  // pid, and a check for a living process would find it.
  return pid;
}

TEST_F(ReliabilityTest, LeftoversOfKilledRunsAreRemovedByTheNextRun) {
  // What a pack killed between writing its temporary file and renaming it leaves, and what
  // a running one (this process) has: only the first is removed.
  const fs::path out = home_ / "out" / "defs.bin";
  // The name carries the output file's name and the pid of the process that wrote it, which lets a
  // later run tell an abandoned file from one still in use.
  const fs::path killed =
      home_ / "out" / (".defs.bin.tmp." + std::to_string(gone_pid()) + ".Ab12Cd");
  const fs::path running =
      home_ / "out" / (".defs.bin.tmp." + std::to_string(::getpid()) + ".Ef34Gh");
  sites_test::write_file(killed, std::string(1 << 16, 'c'));
  sites_test::write_file(running, "");
  const ToolRun packed =
      run({"pack", write("a.yaml", "domain: a.example.org\n"), "-o", out.string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  // The removal is also announced, with the full path, so that no file disappears silently.
  EXPECT_TRUE(contains(packed.err, "removed " + killed.string() + ", left by an interrupted run"))
      << packed.err;

  // An init killed before its directory was moved into place, key and all.
  const fs::path setup = home_ / "xdg" / (".sites.setup." + std::to_string(gone_pid()) + ".Xy56Zw");
  sites_test::write_file(setup / "site_definition.key", key_ + "\n");
  // Unconfigured, so that init sets up its default directory under XDG_DATA_HOME, beside the
  // leftover.
  RunOptions fresh;
  fresh.configured = false;
  const ToolRun first = run({"init"}, fresh);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(fs::exists(setup));
  EXPECT_TRUE(fs::exists(home_ / "xdg" / "sites" / "site_definition.key"));
  // The finished directory must be the only entry, which also shows that this init left no setup
  // directory of its own.
  for (const auto& entry : fs::directory_iterator(home_ / "xdg")) {
    EXPECT_EQ(entry.path().filename(), "sites");
  }
}

}  // namespace

namespace {

TEST(SourceReaders, AliasesCountWhatTheyStandForAndStayShared) {
  // The dict, two keys, the list and its two items, and the alias's three again: 9 values.
  const std::string yaml = "a: &x [1, 2]\nb: *x\n";
  // Both limits are inclusive. The keys "a" and "b" make up the two bytes; the small integers do
  // not push the count past the limit.
  const Value read = sitesctl::parse_yaml(yaml, "s.yaml", {.max_values = 9, .max_bytes = 2});
  // Compares identity and not content: counting the alias again must not lead to copying the list.
  EXPECT_TRUE(read.as_dict().at("a").is(read.as_dict().at("b")));
  try {
    sitesctl::parse_yaml(yaml, "s.yaml", {.max_values = 8, .max_bytes = 2});
    FAIL() << "no error";
  } catch (const sitesctl::CommandError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("s.yaml:2:4: the data would expand")) << e.what();
  }
  // The key counts as text as well: "a" and "xyz" are 4 bytes against a limit of 3. The dict, its
  // key and its value are only 3 values, so max_values is not what fails.
  EXPECT_THAT(
      [&] { sitesctl::parse_json(R"({"a": "xyz"})", "s.json", {.max_values = 9, .max_bytes = 3}); },
      ThrowsWhat<sitesctl::CommandError>(
          "s.json: the data would expand to more than 3 bytes of text, byte strings and integers "
          "(limit max_bytes), counting each shared part every time it appears"));
}

TEST(SourceReaders, RefuseAliasesIntoThemselvesAndMisplacedEntries) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Expected texts are matched as substrings, so a case may give the position or leave it out. In
  // the first, column 11 is the alias inside the list; in the last, 2:1 is the second k and not
  // the first.
  for (const Case& c :
       {Case{"a: &x [1, *x]\n", "s.yaml:1:11: an alias refers to a node that contains it"},
        Case{"a: &x {k: *x}\n", "contains it"},
        Case{"? [1]\n: v\n", "a mapping key must be a scalar, not a list"},
        Case{"!!set {a: 1}\n", "a !!set entry must have no value"},
        Case{"k: 1\nk: 2\n", "s.yaml:2:1: duplicate key 'k'"}}) {
    try {
      sitesctl::parse_yaml(c.yaml, "s.yaml");
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.yaml;
    } catch (const sitesctl::CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
