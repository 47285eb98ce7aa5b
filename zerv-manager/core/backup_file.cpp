/*
 * Thin wrappers that pass the path in the file-name encoding to the shared owner-only atomic
 * writer and to the bounded regular-file reader.
 */
#include "backup_file.h"

#include "file_writer.h"

bool WriteBackupFile(const wxString& path, const uint8_t* data, size_t length, std::string& why)
{
    return WriteFileAtomically(std::string(path.fn_str()), data, length, FileAccess::kOwnerOnly, why);
}

ReadResult ReadBackupFile(const wxString& path, uint64_t limit, std::vector<uint8_t>& data, std::string& why)
{
    return ReadRegularFile(std::string(path.fn_str()), limit, data, why);
}
