// Whole-file reads and crash-safe writes for the files sitesctl makes.
#ifndef SITESCTL_FILE_IO_H_
#define SITESCTL_FILE_IO_H_

#include <cstddef>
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
// behind; temporary files that a killed run left for `path` are removed first (and said so
// on stderr). Throws CommandError.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           Existing existing);

// Temporary files and directories made for a target, named after it, a tag and the process
// that made them: "."<name>"."<tag>"."<pid>"."<six random characters>. A run killed before it
// could clean up leaves one behind; the next run for the same target removes those whose
// process is gone.
std::string temp_pattern(const std::filesystem::path& target, std::string_view tag);
// Removes what temp_pattern() named for `target` and `tag` in processes that no longer exist,
// and says so on stderr. Returns how many were removed.
std::size_t remove_abandoned(const std::filesystem::path& target, std::string_view tag);

}  // namespace sitesctl

#endif  // SITESCTL_FILE_IO_H_
