/*
 * Reads the host's catalogue settings, reports the catalogue's condition as a dict, and keeps
 * Core's converted definitions in step with the catalogue being served. Both reload methods do the
 * library's work without the GIL, then call forget_replaced() with it held if the catalogue
 * changed. That step keeps the Python objects of unchanged definitions and renews the builders for
 * the rest.
 */
#include "reload.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/helper/sites/sites_helper.h"
#include "core.h"
#include "host.h"

namespace py = pybind11;

namespace siteshelper_py {
namespace {

py::object optional_text(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

}  // namespace

// An attribute that is missing or None leaves the value already in out untouched, so the caller's
// defaults stand.
void read_catalogue_settings(py::handle settings, siteshelper::core::Settings& out) {
  const py::module_ os = py::module_::import("os");
  // os.fsdecode takes str, bytes and os.PathLike objects, so each of these forms works for a path
  // setting.
  const auto path = [&](const py::object& v) {
    return std::filesystem::path(os.attr("fsdecode")(v).cast<std::string>());
  };
  if (py::object v = attribute_or_none(settings, "SITE_DEFINITION_PUBKEY_FILE"); !v.is_none()) {
    out.SITE_DEFINITION_PUBKEY_FILE = path(v);
  }
  if (py::object v = attribute_or_none(settings, "SITE_DEFINITION_SERIAL_DIR"); !v.is_none()) {
    out.SITE_DEFINITION_SERIAL_DIR = path(v);
  }
  if (py::object v = attribute_or_none(settings, "CATALOGUE_RELOAD"); !v.is_none()) {
    // An int is read as its decimal text, so that both forms meet the one reader.
    out.CATALOGUE_RELOAD =
        siteshelper::core::parse_catalogue_reload(py::str(v).cast<std::string>());
  }
}

py::dict condition_to_python(const siteshelper::helper::sites::CatalogueCondition& c) {
  py::dict d;
  if (c.file) {
    py::dict file;
    file["device"] = py::int_(c.file->device);
    file["inode"] = py::int_(c.file->inode);
    file["size"] = py::int_(c.file->size);
    file["modified"] = py::float_(c.file->modified);
    d["file"] = file;
  } else {
    d["file"] = py::none();
  }
  d["loaded_at"] = py::float_(c.loaded_at);
  d["definitions"] = py::int_(c.definitions);
  d["serial"] = c.serial ? py::object(py::int_(*c.serial)) : py::object(py::none());
  d["expires"] = optional_text(c.expires);
  d["expired"] = py::bool_(c.expired);
  d["key_id"] = optional_text(c.key_id);
  d["last_error"] = optional_text(c.last_error);
  // The time has a meaning only beside an error, so without last_error it is given as None and not
  // as a number.
  d["last_error_at"] =
      c.last_error ? py::object(py::float_(c.last_error_at)) : py::object(py::none());
  d["reloads"] = py::int_(c.reloads);
  return d;
}

bool Core::reload() {
  bool swapped = false;
  {
    py::gil_scoped_release nogil;
    swapped = helper_->reload();
  }
  if (swapped) forget_replaced();
  return swapped;
}

// The condition is first copied into a C++ value without the GIL; the dict is built only once the
// GIL is back.
py::dict Core::catalogue_condition() const {
  siteshelper::helper::sites::CatalogueCondition c;
  {
    py::gil_scoped_release nogil;
    c = helper_->catalogue_condition();
  }
  return condition_to_python(c);
}

void Core::reload_if_replaced() {
  std::uint64_t reloads = 0;
  {
    py::gil_scoped_release nogil;
    helper_->reload_if_replaced();
    reloads = helper_->catalogue_condition().reloads;
  }
  // The counter is compared, not the outcome of this call, so a reload made by another thread is
  // noticed too: with 2 seen and 3 now, the held objects are sorted out here.
  if (reloads != reloads_seen_) forget_replaced();
}

// Must run with the GIL held, as it walks and replaces held_.
void Core::forget_replaced() {
  // Another thread may have reloaded meanwhile: what is compared is the catalogue served now.
  const std::shared_ptr<const siteshelper::helper::sites::SiteCatalogue> now =
      helper_->shared_definitions();
  reloads_seen_ = helper_->catalogue_condition().reloads;
  std::vector<std::string> domains;
  domains.reserve(static_cast<std::size_t>(PyDict_Size(held_.ptr())));
  for (const auto [domain, converted] : held_) {
    domains.push_back(py::str(domain).cast<std::string>());
  }
  // Under the GIL, so that no other thread builds into held_ from the catalogue let go.
  const std::vector<bool> same = now->same_as(*catalogue_, domains);
  py::dict kept;
  std::size_t k = 0;
  // Walks held_ in the same order as the loop that filled domains, so same[k] belongs to the k-th
  // entry; held_ must not change between the two loops. A kept entry is the same Python object as
  // before, so callers see no new identity for an unchanged definition.
  for (const auto [domain, converted] : held_) {
    if (same[k++]) kept[domain] = converted;
  }
  held_ = kept;
  converted_ = static_cast<std::size_t>(PyDict_Size(kept.ptr()));
  catalogue_ = now;
  // The old builder knows scalars by their address in the old plaintext, so it cannot serve the
  // new catalogue. With 3 definitions and 2 kept, new builders are made for the third; with all 3
  // kept, none is needed.
  stretches_ = converted_ < now->size() ? std::make_unique<StretchBuilder>() : nullptr;
  converter_ = converted_ < now->size() ? std::make_unique<Converter>(mappings_) : nullptr;
  // In this mode the remaining definitions are converted at once instead of being left for later.
  if (mappings_ == Mappings::kPreserve) convert_all();
}

}  // namespace siteshelper_py
