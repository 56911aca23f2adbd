// Reading and writing the program's outside files (settings files, the ID file, firmware files,
// the catalogue, logger files) the careful way.
//
// Only regular files are read: a folder, a device node, a FIFO or a socket is "cannot be read"
// at once, without opening a device or waiting for a writer. Any failure of the read (no
// rights, a file that vanishes or changes while it is read, an I/O error) is a result, never an
// exception.
//
// A file is rewritten through a temporary file in the same folder, flushed and synced, then
// renamed over the old one: the old file survives a full disk or any other failure whole.
#pragma once

#include <cstddef>
#include <string>

namespace kimbx {

enum class FileRead {
    Ok,         // the whole content was read
    Missing,    // no file by that name
    Unreadable, // exists, but is no regular file or cannot be read
};

// No outside file of the program comes near this size; a larger one is "cannot be read".
inline constexpr std::size_t kMaxReadSize = 64u << 20; // 64 MiB

// Reads the whole regular file into content (emptied on any failure). Anything that is not a
// regular file is refused before it is opened.
FileRead ReadRegularFile(const std::string& path, std::string& content);

// Whether reaching the path follows a symbolic link that lies in a sticky folder anyone may
// write to (such as /tmp) and belongs neither to this user nor to the folder's owner: another
// user's link, which could point our write at any file we may write. Such a path is refused by
// the writers below (errno EACCES), as the kernel's protected_symlinks does where it is on.
bool FollowsOthersLink(const std::string& path);

// Replaces the file's content with data, keeping the old file's permissions. A symbolic link is
// written through to the file it names, unless FollowsOthersLink(). A path that names something
// else than a regular file (or nothing) is refused. False on any failure, with the old file
// left as it was.
bool WriteFileAtomically(const std::string& path, const std::string& data);
// The same; a new file is created with `newMode` (the umask still applies).
bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned newMode);

// Makes the folder and any missing folder above it, each one made 0700 (only its owner may
// enter); folders that exist stay as they are. False when it cannot be made.
bool MakePrivateFolder(const std::string& path);
// Creates the file empty with mode 0600 unless something of that name exists. False when it
// could not be created.
bool MakePrivateFile(const std::string& path);

// Appends data to the regular file at path (not through FollowsOthersLink()), creating it when
// there is none; opened, written
// and closed within the call. Anything but a regular file (a folder, a device, a FIFO) is
// refused at once, without waiting for a reader. False when the file cannot be opened or
// the data cannot be written whole; a part written before the failure (a full disk) is taken
// back, so that the file keeps only what was appended whole.
bool AppendToRegularFile(const std::string& path, const std::string& data);

} // namespace kimbx
