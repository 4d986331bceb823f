// Internals shared by the pickle reader, the writer and their tests.
#ifndef SITESHELPER_UTILS_PICKLE_OPCODES_INTERNAL_H_
#define SITESHELPER_UTILS_PICKLE_OPCODES_INTERNAL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace siteshelper::utils::pickle::internal {

// Opcodes of protocols 0 to 5, named as in CPython's pickletools.
enum Op : std::uint8_t {
  kMark = '(',
  kStop = '.',
  kPop = '0',
  kPopMark = '1',
  kDup = '2',
  kFloat = 'F',
  kInt = 'I',
  kBinInt = 'J',
  kBinInt1 = 'K',
  kLong = 'L',
  kBinInt2 = 'M',
  kNone = 'N',
  kPersId = 'P',
  kBinPersId = 'Q',
  kReduce = 'R',
  kString = 'S',
  kBinString = 'T',
  kShortBinString = 'U',
  kUnicode = 'V',
  kBinUnicode = 'X',
  kAppend = 'a',
  kBuild = 'b',
  kGlobal = 'c',
  kDict = 'd',
  kEmptyDict = '}',
  kAppends = 'e',
  kGet = 'g',
  kBinGet = 'h',
  kInst = 'i',
  kLongBinGet = 'j',
  kList = 'l',
  kEmptyList = ']',
  kObj = 'o',
  kPut = 'p',
  kBinPut = 'q',
  kLongBinPut = 'r',
  kSetItem = 's',
  kTuple = 't',
  kEmptyTuple = ')',
  kSetItems = 'u',
  kBinFloat = 'G',
  kProto = 0x80,
  kNewObj = 0x81,
  kExt1 = 0x82,
  kExt2 = 0x83,
  kExt4 = 0x84,
  kTuple1 = 0x85,
  kTuple2 = 0x86,
  kTuple3 = 0x87,
  kNewTrue = 0x88,
  kNewFalse = 0x89,
  kLong1 = 0x8a,
  kLong4 = 0x8b,
  kBinBytes = 'B',
  kShortBinBytes = 'C',
  kShortBinUnicode = 0x8c,
  kBinUnicode8 = 0x8d,
  kBinBytes8 = 0x8e,
  kEmptySet = 0x8f,
  kAddItems = 0x90,
  kFrozenSet = 0x91,
  kNewObjEx = 0x92,
  kStackGlobal = 0x93,
  kMemoize = 0x94,
  kFrame = 0x95,
  kByteArray8 = 0x96,
  kNextBuffer = 0x97,
  kReadOnlyBuffer = 0x98,
};

// The pickletools name of an opcode byte, or "" for a byte that is no opcode.
std::string_view opcode_name(std::uint8_t op);

// How the reader builds what an allowed name stands for. Each form accepts exactly the
// opcode and argument shapes that CPython's pickler writes for it.
enum class Form : std::uint8_t {
  kSet,         // REDUCE (list,) -> set: how protocols 0-3 write a set
  kFrozenSet,   // REDUCE (list,) -> frozenset: protocols 0-3
  kBytes,       // REDUCE () -> b"": empty bytes in protocols 0-2
  kEncode,      // REDUCE (str, "latin1") -> bytes: non-empty bytes in protocols 0-2
  kByteArray,   // REDUCE (), (bytes,) or (str, "latin-1") -> bytearray: protocols 0-4
  kOrderedMap,  // REDUCE () then SETITEM(S), or REDUCE ([[k, v], ...],) (Python 2)
  kYamlMap,     // REDUCE () then SETITEM(S), then one BUILD whose state is dropped
  kYamlSeq,     // NEWOBJ () then APPEND(S), then one BUILD whose state is dropped
  kYamlStr,     // NEWOBJ (str,) -> the str; an optional BUILD is dropped
  kYamlInt,     // NEWOBJ (int,) -> the int; an optional BUILD is dropped
  kYamlFloat,   // NEWOBJ (float,) -> the float; an optional BUILD is dropped
  kYamlBool,    // NEWOBJ (0 or 1,) -> the bool; an optional BUILD is dropped
  // NEWOBJ () then BUILD: comment, format and position records of a round-trip YAML
  // loader. Allowed only inside the state of a BUILD, which drops them.
  kYamlMetadata,
};

struct AllowedName {
  std::string_view module;
  std::string_view name;
  Form form;
  bool legacy;  // a "__builtin__" spelling: allowed only in streams of protocol 0 to 2
};

// The one table of names a stream may use.
std::span<const AllowedName> allowed_names();

// Text is checked with utils::is_valid_utf8() (string_utils.h), the library's one decoder.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace siteshelper::utils::pickle::internal

#endif  // SITESHELPER_UTILS_PICKLE_OPCODES_INTERNAL_H_
