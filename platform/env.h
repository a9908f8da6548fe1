// The process environment, and the function type through which code that
// reads it can be given another one (tests, or a fixed set of variables).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads one environment variable: its value, or nullopt when it is not set.
using GetenvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// A variable of the process environment, in UTF-8, or nullopt when it is not
// set. On Windows it is read through the wide API: getenv gives the ANSI
// code page, in which a value such as C:\Users\José is not valid UTF-8.
// Safe for concurrent use (as long as nobody changes the environment).
std::optional<std::string> Getenv(std::string_view name);

}  // namespace platform
