// The outcome of an operation that can fail with a reason: a status, and the
// line that tells what failed and why. Status is an enum class whose first
// value means success (Failure::ok, Connect::connected); an operation whose
// callers branch on the kind of failure names the kinds in its own enum, the
// others use Failure.
#pragma once

#include <string>
#include <utility>

enum class Failure { ok, failed };

template <class Status = Failure> struct [[nodiscard]] Result {
    Status status{};
    std::string message; // names the device, file or setting and the reason; empty when ok

    bool ok() const { return status == Status{}; }
};

inline Result<> failed_with(std::string message) {
    return {Failure::failed, std::move(message)};
}

// The same outcome for an operation that gives something when it succeeds
// (an open port, say): the value is there when ok() and empty otherwise. A
// failure converts to it as it is, so that `return failed_with(...)` serves
// both forms.
template <class Value, class Status = Failure> struct [[nodiscard]] ResultWith : Result<Status> {
    Value value{};

    explicit ResultWith(Value given) : value(std::move(given)) {}
    ResultWith(Result<Status> failure) : Result<Status>(std::move(failure)) {}
};
