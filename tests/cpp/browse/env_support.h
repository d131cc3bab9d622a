// An environment made of a table, for the decisions taken from variables.
#pragma once

#include <map>
#include <string>

#include "app/browse/environment.h"

namespace tallmap {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace tallmap
