#pragma once
// The device backup file on disk: exactly the bytes the device gave, nothing
// added. A backup is the device's whole storage, so it is written owner-only
// and never left half-written.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

enum class BackupFileResult {
    kOk,
    kCannotOpen,   // the file (or, when writing, the temporary file beside it) cannot be opened
    kIncomplete,   // not every byte could be written or read
};

// Writes the bytes to a temporary file (mode 0600) in the target's folder and
// renames it over the target only when every byte is on disk; on any failure
// the temporary file is removed and an existing target stays as it was.
BackupFileResult WriteBackupFile(const wxString& path, const uint8_t* data, size_t length);

// Reads the whole file into data. kIncomplete when the read ends before the
// file's size or the file is no regular file.
BackupFileResult ReadBackupFile(const wxString& path, std::vector<uint8_t>& data);
