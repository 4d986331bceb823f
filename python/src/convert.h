// Data values as native Python objects.
//
// Every type becomes its builtin: None, bool, int (exact at any size), float, str, bytes,
// bytearray, list, tuple, set, frozenset, dict. A container reached twice (shared, or
// through a cycle) becomes one Python object reached twice, as pickle.loads gives it, and
// the walk is iterative, so neither depth nor cycles touch the C stack.
//
// Named mappings and lists (OrderedDict, ruamel.yaml's CommentedMap/CommentedSeq) become
// plain dict and list by default: dicts keep insertion order, so code written for the named
// types reads them unchanged. Mappings::kPreserve builds the named classes instead.
//
// All of this needs the GIL.
#ifndef PYTHON_SRC_CONVERT_H_
#define PYTHON_SRC_CONVERT_H_

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/value/value.h"

namespace siteshelper_py {

enum class Mappings { kPlain, kPreserve };

// Parses "dict" / "preserve"; ValueError naming the accepted words otherwise.
Mappings parse_mappings(std::string_view word);

// Keeps the cyclic garbage collector from running while one definition is converted, so that
// a pass never meets a container whose slots are still being filled. Over a whole catalogue
// it would only defer the passes, which then cost more in all (measured), so the helper
// pauses per definition and lets CPython's heuristics run in between.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Defers the collector's full collections while one call builds many long-lived objects
// (every definition a get_indexers() hands out for the first time): CPython collects the
// whole heap again each time the objects that survived its younger generations grow by a
// quarter, so building N definitions from nothing costs it a dozen passes over everything,
// cache-cold (measured: most of the time of a first get_indexers() over 10,000). Deferred,
// it runs once, at the first collection of the middle generation after the call. The
// younger generations are collected as always, while their objects are still in the cache.
// The oldest generation's threshold is raised from the first build() until the object goes,
// then put back unless the host set other thresholds meanwhile.
class DeferredFullCollections {
 public:
  DeferredFullCollections() = default;
  ~DeferredFullCollections();
  DeferredFullCollections(const DeferredFullCollections&) = delete;
  DeferredFullCollections& operator=(const DeferredFullCollections&) = delete;

  // Before a definition is built. Throws pybind11::error_already_set.
  void build();

 private:
  PyObject* set_threshold_ = nullptr;  // gc.set_threshold, once deferred
  PyObject* saved_ = nullptr;          // the thresholds before
  PyObject* deferred_ = nullptr;       // the thresholds set
};

// A map from a container's address to the Python object made for it. Holds one reference
// to every object it maps. Open addressing over a power-of-two table: the memo is probed
// for every container of a catalogue, so it must cost little more than the probe.
class ObjectMemo {
 public:
  ObjectMemo() = default;
  ~ObjectMemo();
  ObjectMemo(const ObjectMemo&) = delete;
  ObjectMemo& operator=(const ObjectMemo&) = delete;

  PyObject* find(const void* address) const noexcept;  // borrowed; nullptr when absent
  void insert(const void* address, PyObject* object);  // takes the reference

 private:
  struct Slot {
    const void* address = nullptr;
    PyObject* object = nullptr;
  };
  static std::size_t hash(const void* address) noexcept;
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

class Converter {
 public:
  // Throws pybind11::error_already_set when the named classes cannot be imported.
  explicit Converter(Mappings mappings);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  Mappings mappings() const noexcept { return mappings_; }

  // A new reference to the Python object for v. Objects made for containers are
  // remembered for the converter's life, so values converted by several calls share what
  // the values share. Throws pybind11::error_already_set (e.g. MemoryError).
  PyObject* convert(const siteshelper::utils::Value& v);

 private:
  // Texts up to this length are converted once per node; the reader shares texts of up to
  // 64 bytes by content, so that is where repeats are.
  static constexpr std::size_t kMaxSharedText = 64;

  struct Frame {
    const siteshelper::utils::Value* value;
    PyObject* object;   // borrowed from the memo
    std::size_t next;   // the next child to visit
    PyObject* key;      // dicts: the key whose value comes next (owned)
    PyObject* pending;  // the child being filled; placed when the walk comes back
  };

  PyObject* text(const std::string& text);                   // new reference
  PyObject* make_shell(const siteshelper::utils::Value& v);  // new reference
  void place(Frame& frame, PyObject* child);                 // takes the reference
  // Converts the top frame's children up to the next container that needs a frame of its
  // own, which it pushes (true); false when the top frame is complete.
  bool step(std::vector<Frame>& work);

  Mappings mappings_;
  ObjectMemo memo_;
  ObjectMemo texts_;
  // The named classes, only in Mappings::kPreserve.
  PyObject* ordered_dict_ = nullptr;
  PyObject* commented_map_ = nullptr;
  PyObject* commented_seq_ = nullptr;
};

// The Python object for one value, with a converter of its own.
PyObject* to_python(const siteshelper::utils::Value& v, Mappings mappings);

// A C++ int64 or a big int as a Python int. New reference.
PyObject* int_to_python(const siteshelper::utils::Value& v);

// None, bool, int, float, str or bytes as a Python object (new reference); TypeError for a
// container. Throws pybind11::error_already_set.
PyObject* scalar_to_python(const siteshelper::utils::Value& v);

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_CONVERT_H_
