// Whole-file reads and crash-safe writes for the files sitesctl makes.
#ifndef SITESCTL_FILE_IO_H_
#define SITESCTL_FILE_IO_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace sitesctl {

// The whole content of `path`. Throws CommandError naming the file and the reason (missing,
// a directory, no permission...).
std::string read_file(const std::filesystem::path& path);

enum class Existing { kRefuse, kReplace };

// Writes `data` to `path` with mode 0600 so that readers see either the old file or the
// whole new one: the data goes to a temporary file in the same directory, is flushed to
// disk, and is then renamed over `path`. With Existing::kRefuse an existing `path` is an
// error and is left alone (checked atomically by the rename). On failure nothing is left
// behind. Throws CommandError.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           Existing existing);

}  // namespace sitesctl

#endif  // SITESCTL_FILE_IO_H_
