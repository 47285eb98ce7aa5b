#pragma once
// Every PKCS#11 result code (those of v2.40) with its name and a short
// reason in one table, so every message that reports a code shows it the
// same way ("0x20 CKR_DATA_INVALID: the data sent to the device is not valid").

#include <p11-kit/pkcs11.h>

#include "zerv/shared_definitions.h"

#include <wx/string.h>

// Where a code is reported: a few codes mean something more precise for one
// command than in general.
enum class ResultContext { kAny, kRestore };

struct ResultCodeEntry {
    CK_RV code;
    const char* name;    // the PKCS#11 name, "CKR_PIN_INCORRECT"
    const char* reason;  // untranslated, "wrong password"
};

// The entry for rv, or nullptr for a code the table does not know.
const ResultCodeEntry* FindResultCode(CK_RV rv);

// "0xa0 CKR_PIN_INCORRECT: wrong password"; an unknown code reads
// "0x80000001 (unknown code)". The reason is translated.
wxString DescribeResult(CK_RV rv, ResultContext context = ResultContext::kAny);
