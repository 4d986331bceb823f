#include "app/utils/pickle.h"

namespace app::utils::pickle {

PickleError::PickleError(std::size_t offset, std::string opcode, std::string reason)
    : std::runtime_error("pickle stream refused at byte " + std::to_string(offset) +
                         (opcode.empty() ? std::string() : " (" + opcode + ")") + ": " + reason),
      offset_(offset),
      opcode_(std::move(opcode)),
      reason_(std::move(reason)) {}

Value loads(std::string_view, const LoadLimits&) {
  throw PickleError(0, "", "the reader is not built yet");
}

Value loads_plain_dict(std::string_view data, const LoadLimits& limits) {
  Value v = loads(data, limits);
  if (v.is_none())
    throw TypeError("top-level object is None; a dict of site definitions is expected");
  if (!v.is_plain_dict()) throw TypeError("top-level object must be a dict, not " + v.type_name());
  return v;
}

std::string dumps(const Value&, int) { throw std::invalid_argument("the writer is not built yet"); }

}  // namespace app::utils::pickle
