// Failures travel as values: a result holds either the value or an error text.
#pragma once
#include <expected>
#include <string>

namespace virel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace virel
