/*
 * Unpickles the definitions and throws at the first entry of the wrong shape, so a caller gets the
 * whole dict or nothing, and domain_entry() can then read a loaded definition without an error
 * path.
 */
#include "app/helper/sites/site_definitions.h"

#include <string>

#include "app/utils/pickle/pickle.h"

namespace siteshelper::helper::sites {

utils::Value load_site_definitions(std::string_view plaintext) {
  utils::Value top = utils::pickle::loads_plain_dict(plaintext);
  for (const auto& [key, definition] : top.as_dict()) {
    const utils::Dict* mapping = definition.dict_ptr();
    if (mapping == nullptr) {
      throw utils::TypeError("site definition " + key.repr() + " must be a mapping, not " +
                             definition.type_name());
    }
    // The host name is derived from text; any other type is a damaged definition.
    const utils::Value* domain = mapping->find("domain");
    if (domain != nullptr && !domain->is_none() && !domain->is_str()) {
      throw utils::TypeError("site definition " + key.repr() +
                             ": its \"domain\" entry must be a str, not " + domain->type_name());
    }
  }
  return top;
}

// The view points into the string the definition holds, so it is valid only while that string
// lives unchanged. Empty text yields an empty view, not nullopt.
std::optional<std::string_view> domain_entry(const utils::Dict& definition) noexcept {
  const utils::Value* domain = definition.find("domain");
  if (domain == nullptr) return std::nullopt;
  if (const std::string* text = domain->str_ptr()) return *text;
  // None ends here, as would any other non-text type in an unchecked definition.
  return std::nullopt;
}

}  // namespace siteshelper::helper::sites
