// Misuse of the value model that must not compile. Built once with no MISUSE_* macro (it
// must compile, so that a failure below is the misuse's and not a typo's) and once for each
// macro (each must fail); see CMakeLists.txt here.
#include <memory>

#include "app/utils/value/value.h"

using siteshelper::utils::Dict;
using siteshelper::utils::List;
using siteshelper::utils::Set;
using siteshelper::utils::Value;

int main() {
  int x = 0;
  Value ok = Value::new_dict();
  ok.as_dict().set("x", x);
#if defined(MISUSE_POINTER_TO_BOOL)
  Value v = &x;  // would be True
#elif defined(MISUSE_CONST_POINTER_TO_BOOL)
  const double d = 1.0;
  Value v(&d);
#elif defined(MISUSE_MAKE_SHARED_DICT)
  auto v = std::make_shared<Dict>();  // a Dict that no Value could wrap
#elif defined(MISUSE_STACK_LIST)
  List v;
#elif defined(MISUSE_STACK_SET)
  Set v(true);
#else
  Value v = "text";  // string literals and char pointers still make text
  char buffer[] = "text";
  Value w = static_cast<char*>(buffer);
  (void)w;
#endif
  (void)v;
  return 0;
}
