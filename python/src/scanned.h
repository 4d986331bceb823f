// Definitions built as Python objects straight from their stretch of the site definition
// file's plaintext (SiteCatalogue::stretch()), with no C++ value in between: the replay of
// utils/pickle (scan_replay_internal.h) makes what the C++ reader builds for the opcodes the
// scan vouches for, as convert.h would convert it (None, bool, int, float, str, bytes, list,
// tuple, plain dict). A stretch the scan vouched for is a tree: nothing in it is shared or
// reached twice but the scalars the memo hands out again, which are shared here as
// pickle.loads shares them.
//
// All of this needs the GIL.
#ifndef PYTHON_SRC_SCANNED_H_
#define PYTHON_SRC_SCANNED_H_

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "app/helper/sites/site_catalogue.h"
#include "convert.h"

namespace siteshelper_py {

class StretchBuilder {
 public:
  StretchBuilder() = default;
  ~StretchBuilder() = default;  // the memo lets go of what it holds
  StretchBuilder(const StretchBuilder&) = delete;
  StretchBuilder& operator=(const StretchBuilder&) = delete;

  // A new reference to the definition of `stretch`. A scalar the memo hands out again (a
  // catalogue's keys above all, written once and fetched in every definition) is made once,
  // when first fetched, and shared by every definition this builder builds; the builder
  // knows them by where they are in the plaintext, so it must not outlive the catalogue the
  // stretches are from. Throws pybind11::error_already_set (MemoryError).
  PyObject* build(const siteshelper::helper::sites::SiteCatalogue::Stretch& stretch);

  // Used by the replay: the object of the scalar made at `at` in `data`. New reference.
  PyObject* fetched(std::string_view data, std::uint32_t at);

 private:
  ObjectMemo fetched_;  // keyed by the address of the opcode that made the scalar
};

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_SCANNED_H_
