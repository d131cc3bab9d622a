// Report layer: the printed text report of `scan` and `show`, built from
// a read-only view so that a Tree and a saved scan read in place print
// the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/report/view.h"
#include "core/tree/tree.h"

namespace tallmap {

// The text report: the root's line, one line per direct child and one for
// the files directly in the root, largest first; with `top`, the N largest
// files after a blank line. Names are made terminal-safe (see
// append_printable).
std::string text_report(const ReportView& view, bool si, std::optional<uint32_t> top);
std::string text_report(const Tree& tree, bool si, std::optional<uint32_t> top);

}  // namespace tallmap
