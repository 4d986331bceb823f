// Whole-file reads and crash-safe writes for the files sitesctl makes.
#ifndef SITESCTL_FILE_IO_H_
#define SITESCTL_FILE_IO_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sitesctl {

// The whole content of `path`. Throws CommandError naming the file and the reason (a
// directory, no permission...), NotFoundError when it does not exist.
std::string read_file(const std::filesystem::path& path);

// Names the tool reads or writes: "-" stands for standard input or output.
inline constexpr const char* kStdio = "-";
inline bool is_stdio(const std::string& name) { return name == kStdio; }

// read_file(), or all of standard input for "-".
std::string read_input(const std::string& name);

enum class Existing { kRefuse, kReplace };

// Writes `data` to `path` with mode 0600 so that readers see either the old file or the
// whole new one: the data goes to a temporary file in the same directory, is flushed to
// disk, and is then renamed over `path`. With Existing::kRefuse an existing `path` is an
// error and is left alone (checked atomically by the rename); the message then ends with
// `refused_hint` (what the user can do instead). On failure nothing is left behind;
// temporary files that a killed run left for `path` are removed first (and said so on
// stderr). Throws CommandError.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           Existing existing, std::string_view refused_hint = {});

// write_file_atomically(), or `data` on standard output for "-".
void write_output(const std::string& name, std::string_view data, Existing existing,
                  std::string_view refused_hint = {});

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
