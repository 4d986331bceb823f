// The sites helper for Python: the C++ helper, and its catalogue as Python objects.
//
// Each held definition is made a Python dict the first time it is handed out (all of them at
// construction with Mappings::kPreserve, whose classes run Python code); from then on that
// dict is the held definition for Python: get_indexers() and get_indexer() merge the site
// records into it and hand it out, again and again, so identity and a caller's own entries
// survive, as in a helper written in Python. A file the scan vouches for is kept as its
// plaintext only, and each dict is built straight from its definition's stretch of it
// (scanned.h): no C++ definition is built beside it. Any other file is loaded whole in C++
// and converted; one converter serves every definition until all are converted, so parts
// that definitions share stay shared.
//
// GIL: the decrypt, the scan or load and every check run without it, and no C++ lock is
// taken while holding it but the catalogue's, briefly (a definition of a file loaded whole
// fetched, a reload caught up with), which no thread holds while it waits for the GIL.
// Builds and merges run with it, like any Python code making or writing into dicts.
#ifndef PYTHON_SRC_CORE_H_
#define PYTHON_SRC_CORE_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper/sites/sites_helper.h"
#include "convert.h"
#include "scanned.h"

namespace siteshelper::db {
struct Site;
class SiteOper;
}  // namespace siteshelper::db

namespace siteshelper_py {

class Core {
 public:
  // Each host service may be None for the library's own: `settings` an object with
  // INNER_CONFIG_PATH and USER_AGENT (optionally SITE_DEFINITION_KEY, CONFIG_DIR);
  // `site_oper` a site store, or a class made with no arguments, with list_active() and
  // get_by_domain(domain) giving records with domain, the three limits and to_dict();
  // `decrypt` a callable decrypt(data=..., key=...) giving the plaintext; `clock` a callable
  // giving epoch seconds. `mappings` is "dict" or "preserve". Their exceptions reach the
  // caller unchanged.
  Core(pybind11::object settings, pybind11::object site_oper, pybind11::object decrypt,
       pybind11::object clock, const std::string& mappings);
  // NOLINTNEXTLINE(bugprone-exception-escape): releasing the GIL and the helper do not throw
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  pybind11::list get_indexers();
  pybind11::object get_indexer(pybind11::handle domain);
  pybind11::tuple check(pybind11::handle domain);
  // check() of a visit of `kind` (None: "search") costing `cost` (None: 1).
  pybind11::tuple check_visit(pybind11::handle domain, pybind11::handle kind,
                              pybind11::handle cost);
  // The site asked to be left alone until `until` (epoch seconds) or for a Retry-After value;
  // a dict {paused, extended, new_event, until, why_none}, or None for a domain without a
  // limiter.
  pybind11::object penalize(pybind11::handle domain, double until, const std::string& reason);
  pybind11::object penalize_retry_after(pybind11::handle domain, const std::string& retry_after,
                                        const std::string& reason);
  // Clears the domain's pause and counts; False for a domain without a limiter.
  bool reset(pybind11::handle domain);
  // What a check would answer now, without recording a visit: a dict, or None for a domain
  // without a limiter.
  pybind11::object status(pybind11::handle domain);
  // (refused, message, status after): a check and the status just after it, in one call.
  pybind11::object check_with_status(pybind11::handle domain);
  // The state store's health and counters, as a dict.
  pybind11::dict rate_store_condition() const;
  // check() as a builtin function bound to `self` (this Core's Python object): the hot call
  // of a host, without pybind11's argument dispatch.
  static pybind11::object check_function(pybind11::object self);
  // Domain to held definition: the very dicts that the two operations above hand out.
  // Converts whatever is not converted yet.
  pybind11::dict indexers();
  // Whether the catalogue the held dicts come from builds them straight from its plaintext
  // (the scan vouched for the file), for the tests.
  bool from_stretches() const;
  // SitesHelper::reload(): on success the dicts of unchanged definitions stay the ones
  // handed out, the others are converted afresh when next wanted. In reload.cpp.
  bool reload();
  // SitesHelper::catalogue_condition(), as a dict. In reload.cpp.
  pybind11::dict catalogue_condition() const;

 private:
  // The built-in site store (a child after fork() gets a connection of its own from it).
  // Call it without the GIL.
  std::shared_ptr<siteshelper::db::SiteOper> builtin_store();
  // The held definition of `domain` (borrowed), converted on first use; nullptr when none.
  // Raises TypeError for an unhashable domain, as a dict lookup does.
  PyObject* held(PyObject* domain);
  PyObject* convert_definition(PyObject* domain,
                               const siteshelper::helper::sites::Indexer& definition);
  PyObject* build_definition(PyObject* domain,
                             const siteshelper::helper::sites::SiteCatalogue::Stretch& stretch);
  // One more definition held: the builders go once every one is.
  void count_held();
  void convert_all();
  // CATALOGUE_RELOAD's look (SitesHelper::reload_if_replaced()), then forget_replaced() when
  // it reloaded. In reload.cpp.
  void reload_if_replaced();
  // After a reload: keeps the converted dicts whose C++ definition is still the held one.
  void forget_replaced();
  void merge_host_record(PyObject* indexer, PyObject* record);
  void merge_builtin_record(PyObject* indexer, const siteshelper::db::Site& site);
  void set_default_user_agent(PyObject* indexer);
  PyObject* field_name(const siteshelper::utils::Value& name);  // borrowed; made once per name

  // For one call that may build many definitions: full collections wait until the last such
  // call returns. Calls nest, and interleave where host code lets another thread in.
  class ManyBuilds {
   public:
    explicit ManyBuilds(Core& core) : core_(core) { ++core_.many_builds_; }
    ~ManyBuilds() {
      if (--core_.many_builds_ == 0) core_.deferred_.reset();
    }
    ManyBuilds(const ManyBuilds&) = delete;
    ManyBuilds& operator=(const ManyBuilds&) = delete;

   private:
    Core& core_;
  };
  // Before a definition is built.
  void before_build();
  std::size_t many_builds_ = 0;  // ManyBuilds alive
  std::unique_ptr<DeferredFullCollections> deferred_;

  pybind11::object settings_;                  // the host's, or None
  pybind11::object store_ = pybind11::none();  // the host's site store, or None: built-in
  std::unique_ptr<siteshelper::helper::sites::SitesHelper> helper_;
  std::shared_ptr<siteshelper::db::SiteOper> builtin_;  // set by the constructor only
  pybind11::dict held_;                                 // domain -> converted definition
  std::size_t converted_ = 0;
  // The catalogue the held dicts are from (a reload keeps a dict whose definition the new
  // file holds unchanged), and the reloads seen.
  std::shared_ptr<const siteshelper::helper::sites::SiteCatalogue> catalogue_;
  std::uint64_t reloads_seen_ = 0;
  // Until every definition is held: the builder of those the scan vouched for, straight
  // from the plaintext, and the converter of a catalogue loaded whole.
  std::unique_ptr<StretchBuilder> stretches_;
  std::unique_ptr<Converter> converter_;
  Mappings mappings_ = Mappings::kPlain;
  ObjectMemo field_names_;
};

void bind_core(pybind11::module_& m);

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_CORE_H_
