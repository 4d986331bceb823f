/*
 * Serves site definitions and rate-limit checks to Python from one C++ helper. The constructor
 * turns the host's settings, store, clock and decryptor into helper options, then takes a shared
 * catalogue. Definitions become Python objects on first use: held() looks in held_, and on a miss
 * builds from the file's plaintext or converts the C++ value, storing the result in held_. The
 * listing and lookup calls merge site records into those same held objects, so every caller shares
 * them. The rate-limit calls read their arguments under the GIL, release it for the helper's work,
 * and retake it to build the result.
 */
#include "core.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "app/core/config.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/hand_out.h"
#include "errors.h"
#include "host.h"
#include "limiter.h"
#include "reload.h"
#include "typed_object.h"

namespace siteshelper_py {
namespace {

namespace py = pybind11;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::Status;

// Throws the pending Python error when a C API call returned null, so it fits only calls that set
// an error on failure. The reference passes through unchanged and its ownership stays with the
// caller.
PyObject* checked(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return object;
}

// For calls that return 0 on success and -1 with an error set. A call that answers 1 for "true"
// must not go through here, since any nonzero value throws.
void check_rc(int rc) {
  if (rc != 0) throw py::error_already_set();
}

// Python truth can run the object's own __bool__ or __len__, so it can fail: -1 means an exception
// is pending and must not be read as true.
bool truthy(PyObject* object) {
  const int t = PyObject_IsTrue(object);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Writes through the mapping's own __setitem__ unless it is a plain dict: a subclass such as
// ruamel.yaml's CommentedMap keeps bookkeeping of its own.
void set_item(PyObject* mapping, PyObject* key, PyObject* value) {
  // Both calls take references of their own to key and value, so callers keep and release theirs
  // as before.
  check_rc(PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value)
                                      : PyObject_SetItem(mapping, key, value));
}

// The UTF-8 text of a domain argument; none for an argument that cannot name a limiter
// (None, another type, text without a UTF-8 form). Raises TypeError when unhashable.
std::optional<std::string_view> domain_text(py::handle domain) {
  if (!PyUnicode_Check(domain.ptr())) {
    // The hash is computed only for its error: a list raises TypeError as a dict lookup would,
    // while 5 hashes fine and simply names no limiter.
    if (!domain.is_none() && PyObject_Hash(domain.ptr()) == -1) throw py::error_already_set();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so the returned view is valid only while that str
  // lives. Callers rely on this when they use the view with the GIL released.
  const char* text = PyUnicode_AsUTF8AndSize(domain.ptr(), &size);
  if (text == nullptr) {
    // Text with lone surrogates cannot be encoded. The error is cleared because the answer is "no
    // such domain", and a pending exception would surface in some later call.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

// The type check has to come first: the comparison accepts only a str object.
bool is_domain_key(PyObject* key) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "domain") == 0;
}

// Applies Python's str() first, so an int 5 and the text "5" both arrive as "5".
std::string text_setting(const py::object& value) { return py::str(value).cast<std::string>(); }

// The shared-limit settings a host object may carry (RATE_LIMIT_*), each read when present
// and checked as the library's configuration checks it (ConfigError naming the setting).
void read_rate_limit_settings(py::handle settings, siteshelper::core::Settings& out) {
  namespace core = siteshelper::core;
  const py::module_ os = py::module_::import("os");
  // os.fsdecode takes str, bytes or a path-like object and raises TypeError for anything else, so
  // a host may give paths in any of these forms.
  const auto path = [&](const py::object& v) {
    return std::filesystem::path(os.attr("fsdecode")(v).cast<std::string>());
  };
  // Here and below, None leaves the field of `out` as it came in, which is the value from the
  // library's own configuration.
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_BACKEND"); !v.is_none()) {
    out.RATE_LIMIT_BACKEND = core::parse_rate_limit_backend(text_setting(v));
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_SQLITE_PATH"); !v.is_none()) {
    out.RATE_LIMIT_SQLITE_PATH = path(v);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_REDIS_URL"); !v.is_none()) {
    out.RATE_LIMIT_REDIS_URL = text_setting(v);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_REDIS_PASSWORD_FILE"); !v.is_none()) {
    out.RATE_LIMIT_REDIS_PASSWORD_FILE = path(v);
  }
  // These four settings differ only in name and target field, so each name is paired with a
  // pointer to its member and read by one loop body.
  for (auto [name, field] :
       {std::pair{"RATE_LIMIT_REDIS_TLS_CA_FILE", &core::Settings::RATE_LIMIT_REDIS_TLS_CA_FILE},
        std::pair{"RATE_LIMIT_REDIS_TLS_CA_DIR", &core::Settings::RATE_LIMIT_REDIS_TLS_CA_DIR},
        std::pair{"RATE_LIMIT_REDIS_TLS_CERT_FILE",
                  &core::Settings::RATE_LIMIT_REDIS_TLS_CERT_FILE},
        std::pair{"RATE_LIMIT_REDIS_TLS_KEY_FILE",
                  &core::Settings::RATE_LIMIT_REDIS_TLS_KEY_FILE}}) {
    if (py::object v = attribute_or_none(settings, name); !v.is_none()) out.*field = path(v);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_REDIS_TLS_SERVER_NAME");
      !v.is_none()) {
    out.RATE_LIMIT_REDIS_TLS_SERVER_NAME = text_setting(v);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_NAMESPACE"); !v.is_none()) {
    out.RATE_LIMIT_NAMESPACE = text_setting(v);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_ON_ERROR"); !v.is_none()) {
    out.RATE_LIMIT_ON_ERROR = core::parse_rate_limit_on_error(text_setting(v));
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_TIMEOUT_MS"); !v.is_none()) {
    const std::optional<std::int64_t> ms = limit_from_python(v, "RATE_LIMIT_TIMEOUT_MS");
    // The range is checked on the 64-bit value, before it is narrowed to int below. Both ends are
    // allowed: 1 passes, 0 is refused, and so is a value without a number.
    if (!ms || *ms < 1 || *ms > core::kMaxRateLimitTimeoutMs) {
      throw core::ConfigError("RATE_LIMIT_TIMEOUT_MS must be 1 to " +
                              std::to_string(core::kMaxRateLimitTimeoutMs) + " milliseconds");
    }
    out.RATE_LIMIT_TIMEOUT_MS = static_cast<int>(*ms);
  }
  if (py::object v = attribute_or_none(settings, "RATE_LIMIT_CLOCK"); !v.is_none()) {
    out.RATE_LIMIT_CLOCK = core::parse_rate_limit_clock(text_setting(v));
  }
  // The escalation of repeated pauses: an int, or its decimal text as the environment gives it.
  for (const char* name : {"RATE_LIMIT_PAUSE_FIRST_SECONDS", "RATE_LIMIT_PAUSE_FACTOR",
                           "RATE_LIMIT_PAUSE_MAX_SECONDS"}) {
    py::object v = attribute_or_none(settings, name);
    if (v.is_none()) continue;
    // bool is a subclass of int in Python, so True would pass PyLong_Check and reach the parser as
    // the text "True". It is refused first, as is a float such as 2.5.
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyUnicode_Check(v.ptr()))) {
      throw py::type_error(std::string(name) + " must be an int, not " + Py_TYPE(v.ptr())->tp_name);
    }
    // An int 30 and the text "30" are both handed on as "30", so one parser decides for either
    // form. The name goes along to select the setting.
    core::set_pause_escalation_setting(out, name, text_setting(v));
  }
}

// The host's settings as the library's: INNER_CONFIG_PATH, USER_AGENT, and where present the
// site definition key and CONFIG_DIR; everything else as the library's own configuration.
siteshelper::core::Settings settings_from_python(py::handle settings) {
  siteshelper::core::Settings out;
  {
    // No Python object is touched while the library's settings are copied, so other threads may
    // run. The copy is the base that the host's values then overwrite.
    py::gil_scoped_release nogil;
    out = *siteshelper::core::settings();
  }
  const py::module_ os = py::module_::import("os");
  // Read with attr(), so a settings object without INNER_CONFIG_PATH raises AttributeError, unlike
  // the optional attributes below.
  out.INNER_CONFIG_PATH =
      os.attr("fsdecode")(settings.attr("INNER_CONFIG_PATH")).cast<std::string>();
  const py::object ua = attribute_or_none(settings, "USER_AGENT");
  // A missing, None or empty USER_AGENT becomes an empty string, replacing the library's own
  // value. Without the truth test, None would turn into the text "None".
  out.USER_AGENT = truthy(ua.ptr()) ? py::str(ua).cast<std::string>() : std::string();
  const py::object config_dir = attribute_or_none(settings, "CONFIG_DIR");
  if (!config_dir.is_none()) out.CONFIG_DIR = os.attr("fsdecode")(config_dir).cast<std::string>();
  read_rate_limit_settings(settings, out);
  read_catalogue_settings(settings, out);
  const py::object key = attribute_or_none(settings, "SITE_DEFINITION_KEY");
  if (!key.is_none()) {
    // Bytes are taken as they are, because str() of a bytes object would give its printed form
    // with the b and the quotes.
    const std::string text =
        py::isinstance<py::bytes>(key) ? key.cast<std::string>() : py::str(key).cast<std::string>();
    // A malformed key is reported when the site definition file is opened, as the library's
    // own configuration reports it, and never shown.
    if (siteshelper::core::is_well_formed_key(text)) {
      out.set_site_definition_key(text, "settings.SITE_DEFINITION_KEY");
    } else {
      out.set_key_problem(
          "settings.SITE_DEFINITION_KEY is not 44 characters of URL-safe Base64 (32 bytes)");
    }
  }
  return out;
}

}  // namespace

// The arguments are turned into C++ options while the GIL is held, the helper is built without it,
// and the catalogue is taken last because it comes from the helper. An argument given as None
// leaves its option unset.
Core::Core(py::object settings, py::object site_oper, py::object decrypt, py::object clock,
           const std::string& mappings)
    : settings_(std::move(settings)) {
  // Parsed before anything else, so a wrong word raises ValueError before a store is made or a
  // file opened.
  const Mappings kind = parse_mappings(mappings);
  mappings_ = kind;
  siteshelper::helper::sites::SitesHelperOptions options;
  options.definitions_built_by_host = true;  // from the plaintext, by StretchBuilder
  if (!settings_.is_none()) {
    options.settings =
        std::make_shared<const siteshelper::core::Settings>(settings_from_python(settings_));
  }
  if (!clock.is_none()) options.clock = clock_from_python(std::move(clock));
  if (!decrypt.is_none()) options.decrypt = decrypt_from_python(std::move(decrypt));
  if (!site_oper.is_none()) {
    // A class (or other factory) is made with no arguments, as the helper makes SiteOper.
    store_ = PyType_Check(site_oper.ptr()) ? site_oper() : std::move(site_oper);
    // The host's store is used in two ways: the helper reaches it through this adapter, while
    // get_indexers() and get_indexer() call store_ directly. A store_ that is None is what sends
    // those two to the built-in store.
    options.site_store = std::make_shared<PySiteStore>(store_);
  }
  {
    py::gil_scoped_release nogil;
    if (!options.site_store) {
      // The host's settings decide the directory when they were given, the library's otherwise.
      // With CONFIG_DIR /config the database is /config/user.db.
      const std::filesystem::path config_dir =
          (options.settings ? options.settings : siteshelper::core::settings())->CONFIG_DIR;
      builtin_ = std::make_shared<siteshelper::db::SiteOper>(config_dir / "user.db");
      options.site_store = builtin_;
    }
    // The options are moved into the helper, so the store must be filled in and the directory read
    // before this.
    helper_ = std::make_unique<SitesHelper>(std::move(options));
  }
  catalogue_ = helper_->shared_definitions();
  // With an empty catalogue neither builder exists, and held() then answers every miss with null
  // without asking the catalogue.
  if (!catalogue_->empty()) {
    stretches_ = std::make_unique<StretchBuilder>();
    // Besides converting, a non-null converter_ tells held() and convert_all() that definitions
    // may still be waiting to be built. It is therefore made even if every definition comes from a
    // stretch.
    converter_ = std::make_unique<Converter>(kind);
  }
  // Named classes run Python code while they are made, which could let another thread in
  // halfway; convert them while construction still holds the singleton's lock.
  if (kind == Mappings::kPreserve) convert_all();
}

// NOLINTNEXTLINE(bugprone-exception-escape): as declared in core.h
Core::~Core() {
  // The C++ side holds no Python object; release it without the GIL so that a state store
  // closing connections does not stall other threads.
  py::gil_scoped_release nogil;
  // The helper goes first because its options were given a share of the built-in store; dropping
  // builtin_ afterwards gives up this object's own share.
  helper_.reset();
  builtin_.reset();
}

// Returns a shared pointer by value, so the store outlives a query that runs without the GIL. It
// is null when the host supplied a store, so callers test store_ first.
std::shared_ptr<siteshelper::db::SiteOper> Core::builtin_store() {
  // A child of fork() gets a connection of its own from the store itself.
  return builtin_;
}

// Converts a C++ definition and enters it in held_ under domain. The result is a borrowed
// reference that stays valid as long as held_ keeps the entry; on failure an exception leaves and
// nothing is entered.
PyObject* Core::convert_definition(PyObject* domain,
                                   const siteshelper::helper::sites::Indexer& definition) {
  PyObject* made = nullptr;
  before_build();
  {
    // Between definitions the collector runs as CPython's own heuristics say (measured: a
    // pause over a whole listing only defers its passes, and costs more in all); within one
    // it waits, so that it never meets a container still being filled.
    const CollectorPause pause;
    try {
      made = converter_->convert(siteshelper::utils::Value(definition));
    } catch (...) {
      // The memo may hold half-filled objects now: start again with a fresh one (parts that
      // later definitions share with earlier ones are then no longer shared).
      converter_ = std::make_unique<Converter>(converter_->mappings());
      // Unwinding also destroys `pause`, so the collector is switched back on if it was on before.
      throw;
    }
  }
  // Takes over the new reference, so a failed insertion below releases it. After a successful one
  // held_ has a reference of its own, and the returned pointer outlives this guard.
  const py::object owned = py::reinterpret_steal<py::object>(made);
  check_rc(PyDict_SetItem(held_.ptr(), domain, made));
  // Counted only once the dict holds the definition, because the last count destroys the converter
  // and with it the references in its memo.
  count_held();
  return made;  // held_ keeps it
}

// The direct route for a definition known by its stretch of the file: no C++ value is made in
// between. The result is borrowed from held_, as with convert_definition().
PyObject* Core::build_definition(
    PyObject* domain, const siteshelper::helper::sites::SiteCatalogue::Stretch& stretch) {
  PyObject* made = nullptr;
  before_build();
  {
    // As in convert_definition(): the collector waits while one definition is built.
    const CollectorPause pause;
    made = stretches_->build(stretch);  // on failure nothing half-made is kept
  }
  const py::object owned = py::reinterpret_steal<py::object>(made);
  check_rc(PyDict_SetItem(held_.ptr(), domain, made));
  count_held();
  return made;  // held_ keeps it
}

void Core::before_build() {
  // A single lookup leaves the collector's thresholds alone; only a call that marked itself as
  // building many changes them.
  if (many_builds_ == 0) return;
  // Made at the first real build, so a listing whose definitions are all held already never
  // touches the gc module. Once the thresholds are raised, further build() calls return at once.
  if (!deferred_) deferred_ = std::make_unique<DeferredFullCollections>();
  deferred_->build();
}

void Core::count_held() {
  // Each definition counts once, since held() finds it in held_ from then on. With a catalogue of
  // 3, the calls reach 1 and 2 and return; the third reaches 3 and frees both builders.
  if (++converted_ < catalogue_->size()) return;
  stretches_.reset();  // every text it shares is held by the dicts
  converter_.reset();  // the memo is done
}

// Finds or builds the definition of a domain. The result is borrowed from held_; null with no
// Python error pending means no such definition, and real failures throw.
PyObject* Core::held(PyObject* domain) {
  // The WithError form is needed because plain PyDict_GetItem hides exceptions: an unhashable key
  // must raise TypeError here, not look like an unknown domain.
  PyObject* found = PyDict_GetItemWithError(held_.ptr(), domain);
  if (found != nullptr) return found;
  if (PyErr_Occurred()) throw py::error_already_set();
  // Without a converter there is nothing left to build, so a miss in held_ is final. A key that is
  // not a str cannot name a catalogue entry either.
  if (!converter_ || !PyUnicode_Check(domain)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(domain, &size);
  if (text == nullptr) {  // no UTF-8 form (lone surrogates): equals no domain
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view name(text, static_cast<std::size_t>(size));
  // The stretch is preferred because it avoids making the C++ definition. Only a domain without
  // one goes on to get(), whose null means the catalogue does not know the domain.
  if (const auto stretch = catalogue_->stretch(name)) return build_definition(domain, *stretch);
  // A file loaded whole (the scan did not vouch for it): its C++ definition, converted.
  const siteshelper::helper::sites::Indexer definition = catalogue_->get(name);
  return definition == nullptr ? nullptr : convert_definition(domain, definition);
}

// Builds whatever is still missing and reorders the rest. Once the builders are gone it returns at
// once, leaving held_ as it is.
void Core::convert_all() {
  if (!converter_) return;
  // In the file's order, so that _indexers lists the domains as the file does.
  py::dict ordered;
  const ManyBuilds many(*this);
  const auto definitions = catalogue_;  // kept while it is walked
  for (const auto& entry : *definitions) {
    const py::str domain(entry.key);
    // Definitions handed out earlier are found rather than rebuilt, so a caller's object stays the
    // very one in the dict.
    PyObject* definition = held(domain.ptr());
    check_rc(PyDict_SetItem(ordered.ptr(), domain.ptr(), definition));
  }
  // Replaced only after the loop, because held() reads and writes the old held_ meanwhile. Only
  // the outer dict is new; the definitions in it are the same objects.
  held_ = ordered;
}

bool Core::from_stretches() const {
  // The emptiness test guards begin(), which has no entry to read in an empty catalogue. The first
  // entry answers for the whole.
  return !catalogue_->empty() && catalogue_->stretch(catalogue_->begin()->key).has_value();
}

// Completes the dict before returning it. What the caller gets is held_ itself, not a copy, so a
// change made to it is seen by later lookups.
py::dict Core::indexers() {
  convert_all();
  return held_;
}

// Returns a borrowed str, made once per field and owned by field_names_. The key is the address of
// the text, not its content, so the name must stay in place, unchanged, for as long as the memo is
// used.
PyObject* Core::field_name(const siteshelper::utils::Value& name) {
  const std::string& text = name.as_str();
  if (PyObject* known = field_names_.find(&text)) return known;
  PyObject* made =
      checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  // Interning may swap `made` for an equal str that already exists, so it has to happen before the
  // pointer is stored. Interned keys let dict lookups usually match by identity.
  PyUnicode_InternInPlace(&made);
  field_names_.insert(&text, made);
  return made;
}

// Fills in "ua" when neither the definition nor the merged record set one. It must run after the
// record's fields are written, or the settings would be weighed before the record's own value.
void Core::set_default_user_agent(PyObject* indexer) {
  static PyObject* const ua_key = PyUnicode_InternFromString("ua");
  bool own_set = false;
  PyObject* current = PyObject_GetItem(indexer, ua_key);
  if (current == nullptr) {
    // Only a missing key counts as "not set"; any other error from a mapping's __getitem__ is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    // A "ua" that is present but None or empty counts as unset, so the fallback still applies.
    own_set = truthy(current);
    Py_DECREF(current);
  }
  if (own_set) return;  // the settings are not read for a definition that keeps its own
  py::object fallback;
  if (!settings_.is_none()) {
    fallback = attribute_or_none(settings_, "USER_AGENT");
  } else {
    std::string text;
    {
      py::gil_scoped_release nogil;
      // Copied into a C++ string while the GIL is released; the Python str is made after the
      // block, once the GIL is held again.
      text = siteshelper::core::settings()->USER_AGENT;
    }
    fallback = py::str(text);
  }
  switch (siteshelper::helper::sites::default_user_agent(own_set, truthy(fallback.ptr()))) {
    case siteshelper::helper::sites::UserAgentChoice::kKeep:
      break;
    case siteshelper::helper::sites::UserAgentChoice::kSettings:
      set_item(indexer, ua_key, fallback.ptr());
      break;
    case siteshelper::helper::sites::UserAgentChoice::kNone:
      // Written as an explicit None, so the key exists and a caller can read indexer["ua"] without
      // a KeyError.
      set_item(indexer, ua_key, Py_None);
      break;
  }
}

// Copies the record's fields over the held definition, in place. "domain" is left out, so
// {"domain": "a", "ua": "x"} changes only "ua" and the definition keeps its own domain.
void Core::merge_host_record(PyObject* indexer, PyObject* record) {
  static PyObject* const to_dict = PyUnicode_InternFromString("to_dict");
  const py::object fields =
      py::reinterpret_steal<py::object>(checked(PyObject_CallMethodNoArgs(record, to_dict)));
  if (PyDict_Check(fields.ptr()) && PyDict_CheckExact(indexer)) {
    // Writing into a plain dict runs no Python code, so `fields` cannot change meanwhile.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its key and value, and the dict must not change size during the walk,
    // which is why this loop is kept to the plain-dict case.
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
      if (!is_domain_key(key)) check_rc(PyDict_SetItem(indexer, key, value));
    }
  } else {
    // A mapping of the host's own, or a target whose __setitem__ is Python code: walk a
    // snapshot of the items.
    const py::list items = py::list(fields.attr("items")());
    for (const py::handle item : items) {
      const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      if (!is_domain_key(pair[0].ptr())) set_item(indexer, pair[0].ptr(), pair[1].ptr());
    }
  }
  set_default_user_agent(indexer);
}

// The built-in counterpart of merge_host_record(): the same skipped "domain" and the same user
// agent step, with fields read from the C++ record.
void Core::merge_builtin_record(PyObject* indexer, const siteshelper::db::Site& site) {
  site.for_each_field(
      [&](const siteshelper::utils::Value& name, const siteshelper::utils::Value& value) {
        if (name.as_str() == "domain") return;
        // Fields must be scalars: a container makes scalar_to_python() raise TypeError, with the
        // fields before it already written.
        py::object v = py::reinterpret_steal<py::object>(scalar_to_python(value));
        set_item(indexer, field_name(name), v.ptr());
      });
  set_default_user_agent(indexer);
}

// Returns a new list on each call, but its items are the held definitions themselves, so merging
// refreshes the objects that earlier calls handed out.
py::list Core::get_indexers() {
  reload_if_replaced();
  const ManyBuilds many(*this);
  py::list result;
  const auto is_empty = [](PyObject* indexer) { return !truthy(indexer); };
  if (!store_.is_none()) {
    static PyObject* const domain_name = PyUnicode_InternFromString("domain");
    siteshelper::helper::sites::hand_out_listed(
        store_.attr("list_active")(),
        [&](const py::handle record) {
          // The record's domain object is used as the lookup key as it stands. If the definition
          // is built now, held_ takes its own reference to that key.
          const py::object domain = py::reinterpret_steal<py::object>(
              checked(PyObject_GetAttr(record.ptr(), domain_name)));
          return held(domain.ptr());
        },
        is_empty,
        [&](PyObject* indexer, const py::handle record) {
          merge_host_record(indexer, record.ptr());
          check_rc(PyList_Append(result.ptr(), indexer));
        });
    return result;
  }
  std::vector<siteshelper::db::Site> sites;
  {
    // The query runs without the GIL and leaves plain C++ records behind, so the merging below,
    // which needs the GIL, no longer waits on the database.
    py::gil_scoped_release nogil;
    sites = builtin_store()->list_active();
  }
  siteshelper::helper::sites::hand_out_listed(
      sites,
      [&](const siteshelper::db::Site& site) {
        const py::str domain(site.domain);
        return held(domain.ptr());
      },
      is_empty,
      [&](PyObject* indexer, const siteshelper::db::Site& site) {
        merge_builtin_record(indexer, site);
        check_rc(PyList_Append(result.ptr(), indexer));
      });
  return result;
}

py::object Core::get_indexer(py::handle domain) {
  reload_if_replaced();
  // The store is asked first, whether or not a definition is held.
  py::object record = py::none();
  std::optional<siteshelper::db::Site> site;
  if (!store_.is_none()) {
    // A host store gets the caller's object unconverted and decides for itself what it accepts.
    // The built-in store is asked only for text with a UTF-8 form.
    record = store_.attr("get_by_domain")(domain);
  } else if (const std::optional<std::string_view> text = domain_text(domain)) {
    py::gil_scoped_release nogil;
    site = builtin_store()->get_by_domain(*text);
  }
  // At most one of `record` and `site` is filled, since each comes from a different store, so at
  // most one of the two merges below runs.
  PyObject* indexer = siteshelper::helper::sites::hand_out_one(
      held(domain.ptr()), !record.is_none() || site.has_value(),
      [](PyObject* held) { return !truthy(held); },
      [&](PyObject* held) {
        if (!record.is_none()) merge_host_record(held, record.ptr());
        if (site) merge_builtin_record(held, *site);
      });
  if (indexer == nullptr) return py::none();
  // The held definition is borrowed from held_, so the caller is given a reference of its own to
  // the same object.
  return py::reinterpret_borrow<py::object>(indexer);
}

namespace {

// Both branches are spelled as py::object because the conditional operator needs one common type
// for a float and None.
py::object optional_float(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// Every key is present in every result, with None where there is no value, so Python callers can
// index without testing for the key first.
py::dict status_dict(const siteshelper::helper::sites::RateStatus& s) {
  py::dict d;
  d["allowed_now"] = py::bool_(s.allowed_now);
  d["refusing_rule"] =
      s.refusing_rule == siteshelper::helper::sites::RateRule::none
          ? py::object(py::none())
          : py::object(py::str(siteshelper::helper::sites::rule_name(s.refusing_rule)));
  d["next_allowed_time"] = optional_float(s.next_allowed_time);
  // The test is for presence, not for truth: a remaining count of 0 stays 0 and differs from None.
  d["remaining_in_run"] =
      s.remaining_in_run ? py::object(py::int_(*s.remaining_in_run)) : py::object(py::none());
  d["run_ends_at"] = optional_float(s.run_ends_at);
  d["last_visit_time"] = optional_float(s.last_visit_time);
  d["count"] = py::int_(s.count);
  if (s.pause) {
    py::dict pause;
    pause["until"] = py::float_(s.pause->until);
    pause["reason"] = py::str(s.pause->reason);
    pause["since"] = py::float_(s.pause->since);
    pause["events"] = py::int_(s.pause->events);
    d["pause"] = pause;
  } else {
    d["pause"] = py::none();
  }
  py::list windows;
  for (const siteshelper::helper::sites::WindowStatus& w : s.windows) {
    py::dict window;
    window["seconds"] = py::int_(w.rule.seconds);
    // "count" is the rule's limit and "visits" what has been used of it: a rule of 10 per 60
    // seconds with 3 visits gives seconds 60, count 10, visits 3.
    window["count"] = py::int_(w.rule.count);
    window["kind"] =
        w.rule.kind.empty() ? py::object(py::none()) : py::object(py::str(w.rule.kind));
    window["visits"] = py::int_(w.used);
    window["next_slot_at"] = optional_float(w.next_slot_at);
    windows.append(window);
  }
  d["windows"] = windows;
  return d;
}

py::dict penalty_dict(const siteshelper::helper::sites::PenaltyResult& r) {
  py::dict d;
  d["paused"] = py::bool_(r.paused);
  d["extended"] = py::bool_(r.extended);
  d["new_event"] = py::bool_(r.new_event);
  // The time has meaning only while paused, so it is None otherwise rather than a number that
  // could be mistaken for a moment.
  d["until"] = r.paused ? py::object(py::float_(r.until)) : py::object(py::none());
  d["why_none"] = py::str(r.why_none);
  return d;
}

// The visit a call names: its kind (a str; None for the default) and cost (an int).
siteshelper::helper::sites::Visit visit_of(py::handle kind, py::handle cost,
                                           std::string& kind_text) {
  siteshelper::helper::sites::Visit visit;
  // A null handle (argument not passed, from check_entry()) and None both keep the default of
  // Visit. The text goes into the caller's string, which outlives this function.
  if (kind && !kind.is_none()) {
    if (!PyUnicode_Check(kind.ptr())) throw py::type_error("kind must be a str");
    kind_text = kind.cast<std::string>();
    visit.kind = kind_text;
  }
  if (cost && !cost.is_none()) {
    // bool is excluded by name, since True is an int to Python and would otherwise pass as a cost
    // of 1.
    if (!PyLong_Check(cost.ptr()) || PyBool_Check(cost.ptr())) {
      throw py::type_error("cost must be an int");
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(cost.ptr(), &overflow);
    // An int beyond 64 bits, such as 2**70, is reported as ValueError here. Zero and negative
    // costs go through and are left to validate_visit().
    if (overflow != 0) throw py::value_error("cost out of range");
    visit.cost = value;
  }
  return visit;
}

}  // namespace

py::object Core::status(py::handle domain) {
  const std::optional<std::string_view> text = domain_text(domain);
  if (!text) return py::none();
  std::optional<siteshelper::helper::sites::RateStatus> s;
  {
    py::gil_scoped_release nogil;
    s = helper_->status(*text);
  }
  return s ? py::object(status_dict(*s)) : py::object(py::none());
}

py::object Core::check_with_status(py::handle domain) {
  const std::optional<std::string_view> text = domain_text(domain);
  std::optional<siteshelper::helper::sites::RateCheckResult> r;
  if (text) {
    py::gil_scoped_release nogil;
    r = helper_->check_with_status(*text);
  }
  // The answer for a domain without a limiter: refused with an empty message, and None for the
  // status. The empty message is what tells it from a limit that was hit.
  if (!r) return py::make_tuple(true, "", py::none());
  return py::make_tuple(r->status.refused, py::str(r->status.message), status_dict(r->after));
}

py::dict Core::rate_store_condition() const {
  siteshelper::helper::sites::RateStoreCondition c;
  {
    py::gil_scoped_release nogil;
    c = helper_->rate_store_condition();
  }
  py::dict d;
  d["backend"] = py::str(c.backend);
  d["shared"] = py::bool_(c.shared);
  d["available"] = py::bool_(c.available);
  d["last_error"] = py::str(c.last_error);
  d["checks"] = py::int_(c.checks);
  d["failures"] = py::int_(c.failures);
  d["fallbacks"] = py::int_(c.fallbacks);
  d["reconnects"] = py::int_(c.reconnects);
  d["script_reloads"] = py::int_(c.script_reloads);
  return d;
}

// The short path for a plain check, without the parsing of kind and cost that check_visit() does.
py::tuple Core::check(py::handle domain) {
  static const Status kNoLimiter{true, ""};
  // Only a str can name a limiter; other keys are looked up (and refused if unhashable) as a
  // dict would, and text without a UTF-8 form equals no domain.
  const std::optional<std::string_view> text = domain_text(domain);
  if (!text) return status_to_python(kNoLimiter);
  Status status;
  {
    // `domain` stays alive (the caller holds it), and so does its UTF-8 buffer.
    py::gil_scoped_release nogil;
    status = helper_->check(*text);
  }
  return status_to_python(status);
}

py::tuple Core::check_visit(py::handle domain, py::handle kind, py::handle cost) {
  std::string kind_text;
  // Parsed before the domain is looked at, so a wrong kind or cost type is reported first.
  const siteshelper::helper::sites::Visit visit = visit_of(kind, cost, kind_text);
  const std::optional<std::string_view> text = domain_text(domain);
  Status status{true, ""};
  {
    // If validation throws, leaving the block takes the GIL back before the exception reaches code
    // that sets the Python error.
    py::gil_scoped_release nogil;
    // Checked even for a domain without a limiter, so that a bad argument is always told.
    siteshelper::helper::sites::validate_visit(visit);
    // Without domain text the status keeps its initial value, refused with an empty message, the
    // same answer check() gives.
    if (text) status = helper_->check(*text, visit.kind, visit.cost);
  }
  return status_to_python(status);
}

py::object Core::penalize(py::handle domain, double until, const std::string& reason) {
  const std::optional<std::string_view> text = domain_text(domain);
  if (!text) return py::none();
  std::optional<siteshelper::helper::sites::PenaltyResult> r;
  {
    py::gil_scoped_release nogil;
    r = helper_->penalize(*text, until, reason);
  }
  return r ? py::object(penalty_dict(*r)) : py::object(py::none());
}

py::object Core::penalize_retry_after(py::handle domain, const std::string& retry_after,
                                      const std::string& reason) {
  const std::optional<std::string_view> text = domain_text(domain);
  if (!text) return py::none();
  std::optional<siteshelper::helper::sites::PenaltyResult> r;
  {
    py::gil_scoped_release nogil;
    r = helper_->penalize_retry_after(*text, retry_after, reason);
  }
  return r ? py::object(penalty_dict(*r)) : py::object(py::none());
}

bool Core::reset(py::handle domain) {
  const std::optional<std::string_view> text = domain_text(domain);
  if (!text) return false;
  // Held to the end of the function, which is fine because the result is a plain bool and no
  // Python object is made after the release.
  py::gil_scoped_release nogil;
  return helper_->reset(*text);
}

namespace {

// Compared by PyCapsule_GetPointer, so making and reading the capsule must use the same name.
constexpr const char* kCoreCapsule = "siteshelper.Core";

// check(domain[, kind[, cost]]): one positional domain is the hot call, answered as before;
// a kind or cost, by position or keyword, takes the slower path.
PyObject* check_entry(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  // A failed lookup has already set a Python error, so returning null is enough.
  auto* core = static_cast<Core*>(PyCapsule_GetPointer(capsule, kCoreCapsule));
  if (core == nullptr) return nullptr;
  try {
    // release() hands the new reference to the interpreter, which becomes its owner.
    if (nargs == 1 && kwnames == nullptr) return core->check(args[0]).release().ptr();
    PyObject* given[3] = {nullptr, nullptr, nullptr};
    if (nargs < 1 || nargs > 3) throw py::type_error("check() takes a domain, kind and cost");
    // Slots are 0 domain, 1 kind, 2 cost. For check("a", "b", cost=2), nargs is 2, slots 0 and 1
    // are filled here, and the keyword's value is args[2], which goes to slot 2.
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      const py::str name = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(kwnames, i));
      const std::string key = name.cast<std::string>();
      const int at = key == "kind" ? 1 : key == "cost" ? 2 : -1;
      if (at < 0) throw py::type_error("check() got an unexpected keyword argument '" + key + "'");
      // Catches an argument given both by position and by keyword, as in check("a", "b",
      // kind="c"), where slot 1 is already filled.
      if (given[at] != nullptr) throw py::type_error("check() got multiple values for " + key);
      given[at] = args[nargs + i];
    }
    if (given[0] == nullptr) throw py::type_error("check() needs a domain");
    return core->check_visit(given[0], given[1], given[2]).release().ptr();
  } catch (...) {
    // The caller is C code and the function is noexcept, so an escaping exception would end the
    // process. It becomes a Python error instead, signalled by null.
    set_python_error(std::current_exception());
    return nullptr;
  }
}

// Has static storage because the function object keeps a pointer to it. The flags must match
// check_entry()'s real signature, since the cast hides that signature from the compiler.
PyMethodDef check_definition = {
    "check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "check(domain, kind=\"search\", cost=1) -> (refused, message): (False, \"\") records an "
    "allowed visit (cost visits of kind); (True, message) names the limit hit; a domain "
    "without a limiter (or None) gets (True, \"\")."};

}  // namespace

// Builds a builtin function whose `self` is a capsule around the Core, so calls go straight to
// check_entry().
py::object Core::check_function(py::object self) {
  Core* core = self.cast<Core*>();
  // The capsule keeps the Core's Python object alive for as long as the function lives.
  PyObject* capsule = checked(PyCapsule_New(core, kCoreCapsule, [](PyObject* c) {
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(c)));
  }));
  // Moves the reference from `self` into the capsule, whose destructor gives it back. The pointer
  // was cast out above, before `self` is emptied.
  PyCapsule_SetContext(capsule, self.release().ptr());
  PyObject* function = PyCFunction_New(&check_definition, capsule);
  // The function took its own reference to the capsule, so this one is dropped. If making the
  // function failed, this frees the capsule and with it the reference to the Core.
  Py_DECREF(capsule);
  return py::reinterpret_steal<py::object>(checked(function));
}

void bind_core(py::module_& m) {
  // The constructor's arguments have no defaults here, so all five must be passed. Most methods
  // are thin lambdas that unwrap the domain object, call Core and wrap its result; checks on
  // arguments beyond pybind11's own conversions happen in Core.
  py::class_<Core>(m, "Core", "The C++ sites helper behind siteshelper.SitesHelper.")
      .def(py::init<py::object, py::object, py::object, py::object, const std::string&>(),
           py::arg("settings"), py::arg("site_oper"), py::arg("decrypt"), py::arg("clock"),
           py::arg("mappings"), "Builds the helper with the host's services (None: the library's).")
      .def(
          "get_indexers", [](Core& c) { return Indexers{c.get_indexers()}; },
          "The held definitions of the active site records, in the store's order, each merged\n"
          "with its record (the same dict objects on every call).")
      .def(
          "get_indexer",
          [](Core& c, const OptionalStr& d) { return Indexer{c.get_indexer(d.object)}; },
          py::arg("domain"),
          "The held definition of domain (matched exactly), merged with its site record when\n"
          "there is one; None when no definition is held.")
      .def(
          "check", [](Core& c, const OptionalStr& d) { return Refusal{c.check(d.object)}; },
          py::arg("domain"),
          "(refused, message): (False, \"\") records an allowed visit; (True, message) names the\n"
          "limit hit; a domain without a limiter (or None) gets (True, \"\").")
      .def(
          "check_visit",
          [](Core& c, const OptionalStr& d, const py::object& kind, const py::object& cost) {
            return Refusal{c.check_visit(d.object, kind, cost)};
          },
          py::arg("domain"), py::arg("kind") = py::none(), py::arg("cost") = py::none(),
          "check() of a visit of kind (None: \"search\") costing cost visits (None: 1).")
      .def(
          "penalize",
          [](Core& c, const OptionalStr& d, double until, const std::string& reason) {
            return Condition{c.penalize(d.object, until, reason)};
          },
          py::arg("domain"), py::arg("until"), py::arg("reason") = "",
          "Records that the site asked to be left alone until `until` (epoch seconds).")
      .def(
          "penalize_retry_after",
          [](Core& c, const OptionalStr& d, const std::string& value, const std::string& reason) {
            return Condition{c.penalize_retry_after(d.object, value, reason)};
          },
          py::arg("domain"), py::arg("retry_after"), py::arg("reason") = "",
          "Records the pause a Retry-After value asks for.")
      .def(
          "reset", [](Core& c, const OptionalStr& d) { return c.reset(d.object); },
          py::arg("domain"), "Clears the domain's pause and counts.")
      .def("_check_function", &Core::check_function, "check() without pybind11's dispatch.")
      .def(
          "status", [](Core& c, const OptionalStr& d) { return StatusResult{c.status(d.object)}; },
          py::arg("domain"),
          "What check(domain) would answer now, without recording a visit (a dict); None for\n"
          "a domain without a limiter.")
      .def(
          "check_with_status",
          [](Core& c, const OptionalStr& d) {
            return CheckWithStatus{c.check_with_status(d.object)};
          },
          py::arg("domain"), "(refused, message, status): a check and the status just after it.")
      .def(
          "rate_store_condition", [](const Core& c) { return Condition{c.rate_store_condition()}; },
          "The rate-limit state store's health and counters.")
      .def("reload", &Core::reload,
           "Reads the site definition file again and checks it whole; True when it replaced\n"
           "the catalogue, False when it failed (catalogue_condition() says why).")
      .def(
          "catalogue_condition", [](const Core& c) { return Condition{c.catalogue_condition()}; },
          "The served catalogue's file, load time, definitions, signature and last error.")
      .def_property_readonly("_from_stretches", &Core::from_stretches,
                             "Whether definitions are built straight from the file's plaintext.")
      .def_property_readonly("indexers", &Core::indexers,
                             "Domain to held definition: the dicts that get_indexers() hands out.");
}

}  // namespace siteshelper_py
