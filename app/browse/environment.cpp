// The process environment behind EnvLookup.
#include "app/browse/environment.h"

#include <cstdlib>

namespace tallmap {

EnvLookup process_environment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

bool env_non_empty(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace tallmap
