#pragma once
// Reading a file the user chose (or a settings file anyone may have put
// there): refused before a byte is read when it is no regular file (a
// folder, FIFO, device or socket) or larger than what its reader accepts, so
// no read ever blocks on a file that never ends nor fills memory. The
// messages name the file.
//
// The rule is the provider's too (its CA bundle): it lives once, in
// <zerv/regular_file.h>; the manager uses it by these names.

#include <zerv/regular_file.h>

using zerv::CheckRegularFile;
using zerv::kMaxCaBundleSize;
using zerv::ReadRegularFile;
using zerv::ReadResult;
using zerv::SizeText;
