/*
 * Gathers definitions from files or memory into one dict, then turns such a dict into encrypted
 * file content. Text goes from add_file to add_text, which parses it and passes each definition to
 * add_definition, where its shape, host and uniqueness are checked. The collector keeps its state
 * across calls, so a clash is found between sources as well as within one. An error stops the
 * source at that definition, but those accepted before it stay collected.
 */
#include "definitions.h"

#include <utility>

#include "app/core/security.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "data_formats.h"
#include "file_io.h"
#include "progress.h"

namespace sitesctl {
namespace {

using siteshelper::utils::Value;

constexpr const char* kStdinName = "standard input";
constexpr const char* kStdinId = "stdin";

// Gives an explicit type precedence over the name. Otherwise the extension decides, compared with
// its case: "a/books.yml" gives ".yml" and so YAML, while "books.YML" is refused.
InputType format_of(const std::string& name, InputType type) {
  if (type != InputType::kByName) return type;
  if (name == kStdinName) {
    throw UsageError("reading definitions from standard input needs --input-type yaml|json");
  }
  const std::string ext = std::filesystem::path(name).extension().string();
  if (ext == ".yaml" || ext == ".yml") return InputType::kYaml;
  if (ext == ".json") return InputType::kJson;
  throw CommandError(name +
                     ": unknown format; source files end in .yaml, .yml or .json (or give "
                     "--input-type yaml|json)");
}

std::string describe(const Value& id) { return id.is_str() ? id.as_str() : id.repr(80); }

}  // namespace

InputType input_type_named(const std::string& name) {
  if (name == "yaml") return InputType::kYaml;
  if (name == "json") return InputType::kJson;
  throw UsageError("--input-type must be yaml or json, not '" + name + "'");
}

void DefinitionCollector::add_file(const std::string& path, InputType type) {
  const std::string name = is_stdio(path) ? kStdinName : path;
  // The type is settled from here on, so the format_of call in add_text returns it unchanged.
  type = format_of(name, type);  // before reading, so a wrong file is not read at all
  const std::string text = read_input(path);
  const Progress progress("reading " + name, text.size());
  add_text(name, text, type);
}

void DefinitionCollector::add_text(const std::string& name, std::string_view text, InputType type) {
  const Value top =
      format_of(name, type) == InputType::kYaml ? parse_yaml(text, name) : parse_json(text, name);
  if (!top.is_dict()) {
    throw CommandError(name +
                       ": the top level must be a mapping (one definition with a "
                       "\"domain\" entry, or ids mapped to definitions), not " +
                       (top.is_none() ? std::string("nothing") : top.type_name()));
  }
  // A "domain" key at the top level always selects the single form, so it cannot serve as an id in
  // a mapping of definitions. An empty mapping falls through to the loop and adds nothing.
  if (top.as_dict().contains("domain")) {
    const std::string id =
        name == kStdinName ? kStdinId : std::filesystem::path(name).stem().string();
    add_definition(Value(id), top, name);
    return;
  }
  for (const auto& [id, definition] : top.as_dict()) add_definition(id, definition, name);
}

void DefinitionCollector::add_definition(Value id, const Value& definition,
                                         const std::string& source) {
  const std::string where = source + ": definition " + describe(id);
  if (!definition.is_dict())
    throw CommandError(where + " must be a mapping, not " + definition.type_name());
  const Value* domain = definition.as_dict().find("domain");
  if (domain == nullptr) throw CommandError(where + " has no \"domain\" entry");
  if (!domain->is_str()) {
    throw CommandError(where + ": \"domain\" must be text, not " + domain->type_name());
  }
  const std::string host = siteshelper::utils::StringUtils::get_url_domain(domain->as_str());
  if (host.empty()) {
    throw CommandError(where + ": \"domain\" " + domain->repr(80) + " names no host");
  }
  if (const Value* other = origins_.as_dict().find(id)) {
    throw CommandError(where + ": the id is already used in " + other->as_str());
  }
  // emplace leaves an existing entry alone, so on a clash `it` still describes the earlier
  // definition for the message. The id check comes first, so that a repeated id does not claim a
  // host.
  const auto [it, added] = domains_.emplace(host, describe(id) + " in " + source);
  if (!added) {
    throw CommandError(where + ": its domain " + host + " is also the domain of definition " +
                       it->second);
  }
  // The id is stored here before the next line moves from it.
  origins_.as_dict().set(id, Value(source));
  definitions_.as_dict().set(std::move(id), definition);
}

std::string seal_definitions(const Value& definitions, const std::string& key) {
  return siteshelper::core::encrypt(siteshelper::utils::pickle::dumps(definitions), key);
}

}  // namespace sitesctl
