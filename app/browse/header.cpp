// Header and selected-item line.
#include "app/browse/header.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/browse/layout.h"
#include "app/term/text.h"
#include "core/report/format.h"

namespace tallmap {

namespace {

// Three cells wide; both header_line and item_line count it between every pair of neighbouring
// items or groups when they measure a line.
constexpr std::string_view SEPARATOR = " | ";

// Measures a span after term::sanitize, the same function header_line applies to the place before
// measuring it.
size_t span_width(const term::Span& s) { return term::text_width(term::sanitize(s.text)); }

// "+" or "-" and the size of the difference now - then.
std::string signed_size(bool si, uint64_t now, uint64_t then) {
  // The larger value is always taken minus the smaller, so the unsigned subtraction never wraps:
  // now 5, then 8 gives "-" and format_size of 3.
  if (now >= then) return "+" + format_size(si, now - then);
  return "-" + format_size(si, then - now);
}

// Appends three items: bytes scanned, folder count and the scan's age. The counts come from the
// latest progress if there is one, otherwise from a snapshot tree's own totals, otherwise they
// stay 0.
void progress_items(const HeaderFacts& f, WallClock::time_point now, bool si,
                    std::vector<term::Span>& items) {
  uint64_t bytes = 0, folders = 0;
  if (f.progress) {
    bytes = f.progress->bytes, folders = f.progress->folders;
  } else if (f.source == SourceKind::Snapshot) {
    bytes = f.total, folders = f.folders;
  }
  // The disk's used bytes are the preferred estimate; only a Saved or Followed tree falls back to
  // its own total.
  std::optional<uint64_t> estimate = f.disk_used;
  if (!estimate && f.source != SourceKind::None && f.source != SourceKind::Snapshot)
    estimate = f.total;
  // A percentage appears only when the estimate is non-zero and not below the bytes scanned. The
  // 128-bit product keeps bytes * 100 from overflowing, and the cap at 99 keeps a running scan
  // from reading 100%. Bytes 50 of estimate 200 gives 25%; 200 of 200 shows 99%.
  if (estimate && *estimate != 0 && *estimate >= bytes) {
    uint64_t percent = uint64_t((unsigned __int128)bytes * 100 / *estimate);
    items.push_back({fmt::format("scanning {} of ~{} ({}%)", format_size(si, bytes),
                                 format_size(si, *estimate), std::min<uint64_t>(percent, 99)),
                     {}});
  } else {
    items.push_back({fmt::format("scanning {}", format_size(si, bytes)), {}});
  }
  items.push_back({fmt::format("{} folders", format_count(folders)), {}});
  items.push_back({age_text(f.scan_started, now), {}});
}

}  // namespace

// A missing `then`, or one later than `now`, gives 0 seconds rather than a negative duration.
std::string age_text(std::optional<WallClock::time_point> then, WallClock::time_point now) {
  uint64_t seconds = 0;
  if (then && *then <= now) {
    seconds = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - *then).count());
  }
  return format_age(seconds);
}

std::vector<term::Span> header_items(const HeaderFacts& f, WallClock::time_point now, bool si,
                                     const Theme& theme) {
  std::vector<term::Span> items;
  const bool shown = f.source != SourceKind::None;
  const term::Style strong = theme[Theme::FOLDER];
  // The size item appears only for a shown tree that is neither still scanning nor a snapshot;
  // those two cases get the progress items below instead.
  if (shown && !f.scanning && f.source != SourceKind::Snapshot) {
    // With a total of 10 GB and a disk reporting 8 GB in use, the total and the disk note become
    // two separate items; when the disk reports at least the total, they merge into one "total of
    // used" item.
    if (f.disk_used && f.source == SourceKind::Followed) {
      if (*f.disk_used < f.total) {
        items.push_back({format_size(si, f.total), strong});
        items.push_back({fmt::format("disk reports {} in use", format_size(si, *f.disk_used)), {}});
      } else {
        items.push_back(
            {fmt::format("{} of {}", format_size(si, f.total), format_size(si, *f.disk_used)),
             strong});
      }
    } else {
      items.push_back({format_size(si, f.total), strong});
    }
  }
  if (f.scanning || f.source == SourceKind::Snapshot) progress_items(f, now, si, items);
  if (f.source == SourceKind::Saved) {
    items.push_back({fmt::format("showing the scan saved {} ago{}", age_text(f.saved_at, now),
                                 f.stopped ? ", incomplete" : ""),
                     {}});
  }
  if (f.missed) {
    std::string text =
        f.missed->root_moved
            ? fmt::format("the scanned folder moved {} ago", age_text(f.missed->at, now))
            : fmt::format("changes missed {} ago (S rescans)", age_text(f.missed->at, now));
    items.push_back({std::move(text), theme[Theme::NOTE]});
  }
  if (shown && f.baseline && f.source == SourceKind::Followed) {
    // An empty baseline counts as 0, so the whole total shows as growth; no item appears when
    // nothing changed.
    uint64_t base = f.baseline->empty ? 0 : f.baseline->root;
    if (f.total != base) {
      items.push_back({fmt::format("{} since opened {} ago", signed_size(si, f.total, base),
                                   age_text(f.baseline->at, now)),
                       {}});
    }
  }
  if (shown && f.unreadable > 0) {
    items.push_back({fmt::format("{} {} unreadable (d)", format_count(f.unreadable),
                                 f.unreadable == 1 ? "folder" : "folders"),
                     {}});
  }
  // The scan's age is shown only for a live followed tree that does not follow every change.
  if (f.source == SourceKind::Followed && f.live && !f.follows_all) {
    items.push_back({fmt::format("scanned {} ago", age_text(f.ready_at, now)), {}});
  }
  if (f.by_change) items.push_back({"sorted by change", {}});
  if (f.rescanning)
    items.push_back({fmt::format("rescanning {}/...", term::sanitize(*f.rescanning)), {}});
  return items;
}

// A '/' is added only when the text so far does not already end in one. A root label "/" with
// trail {"usr","lib"} gives "/usr/lib", not "//usr/lib".
std::string place_text(std::string_view root_label, const std::vector<std::string>& trail) {
  std::string out(root_label);
  for (const std::string& name : trail) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

term::Line header_line(std::string_view place, std::vector<term::Span> items, size_t width,
                       const Theme& theme) {
  const std::string shown = term::sanitize(place);
  const size_t place_width = term::text_width(shown);
  // Width 100 with a place of 70 cells gives max(50, 16) = 50, below 70, so the place keeps at
  // least 50 cells.
  const size_t fewest = std::min(place_width, std::max(width / 2, PLACE_MIN));
  auto items_width = [&] {
    size_t w = 0;
    for (const term::Span& s : items) w += span_width(s);
    return w + SEPARATOR.size() * (items.empty() ? 0 : items.size() - 1);
  };
  // The 2 is the two-space gap after the place. Items are dropped from the end, but the first
  // always stays even when it alone does not fit.
  auto fits = [&] { return fewest + 2 + items_width() <= width; };
  while (items.size() >= 2 && !fits()) items.pop_back();
  // With width 100 and items 30 cells wide, left is 68. A 70-cell place is clamped into [50, 70]
  // and shortened to 68 cells.
  const size_t left = width > items_width() + 2 ? width - items_width() - 2 : 0;
  term::Line line = truncate_middle(shown, std::clamp(left, fewest, place_width), {}, theme);
  line.push_back({"  ", {}});
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) line.push_back({std::string(SEPARATOR), theme[Theme::DIM]});
    line.push_back(std::move(items[i]));
  }
  return line;
}

term::Line item_line(const ItemFacts& f, size_t width, bool si, const Theme& theme) {
  // From 80 cells on, notes and labels use their long wording.
  const bool wide = width >= 80;
  std::vector<term::Line> groups;
  groups.push_back({f.name});
  const term::Style size_style = theme.size_class(size_class(si, f.size).size_class);
  term::Line size{{format_size(si, f.size), size_style}};
  if (f.folder) {
    size.push_back({"  own ", theme[Theme::DIM]});
    size.push_back({format_size(si, f.own), {}});
  }
  groups.push_back(std::move(size));
  if (f.folder) {
    // At most one note is shown, chosen in order: the denied error, then another device, then
    // unreadable folders below.
    std::string note;
    if (f.denied) {
      note = "unreadable: " + *f.denied;
    } else if (f.other_device) {
      note = wide ? "on another device, not scanned" : "other device";
    } else if (f.unreadable_below > 0) {
      if (!wide) {
        note = fmt::format("{} unreadable", format_count(f.unreadable_below));
      } else if (f.unreadable_below == 1) {
        note = "1 folder below unreadable";
      } else {
        note = fmt::format("{} folders below unreadable", format_count(f.unreadable_below));
      }
    }
    if (!note.empty()) groups.push_back({{std::move(note), theme[Theme::NOTE]}});
  }
  if (f.folder && f.label) {
    std::string text =
        wide ? fmt::format("{}: {}", f.label->text, f.label->explanation) : f.label->text;
    groups.push_back({{std::move(text), theme.tier(f.label->tier)}});
  }
  auto total_width = [&] {
    // The name and size groups are always pushed, so groups.size() - 1 cannot wrap.
    size_t w = SEPARATOR.size() * (groups.size() - 1);
    for (const term::Line& g : groups) w += term::line_width(g);
    return w;
  };
  while (total_width() > width && groups.size() >= 3) groups.pop_back();
  // The name then gets whatever the other groups leave. With width 40 and a 12-cell size group,
  // others is 15 (the group plus one separator), so the name is cut to 25 cells. It is re-cut from
  // the sanitised name text.
  if (total_width() > width) {
    size_t others = total_width() - term::line_width(groups[0]);
    size_t room = width > others ? width - others : 0;
    groups[0] = truncate_middle(term::sanitize(f.name.text), room, f.name.style, theme);
  }
  term::Line line;
  for (size_t i = 0; i < groups.size(); i++) {
    if (i > 0) line.push_back({std::string(SEPARATOR), theme[Theme::DIM]});
    line.insert(line.end(), groups[i].begin(), groups[i].end());
  }
  return line;
}

}  // namespace tallmap
