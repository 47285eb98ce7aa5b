#pragma once
// The one way the manager writes a file (backups, signatures, requests, keys,
// its settings and the provider's configuration): the content goes to a new
// temporary file beside the target; every write, the flush to disk and the
// close are checked, and only then is the temporary file renamed over the
// target. Whatever fails, an older file at the target stays whole and the
// temporary file is removed.
//
// A target that is a symbolic link is written through: the new file is made
// beside the file the link finally points to and renamed onto it, so the link
// stays and its target gets the content; a link that points to nothing,
// leads back to itself or starts a chain longer than the system follows (40
// links) is refused, each with its own reason. Only a regular file is written over: a
// folder, FIFO, device or socket at the target, or at the end of its link,
// is refused before anything is made and stays as it was. A file that is replaced keeps its mode
// (and, where the user may give it, its group); a kOwnerOnly file is never
// given more than its owner's rights.
//
// The temporary file is named ".NAME.zerv-partial-PID-XXXXXX": a write killed
// before its rename leaves one behind, and the next write to that folder
// removes every such file whose process has ended.

#include <cstddef>
#include <string>

enum class FileAccess {
    kShared,     // new: 0666 less the umask, as any new file; replaced: the old file's mode
    kOwnerOnly,  // new: 0600 from the moment it exists; replaced: the old mode without group and other rights
};

// Writes length bytes of data to path. False when the target was not
// replaced; why then says which step failed, on which file, and the system's
// reason (for example "Cannot write /home/u/a.csr: No space left on device.").
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, FileAccess access, std::string& why);

// Removes the temporary files of writes that were killed before their rename
// from folder: those of processes that have ended, and this process's own
// when no write of it is under way there. Other files are never touched.
// Returns how many were removed.
int RemoveAbandonedTemporaryFiles(const std::string& folder);

// Moves an unusable file (or a folder in its place) aside, never over an
// earlier copy; a FIFO, device or socket is refused and stays: to "PATH.bad",
// or the first of "PATH.bad.1", "PATH.bad.2", ... not yet taken. True with
// aside = the copy's path; false with why when the file stays in place.
bool MoveFileAside(const std::string& path, std::string& aside, std::string& why);

// The steps of a write, for tests that stop a writing process at each of
// them or make a step fail: the temporary file has been created; a part of
// the content (at most 64 KiB) has been written; the content is on disk and
// the file closed, just before the rename.
enum class FileWriteStep { kCreated, kWrotePart, kBeforeRename };
// Called with the step and the target's path; returns 0 to go on, or an errno
// value with which that step then fails (the creation, the write, the rename).
using FileWriteHook = int (*)(FileWriteStep step, const std::string& target);
// Installs a hook that every write calls at each step (null: none).
void SetFileWriteHook(FileWriteHook hook);
