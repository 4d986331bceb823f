// The sample files built into sitesctl (sitesctl/samples in the source tree), from which the
// first-use setup is made.
#ifndef SITESCTL_EMBEDDED_SAMPLES_H_
#define SITESCTL_EMBEDDED_SAMPLES_H_

#include <string_view>
#include <vector>

namespace sitesctl {

struct EmbeddedFile {
  std::string_view name;  // relative to samples/, e.g. "definitions/books.yaml"
  std::string_view data;
};

// Every sample: the definitions (definitions/*.yaml, *.json, by name), then sites.yaml.
const std::vector<EmbeddedFile>& embedded_samples();

}  // namespace sitesctl

#endif  // SITESCTL_EMBEDDED_SAMPLES_H_
