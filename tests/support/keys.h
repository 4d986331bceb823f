// Site definition keys for tests. kTestKey is the key of the published Fernet test vectors
// (tests/data/fernet), so tokens made with it can be checked against them; kOtherTestKey is a
// second valid key, for "wrong key" cases. Neither is ever a default of the library.
#ifndef TESTS_SUPPORT_KEYS_H_
#define TESTS_SUPPORT_KEYS_H_

namespace sites_test {

inline constexpr char kTestKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
inline constexpr char kOtherTestKey[] = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";

}  // namespace sites_test

#endif  // TESTS_SUPPORT_KEYS_H_
