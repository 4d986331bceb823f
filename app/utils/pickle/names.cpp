// The names a pickle stream may use, and the opcode names used in error messages.
#include <array>

#include "app/utils/pickle/opcodes_internal.h"

namespace siteshelper::utils::pickle::internal {
namespace {

// Two fixed lookups with no mutable state, so calls may come in any order and from many threads at
// once. The first is a table that pairs a module and a name with the Form deciding how the reader
// builds the value, plus a flag that ties a spelling to old protocols; allowed_names() hands it
// out as a view. The second, opcode_name(), turns an opcode byte into text and does not touch the
// table. The module strings below are named because several rows share them, and one module may
// hold rows of different forms: kComments has both containers and metadata.
constexpr std::string_view kComments = "ruamel.yaml.comments";
// Each class of this module has the same form, so a literal and a folded scalar both load as a
// bare str and the quoting style is lost.
constexpr std::string_view kScalarString = "ruamel.yaml.scalarstring";
// Again one form for each class: a HexInt and a DecimalInt holding 255 both load as the integer
// 255, without their notation.
constexpr std::string_view kScalarInt = "ruamel.yaml.scalarint";

// Everything a stream may name. CPython maps "__builtin__" to "builtins" only for
// protocols below 3, and so does this table. ruamel.yaml's types cannot be pickled below
// protocol 2 at all (slots without __getstate__), so they need no other spelling.
constexpr std::array kAllowed{
    AllowedName{"builtins", "set", Form::kSet, false},
    AllowedName{"__builtin__", "set", Form::kSet, true},
    AllowedName{"builtins", "frozenset", Form::kFrozenSet, false},
    AllowedName{"__builtin__", "frozenset", Form::kFrozenSet, true},
    AllowedName{"builtins", "bytes", Form::kBytes, false},
    AllowedName{"__builtin__", "bytes", Form::kBytes, true},
    AllowedName{"builtins", "bytearray", Form::kByteArray, false},
    AllowedName{"__builtin__", "bytearray", Form::kByteArray, true},
    AllowedName{"_codecs", "encode", Form::kEncode, false},
    AllowedName{"collections", "OrderedDict", Form::kOrderedMap, false},
    AllowedName{kComments, "CommentedMap", Form::kYamlMap, false},
    AllowedName{kComments, "CommentedSeq", Form::kYamlSeq, false},
    AllowedName{kScalarString, "ScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "LiteralScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "FoldedScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "SingleQuotedScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "DoubleQuotedScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "PlainScalarString", Form::kYamlStr, false},
    AllowedName{kScalarString, "PreservedScalarString", Form::kYamlStr, false},
    AllowedName{kScalarInt, "ScalarInt", Form::kYamlInt, false},
    AllowedName{kScalarInt, "BinaryInt", Form::kYamlInt, false},
    AllowedName{kScalarInt, "OctalInt", Form::kYamlInt, false},
    AllowedName{kScalarInt, "HexInt", Form::kYamlInt, false},
    AllowedName{kScalarInt, "HexCapsInt", Form::kYamlInt, false},
    AllowedName{kScalarInt, "DecimalInt", Form::kYamlInt, false},
    AllowedName{"ruamel.yaml.scalarfloat", "ScalarFloat", Form::kYamlFloat, false},
    AllowedName{"ruamel.yaml.scalarbool", "ScalarBoolean", Form::kYamlBool, false},
    AllowedName{kComments, "Comment", Form::kYamlMetadata, false},
    AllowedName{kComments, "Format", Form::kYamlMetadata, false},
    AllowedName{kComments, "LineCol", Form::kYamlMetadata, false},
    AllowedName{kComments, "Tag", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.tokens", "CommentToken", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.error", "StreamMark", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.error", "StringMark", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.error", "FileMark", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.error", "CommentMark", Form::kYamlMetadata, false},
    AllowedName{"ruamel.yaml.anchor", "Anchor", Form::kYamlMetadata, false},
};

}  // namespace

// The span points into a constexpr array of static storage, so callers may keep it, and the
// string_views inside it, for the whole run without copying.
std::span<const AllowedName> allowed_names() { return kAllowed; }

// The returned views refer to string literals and never dangle. As an example, byte 0x63 is 'c',
// which matches kGlobal and gives "GLOBAL", the text shown in brackets in a PickleError message.
std::string_view opcode_name(std::uint8_t op) {
  // The switch is on an integer, not on Op, so compilers do not warn about a missing enumerator: a
  // new opcode in Op needs its case added here by hand.
  switch (op) {
    case kMark:
      return "MARK";
    case kStop:
      return "STOP";
    case kPop:
      return "POP";
    case kPopMark:
      return "POP_MARK";
    case kDup:
      return "DUP";
    case kFloat:
      return "FLOAT";
    case kInt:
      return "INT";
    case kBinInt:
      return "BININT";
    case kBinInt1:
      return "BININT1";
    case kLong:
      return "LONG";
    case kBinInt2:
      return "BININT2";
    case kNone:
      return "NONE";
    case kPersId:
      return "PERSID";
    case kBinPersId:
      return "BINPERSID";
    case kReduce:
      return "REDUCE";
    case kString:
      return "STRING";
    case kBinString:
      return "BINSTRING";
    // The underscores follow pickletools and cannot be derived from the enumerator: kBinString has
    // none, kShortBinString has one.
    case kShortBinString:
      return "SHORT_BINSTRING";
    case kUnicode:
      return "UNICODE";
    case kBinUnicode:
      return "BINUNICODE";
    case kAppend:
      return "APPEND";
    case kBuild:
      return "BUILD";
    case kGlobal:
      return "GLOBAL";
    case kDict:
      return "DICT";
    case kEmptyDict:
      return "EMPTY_DICT";
    case kAppends:
      return "APPENDS";
    case kGet:
      return "GET";
    case kBinGet:
      return "BINGET";
    // INST, OBJ and NEWOBJ_EX are refused by the reader, yet they need names so that the refusal
    // can say which opcode it met.
    case kInst:
      return "INST";
    case kLongBinGet:
      return "LONG_BINGET";
    case kList:
      return "LIST";
    case kEmptyList:
      return "EMPTY_LIST";
    case kObj:
      return "OBJ";
    case kPut:
      return "PUT";
    case kBinPut:
      return "BINPUT";
    case kLongBinPut:
      return "LONG_BINPUT";
    case kSetItem:
      return "SETITEM";
    case kTuple:
      return "TUPLE";
    case kEmptyTuple:
      return "EMPTY_TUPLE";
    case kSetItems:
      return "SETITEMS";
    case kBinFloat:
      return "BINFLOAT";
    // Bytes from 0x80 up are negative in a signed char; the std::uint8_t parameter wraps such a
    // value back, -128 to 128, so this case still matches.
    case kProto:
      return "PROTO";
    case kNewObj:
      return "NEWOBJ";
    case kExt1:
      return "EXT1";
    case kExt2:
      return "EXT2";
    case kExt4:
      return "EXT4";
    case kTuple1:
      return "TUPLE1";
    case kTuple2:
      return "TUPLE2";
    case kTuple3:
      return "TUPLE3";
    case kNewTrue:
      return "NEWTRUE";
    case kNewFalse:
      return "NEWFALSE";
    case kLong1:
      return "LONG1";
    case kLong4:
      return "LONG4";
    case kBinBytes:
      return "BINBYTES";
    case kShortBinBytes:
      return "SHORT_BINBYTES";
    case kShortBinUnicode:
      return "SHORT_BINUNICODE";
    case kBinUnicode8:
      return "BINUNICODE8";
    case kBinBytes8:
      return "BINBYTES8";
    case kEmptySet:
      return "EMPTY_SET";
    case kAddItems:
      return "ADDITEMS";
    case kFrozenSet:
      return "FROZENSET";
    case kNewObjEx:
      return "NEWOBJ_EX";
    case kStackGlobal:
      return "STACK_GLOBAL";
    case kMemoize:
      return "MEMOIZE";
    case kFrame:
      return "FRAME";
    case kByteArray8:
      return "BYTEARRAY8";
    // Valid protocol 5 opcodes that the reader refuses, so they are named here and not left to the
    // default.
    case kNextBuffer:
      return "NEXT_BUFFER";
    case kReadOnlyBuffer:
      return "READONLY_BUFFER";
    // PickleError leaves out the brackets when the name is empty. The reader resets its opcode to
    // 0 before it reports an unknown byte, and 0 also ends up here.
    default:
      return "";
  }
}

}  // namespace siteshelper::utils::pickle::internal
