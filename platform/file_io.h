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
//
// A writer looks each name up once. The folder that is written to is opened once, walking its
// path one folder at a time from the root (or the working folder) with O_NOFOLLOW, each one
// relative to the one before; the temporary file is created in that folder with O_EXCL and
// renamed there (renameat), so a link that someone puts in the way after a look is replaced,
// never written through. A link met on the way is followed by walking its target the same way,
// unless it lies in a sticky folder anyone may write to (such as /tmp) and belongs neither to
// this user nor to the folder's owner (see FollowsOthersLink); such a path is refused (EACCES).
#pragma once

#include <cstddef>
#include <memory>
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

// A file written whole or not at all: a temporary file in the folder of the file the path names
// (its links followed as above) that takes the file's place on commit(); a file that is there
// keeps its mode, a new one gets newMode (the umask still applies). A path that names something
// else than a regular file (or nothing) is refused. Nothing of it is left when it is not
// committed.
class AtomicFile {
public:
    AtomicFile(const std::string& path, unsigned newMode = 0666);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Whether the temporary file could be made.
    bool isOpen() const { return open_ != nullptr; }
    // Appends to the temporary file; false once any write failed.
    bool write(const std::string& data);
    // Synced and renamed over the file; false on any failure, the old file left as it was.
    bool commit();
    // The temporary file removed, the old file left as it was.
    void cancel();

private:
    struct Open;
    std::unique_ptr<Open> open_;
    bool failed_ = false;
};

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
// Opens the regular file at path for appending, creating it when there is none, its folder
// walked as above; followLinks: a link at the path's end is followed as above, else refused.
// Anything but a regular file is refused before it is opened. The descriptor (close-on-exec),
// or -1 with errno.
int OpenForAppend(const std::string& path, bool followLinks);

} // namespace kimbx
