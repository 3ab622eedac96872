// The class library's list and assignment errors, as the engine's lists and
// data objects raise them.
#pragma once

#include <string>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmobject.h"

namespace mm {

// A bad index, count or capacity of a list.
class EListError : public Exception {
public:
    EListError() : Exception("List index out of bounds") {}
};

// Assign of a source the object cannot take.
class EConvertError : public Exception {
public:
    EConvertError(const std::string& source, const std::string& target)
        : Exception("Cannot assign a " + source + " to a " + target) {}
};

}  // namespace mm
