// The user's shell entries: the Desktop and Start-menu programs folders of the current user and
// the link files in them.
//
// On Windows the folders come from the known-folder API (which follows the user's shell-folder
// settings) and links are real shell links read and saved in-process through the shell's own
// objects. Elsewhere a link is a small JSON file with the same properties, in folders below the
// user's home, so the whole shortcut logic runs and is tested the same way.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::platform {

enum class ShellFolder { kDesktop, kPrograms };

// The current user's folder of that kind (Windows: FOLDERID_Desktop, FOLDERID_Programs;
// elsewhere $HOME/Desktop and $XDG_DATA_HOME/applications, $XDG_DATA_HOME defaulting to
// $HOME/.local/share). The folder need not exist. Raises OsError when it cannot be determined.
std::filesystem::path shell_folder(ShellFolder folder);

// The target path of the link file at `link` as the link stores it ("" for a link without a
// file-system target). Raises OsError when the file cannot be read as a link, and for anything
// but a plain file at `link` (a folder, a symbolic link or other reparse point), whose link
// would lie outside the slot.
std::string read_link_target(const std::filesystem::path& link);

// Points the link file at `link` at `target`: loads the link when a file exists there, else
// starts a new one; sets the target path, the working directory and the icon location
// (`icon_path`, `icon_index`), keeps every other property of an existing link (arguments,
// description, hot key, window style) and saves it. Raises OsError on failure, and without
// writing anything when something other than a plain file stands at `link`; the link's folder
// must exist.
void write_link(const std::filesystem::path& link, const std::string& target, const std::string& working_directory,
                const std::string& icon_path, int icon_index);

}  // namespace kivo::platform
