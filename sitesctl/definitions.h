// Site definitions gathered from YAML and JSON source files into the top-level dict of a
// site definition file.
//
// A source file's top level is a mapping. If it has a "domain" entry it is one definition,
// filed under the file's name without its extension ("books.yaml" -> "books"); otherwise it
// maps ids to definitions. Every definition must be a mapping whose "domain" entry is text
// naming a host (as StringUtils::get_url_domain reads it). Ids and domains must be unique
// across all sources: the helper keeps only one definition per domain, so a second one
// would be lost silently.
#ifndef SITESCTL_DEFINITIONS_H_
#define SITESCTL_DEFINITIONS_H_

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/utils/value/value.h"

namespace sitesctl {

// How a source is read: by its name's extension, or as named (--input-type).
enum class InputType { kByName, kYaml, kJson };

// --input-type's value ("yaml", "json") or a UsageError.
InputType input_type_named(const std::string& name);

class DefinitionCollector {
 public:
  // Reads a source file; .yaml and .yml are YAML, .json is JSON, unless `type` says which.
  // "-" is standard input, which needs a type; a single definition read from it is filed
  // under "stdin". Throws CommandError naming the file and what is wrong.
  void add_file(const std::string& path, InputType type = InputType::kByName);
  // As add_file, for text already in memory; `name` stands for the file name.
  void add_text(const std::string& name, std::string_view text,
                InputType type = InputType::kByName);

  // The definitions in the order read, as a plain dict from id to definition.
  const siteshelper::utils::Value& definitions() const { return definitions_; }

 private:
  void add_definition(siteshelper::utils::Value id, const siteshelper::utils::Value& definition,
                      const std::string& source);

  siteshelper::utils::Value definitions_ = siteshelper::utils::Value::new_dict();
  siteshelper::utils::Value origins_ = siteshelper::utils::Value::new_dict();  // id -> source name
  std::map<std::string, std::string> domains_;  // domain -> "id in source"
};

// The content of a site definition file: `definitions` pickled and encrypted with `key`.
std::string seal_definitions(const siteshelper::utils::Value& definitions, const std::string& key);

}  // namespace sitesctl

#endif  // SITESCTL_DEFINITIONS_H_
