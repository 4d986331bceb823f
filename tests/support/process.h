// Test helpers for starting programs.
#ifndef TESTS_SUPPORT_PROCESS_H_
#define TESTS_SUPPORT_PROCESS_H_

#include <string>
#include <vector>

namespace sites_test {

// The null-terminated pointer array that exec and spawn take, pointing into `texts`, which
// must outlive it.
inline std::vector<char*> exec_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_PROCESS_H_
