// A data-only reader and a writer of Python's pickle format (protocols 0 to 5).
//
// The reader builds Values and nothing else: it never imports, calls or constructs what a
// stream names. The few names that CPython writes for plain data (sets and bytes in old
// protocols, OrderedDict, and the types of ruamel.yaml's round-trip loader) are matched
// against one fixed allow-list, in the argument shapes CPython writes; any other name, or
// an allowed name used in any other way, is refused like a malformed stream.
//
// A value that contains itself (through the memo, as CPython writes `l = []; l.append(l)`)
// loads as in CPython; it is freed with its load (see value.h), and the writer writes it
// back through the memo.
//
// What the reader refuses on purpose, beyond malformed input:
//  - bytes after STOP, values left on the stack and marks left open at STOP;
//  - more than LoadLimits allows (nesting depth, values built, digits of a text integer),
//    and a value that would pass the expansion limits if its shared parts were copied: in
//    values, and in bytes of text, byte strings and big integers. A loaded value can so be
//    written out by any writer that copies shared parts (JSON, YAML) without exhausting
//    memory; a stream that reuses one 10 MB text a thousand times is refused as it is read;
//  - lone surrogates in text, NaN as a dict key or set element, and out-of-band buffers.
//
// Thread-safety: loads() and dumps() keep no state between calls and may run on any number
// of threads at once (each on its own values).
#ifndef SITESHELPER_UTILS_PICKLE_PICKLE_H_
#define SITESHELPER_UTILS_PICKLE_PICKLE_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/utils/data_limits.h"
#include "app/utils/error.h"
#include "app/utils/expansion_budget.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils::pickle {

// A malformed or refused stream. what() reads, e.g.:
//   "pickle stream refused at byte 17 (GLOBAL): 'os.system' is not an allowed name"
class PickleError : public RuntimeError {
 public:
  PickleError(std::size_t offset, std::string opcode, std::string reason);

  std::size_t offset() const noexcept { return offset_; }         // of the opcode at fault
  const std::string& opcode() const noexcept { return opcode_; }  // its name, or ""
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::size_t offset_;
  std::string opcode_;
  std::string reason_;
};

struct LoadLimits {
  // Containers nested deeper than this are refused (the top level is depth 1).
  std::size_t max_depth = kMaxNestingDepth;
  // Values pushed by opcodes, memo fetches included: bounds work and memory.
  std::size_t max_values = std::size_t{1} << 26;
  // The result measured as if every shared part were copied, in values and in bytes of
  // text, byte strings and big integers: refuses streams that are small only because they
  // reuse one part very often (a "billion laughs"). The bytes are counted as texts are read,
  // those of values the stream drops again included, so a refusal comes early.
  ExpansionLimits expansion;
  // Digits of an INT/LONG text literal, as CPython's int() limit.
  std::size_t max_int_digits = kMaxIntDigits;
};

// Reads one pickle stream that must end exactly at its STOP opcode. Throws PickleError, also
// for a stream that passes the expansion budget (the message says which limit).
Value loads(std::string_view data, const LoadLimits& limits = {});

// loads(), then requires the top-level object to be a plain dict (not an instance of a
// mapping class). Throws PickleError, or TypeError: "top-level object must be a dict, not
// list", or for None "top-level object is None; a dict of site definitions is expected".
Value loads_plain_dict(std::string_view data, const LoadLimits& limits = {});

// Writes v as a pickle stream that CPython's pickle.loads reads back as an equal object:
// builtin types as themselves, named lists and mappings as instances of their class
// (which must then be importable where the stream is read). Protocols 2 to 5; 4 and 5 use
// frames. Shared objects are written once and referenced through the memo. Throws
// InvalidArgument (a std::invalid_argument) for another protocol, a cyclic value, one nested deeper
// than LoadLimits{}.max_depth, text that is not UTF-8, or a class name without a module.
std::string dumps(const Value& v, int protocol = 4);

}  // namespace siteshelper::utils::pickle

#endif  // SITESHELPER_UTILS_PICKLE_PICKLE_H_
