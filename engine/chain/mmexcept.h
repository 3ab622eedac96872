// The engine's exception roots. Every component family derives its own error
// class (EMMWaveOutError, EMMAudioError, ...) from Exception; the two
// library errors below stand for the class library's abstract-call and
// checked-cast failures.
#pragma once

#include <stdexcept>
#include <string>

namespace mm {

class Exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A call of an operation that the class leaves to its descendants.
class EAbstractError : public Exception {
  public:
    EAbstractError() : Exception("Abstract Error") {}
};

// A checked cast of an object that is not of the asked class.
class EInvalidCast : public Exception {
  public:
    EInvalidCast() : Exception("Invalid class typecast") {}
};

// The system gave no timer (or other resource) that was asked for.
class EOutOfResources : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace mm
