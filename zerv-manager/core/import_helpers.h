#pragma once
// What the certificate import (certificate_import.cpp) and the key import
// (key_import.cpp) share: the bounded read of the file an object is imported
// from, and the attribute of a template that points at a value.

#include "file_reader.h"
#include "logtarget.h"
#include "pkcs11_guards.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Reads the whole file into bytes, refusing one larger than limit and what is
// no regular file before anything is read. False with the text for the user
// in failure: the reading's own sentence, and why the file was not read (it
// names the file); the reason of every failure is logged.
inline bool ReadBoundedFile(ostra::ILogTarget* log, const std::string& path, long limit,
                            std::vector<unsigned char>& bytes, const char* sentence, std::string& failure)
{
    std::string why;
    ReadResult result = ReadRegularFile(path, static_cast<uint64_t>(limit), bytes, why);
    if (result == ReadResult::kRead)
        return true;
    if (result == ReadResult::kMissing)
        why = "Cannot open " + path + ": " + std::strerror(ENOENT) + ".";
    if (log)
        log->log(ostra::LOG_WARN, why);
    failure = std::string(sentence) + " " + why;
    return false;
}

// A PKCS#11 attribute pointing at value's bytes.
inline CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}
