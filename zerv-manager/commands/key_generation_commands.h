#pragma once
// "Generate RSA Key Pair", "Generate EC Key Pair" and "Generate Symmetric
// Key": the key dialog of each kind.

#include <string>

// What a key dialog asks for. Label and ID are UTF-8; family is an index of
// kEcFamilies (EC keys only).
struct KeyRequest {
    enum class Kind { kRsa, kEc, kSymmetric };
    Kind kind = Kind::kRsa;
    std::string label;
    std::string id;
    int bits = 0;
    int family = 0;
    bool isPrivate = true;
    bool extractable = false;
};

class KeyParametersDialog {
public:
    virtual ~KeyParametersDialog() = default;
    // The key dialog of request.kind; false when it was cancelled.
    virtual bool AskKeyParameters(KeyRequest& request) = 0;
};
