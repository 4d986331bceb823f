// Definitions built as Python objects straight from their stretch of the site definition
// file's plaintext (SiteCatalogue::stretch()), with no C++ value in between: the replay of
// utils/pickle (scan_replay_internal.h) makes what the C++ reader builds for the opcodes the
// scan vouches for, as convert.h would convert it (None, bool, int, float, str, bytes, list,
// tuple, plain dict). A stretch the scan vouched for is a tree: nothing in it is shared or
// reached twice but texts, so only texts are shared here.
//
// All of this needs the GIL.
#ifndef PYTHON_SRC_SCANNED_H_
#define PYTHON_SRC_SCANNED_H_

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "app/helper/sites/site_catalogue.h"

namespace siteshelper_py {

class StretchBuilder {
 public:
  StretchBuilder() = default;
  ~StretchBuilder();
  StretchBuilder(const StretchBuilder&) = delete;
  StretchBuilder& operator=(const StretchBuilder&) = delete;

  // A new reference to the definition of `stretch`. Texts of up to kMaxSharedText bytes are
  // made once and shared by every definition this builder builds, as a catalogue repeats its
  // keys in each: the builder keeps views of the plaintext, so it must not outlive the
  // catalogue the stretches are from. Throws pybind11::error_already_set (MemoryError).
  PyObject* build(const siteshelper::helper::sites::SiteCatalogue::Stretch& stretch);

  // Used by the replay.
  PyObject* text(std::string_view utf8);  // new reference

 private:
  static constexpr std::size_t kMaxSharedText = 64;
  // Texts kept at most; a full table still shares the keys, which come early and often.
  static constexpr std::size_t kMaxKept = std::size_t{1} << 16;

  std::unordered_map<std::string_view, PyObject*> texts_;  // owns one reference each
};

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_SCANNED_H_
