// Host services written in Python, as the C++ library's collaborators: a site store, a
// decrypt function and a clock. The library calls them without the GIL, so each call takes
// it first; their Python exceptions travel through C++ as pybind11::error_already_set and
// reach the caller unchanged.
#ifndef PYTHON_SRC_HOST_H_
#define PYTHON_SRC_HOST_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/db/models/site.h"
#include "app/db/site_store.h"
#include "app/helper/sites/sites_helper.h"

namespace siteshelper_py {

// A Python object that may be released on any thread: its last owner takes the GIL first.
std::shared_ptr<pybind11::object> shared_with_gil(pybind11::object object);

// A Python callable giving epoch seconds as a float, as the limiters' clock; None gives the
// system wall clock.
siteshelper::helper::sites::Clock clock_from_python(pybind11::object clock);

// decrypt(data=..., key=...) as the library's Decrypt: bytes in, bytes (or a bytes-like
// object, or None for nothing to load) out.
siteshelper::helper::sites::Decrypt decrypt_from_python(pybind11::object decrypt);

// What the library reads of a host's site record: domain (a str), the three limits and, when
// the record has the attribute, rate_windows (None or a list of "SECONDS:COUNT[:KIND]").
siteshelper::db::Site site_from_python(pybind11::handle record);

// getattr(object, name, None), letting every error but AttributeError through: a host's
// property that fails must reach the caller.
pybind11::object attribute_or_none(pybind11::handle object, const char* name);

// A host's site store with list_active() and get_by_domain(domain).
class PySiteStore final : public siteshelper::db::SiteStore {
 public:
  explicit PySiteStore(pybind11::object store);

  std::vector<siteshelper::db::Site> list_active() const override;
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view domain) const override;

 private:
  std::shared_ptr<pybind11::object> store_;
};

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_HOST_H_
