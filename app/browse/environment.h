// The browser's view of the environment: a lookup function instead of
// getenv, so every decision taken from environment variables can be made
// with a table in place of the real process environment.
#pragma once

#include <functional>

namespace tallmap {

// The value of a variable, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// Looks variables up in the environment of this process.
EnvLookup process_environment();

// True when `name` is set to a non-empty value.
bool env_non_empty(const EnvLookup& env, const char* name);

}  // namespace tallmap
