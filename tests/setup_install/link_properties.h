// The properties of a link file that the shortcut writer sets or must keep, read and written
// beside the platform layer: on Windows through the shell's link object, elsewhere as members of
// the link stand-in.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::testing {

struct LinkProperties {
  // Kept on an existing link.
  std::string arguments;
  std::string description;
  int hot_key = 0;       // virtual key in the low byte, modifier flags in the high byte
  int window_style = 0;  // show command
  // Set by the writer.
  std::string working_directory;
  std::string icon;  // "path,index"

  bool operator==(const LinkProperties&) const = default;
};

// Sets the kept properties of the existing link at `link` and saves it.
void set_kept_properties(const std::filesystem::path& link, const LinkProperties& properties);
LinkProperties link_properties(const std::filesystem::path& link);

}  // namespace kivo::testing
