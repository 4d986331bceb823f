// Transparent huge pages for large buffers. A large buffer is fresh memory from the kernel,
// and faulting it in 4 KiB pages costs more than most single passes over it; one fault per
// 2 MiB page costs little.
#ifndef SITESHELPER_UTILS_HUGE_PAGES_H_
#define SITESHELPER_UTILS_HUGE_PAGES_H_

#include <cstddef>

namespace siteshelper::utils {

// Buffers from this size up are worth the advice.
inline constexpr std::size_t kHugePageBufferSize = std::size_t{4} << 20;

// Asks the kernel to back the 2 MiB-aligned stretches inside [data, data + size) with huge
// pages. Only a hint: where it is refused or unsupported, the memory is simply faulted in
// small pages. Call it before the buffer is first written.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_HUGE_PAGES_H_
