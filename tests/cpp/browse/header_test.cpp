// The header's items under each condition, its fitting, and the
// selected-item line.
#include "app/browse/header.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/browse/layout.h"
#include "app/term/text.h"

namespace tallmap {
namespace {

using namespace std::chrono_literals;

// A GiB here is 2^30 bytes, so whole multiples print as "N.0 GiB" when header_items gets false as
// its units flag; StylesAndUnits passes true and gets decimal "GB" instead.
constexpr uint64_t GiB = 1ull << 30;
// Every time in the cases is an offset from this fixed instant, so ages such as "2 h ago" never
// depend on the real clock.
const WallClock::time_point NOW{1'700'000'000s};
// STRONG is the folder style, which the total item carries; NOTE is the style expected on warning
// notes such as missed changes.
const Theme& T = Theme::colour();
const term::Style STRONG = T[Theme::FOLDER];
const term::Style NOTE = T[Theme::NOTE];

// Keeps only the texts, so the table compares the order and wording of items without their styles.
std::vector<std::string> texts(const std::vector<term::Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.text);
  return out;
}

// The starting facts for most cases: a live, followed tree that follows everything, so only the
// total is shown until a case changes a field.
HeaderFacts followed(uint64_t total) {
  HeaderFacts f;
  f.source = SourceKind::Followed;
  f.total = total;
  f.live = true;
  f.follows_all = true;
  return f;
}

// Each case lists the exact item texts header_items should give, in order, for one combination of
// facts.
TEST(HeaderItems, UnderEachCondition) {
  struct Case {
    const char* what;
    HeaderFacts facts;
    std::vector<std::string> items;
  };
  std::vector<Case> cases;
  // Default facts have no source and no scan, so the header has no items at all.
  cases.push_back({"nothing shown, not scanning", HeaderFacts{}, {}});
  cases.push_back({"followed tree", followed(10 * GiB), {"10.0 GiB"}});
  {
    // When the disk reports less than the total (5 < 10 GiB), it becomes a separate note; when it
    // reports as much or more, it joins the total as "X of Y".
    HeaderFacts f = followed(10 * GiB);
    f.disk_used = 5 * GiB;
    cases.push_back({"disk reports less", f, {"10.0 GiB", "disk reports 5.0 GiB in use"}});
    f.disk_used = 20 * GiB;
    cases.push_back({"disk reports more", f, {"10.0 GiB of 20.0 GiB"}});
    f.disk_used = 10 * GiB;
    cases.push_back({"disk reports the same", f, {"10.0 GiB of 10.0 GiB"}});
  }
  {
    // A saved scan shows the total and the saved age (NOW - 2h gives "2 h ago"); the disk figure
    // of 2 GiB set here appears nowhere.
    HeaderFacts f;
    f.source = SourceKind::Saved;
    f.total = 4 * GiB;
    f.disk_used = 2 * GiB;
    f.saved_at = NOW - 2h;
    cases.push_back(
        {"saved scan, disk usage ignored", f, {"4.0 GiB", "showing the scan saved 2 h ago"}});
    // While scanning, the saved 4 GiB total serves as the estimate: 1 GiB of 4 GiB is 25%; 1234
    // folders print as "1,234"; with stopped also set, the saved note ends in ", incomplete".
    f.stopped = true;
    f.scanning = true;
    f.disk_used.reset();
    f.progress = HeaderFacts::Progress{1 * GiB, 1234};
    f.scan_started = NOW - 5s;
    cases.push_back({"saved scan while scanning: the saved total is the estimate",
                     f,
                     {"scanning 1.0 GiB of ~4.0 GiB (25%)", "1,234 folders", "5 s",
                      "showing the scan saved 2 h ago, incomplete"}});
  }
  {
    // With no saved total, the disk's 20 GiB is the estimate: 5/20 gives 25%, and 90 s rounds down
    // to "1 min".
    HeaderFacts f;
    f.scanning = true;
    f.progress = HeaderFacts::Progress{5 * GiB, 1234567};
    f.disk_used = 20 * GiB;
    f.scan_started = NOW - 90s;
    cases.push_back({"first scan against the disk",
                     f,
                     {"scanning 5.0 GiB of ~20.0 GiB (25%)", "1,234,567 folders", "1 min"}});
    // 20 of 20 GiB would be 100%, but the percentage is capped at 99 while the scan runs.
    f.progress->bytes = 20 * GiB;
    cases.push_back(
        {"never 100%", f, {"scanning 20.0 GiB of ~20.0 GiB (99%)", "1,234,567 folders", "1 min"}});
    // Once the bytes pass the estimate (21 > 20 GiB), both the estimate and the percentage are
    // dropped.
    f.progress->bytes = 21 * GiB;
    cases.push_back({"past the estimate", f, {"scanning 21.0 GiB", "1,234,567 folders", "1 min"}});
    // A disk figure of 0 gives no estimate, so no division by zero and no "of".
    f.disk_used = 0;
    f.progress->bytes = 0;
    cases.push_back(
        {"an estimate of 0 is none", f, {"scanning 0 B", "1,234,567 folders", "1 min"}});
    // With the estimate at 2^64 - 1 and bytes one below it, the ratio must still come out as 99%;
    // 2^64 bytes is 16384 PiB.
    f.disk_used = ~0ull;
    f.progress->bytes = ~0ull - 1;
    cases.push_back({"no overflow",
                     f,
                     {"scanning 16384.0 PiB of ~16384.0 PiB (99%)", "1,234,567 folders", "1 min"}});
  }
  {
    // A snapshot with no progress object shows its own total and folder count, and a start time in
    // the future counts as age 0.
    HeaderFacts f;
    f.source = SourceKind::Snapshot;
    f.total = 3 * GiB;
    f.folders = 10;
    f.scan_started = NOW + 10s;  // in the future: age 0
    cases.push_back({"snapshot without progress", f, {"scanning 3.0 GiB", "10 folders", "0 s"}});
  }
  {
    // The notes follow the total in a fixed order. For example, 10 - 8 GiB gives "+2.0 GiB", 180 s
    // gives "3 min", one unreadable folder is singular, and the rescanning path ends with "/...".
    HeaderFacts f = followed(10 * GiB);
    f.missed = HeaderFacts::Missed{NOW - 60s, false};
    f.baseline = HeaderFacts::Baseline{false, 8 * GiB, NOW - 180s};
    f.unreadable = 1;
    f.follows_all = false;
    f.ready_at = NOW - 120s;
    f.by_change = true;
    f.rescanning = "a/b";
    cases.push_back({"every note",
                     f,
                     {"10.0 GiB", "changes missed 1 min ago (S rescans)",
                      "+2.0 GiB since opened 3 min ago", "1 folder unreadable (d)",
                      "scanned 2 min ago", "sorted by change", "rescanning a/b/..."}});
    // root_moved changes the missed note's wording; a baseline of 12 GiB above the 10 GiB total
    // gives a negative change; and 1234 unreadable folders use the plural.
    f.missed->root_moved = true;
    f.baseline->root = 12 * GiB;
    f.unreadable = 1234;
    f.live = false;  // no live scan: no scan age
    f.by_change = false;
    f.rescanning.reset();
    cases.push_back({"moved root, shrink",
                     f,
                     {"10.0 GiB", "the scanned folder moved 1 min ago",
                      "-2.0 GiB since opened 3 min ago", "1,234 folders unreadable (d)"}});
    // An equal baseline, no missed changes and no unreadable folders leave only the total.
    f.baseline->root = 10 * GiB;
    f.missed.reset();
    f.unreadable = 0;
    cases.push_back({"no change: no change item", f, {"10.0 GiB"}});
    // An empty baseline counts as zero, so the whole 10 GiB is shown as growth.
    f.baseline->empty = true;
    cases.push_back({"empty baseline: the whole total is the change",
                     f,
                     {"10.0 GiB", "+10.0 GiB since opened 3 min ago"}});
    // A saved source hides the baseline change, and a missing saved time reads as "0 s ago".
    f.source = SourceKind::Saved;
    f.saved_at.reset();
    cases.push_back(
        {"no change shown before following", f, {"10.0 GiB", "showing the scan saved 0 s ago"}});
  }
  // Every case uses the same instant, binary units and colour theme, so only the facts differ.
  for (const Case& c : cases)
    EXPECT_EQ(texts(header_items(c.facts, NOW, false, T)), c.items) << c.what;
}

// With decimal units, 5'000'000'000 bytes prints as "5.0 GB": the total is STRONG, the disk note
// has no style, and the missed note takes NOTE.
TEST(HeaderItems, StylesAndUnits) {
  HeaderFacts f = followed(5'000'000'000ull);
  f.disk_used = 1'000'000'000ull;
  f.missed = HeaderFacts::Missed{NOW, false};
  auto items = header_items(f, NOW, true, T);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (term::Span{"5.0 GB", STRONG}));
  EXPECT_EQ(items[1], (term::Span{"disk reports 1.0 GB in use", {}}));
  EXPECT_EQ(items[2].style, NOTE);
}

// The ESC byte in a path becomes term::REPLACEMENT, so the path cannot send a terminal control
// sequence; the bytes after it stay as text.
TEST(HeaderItems, RescanPathIsSanitised) {
  HeaderFacts f = followed(1);
  f.rescanning = "a\x1b[2J";
  auto items = header_items(f, NOW, false, T);
  EXPECT_EQ(items.back().text, "rescanning a" + std::string(term::REPLACEMENT) + "[2J/...");
}

// With the 53 cells of items plus 5, width 58 keeps all three; 57 drops the last; 39 = 5 + 8 + 3 +
// 23 keeps two; 38 keeps one; and even width 0 keeps the first.
TEST(HeaderLine, DropsItemsFromTheEndButNeverTheFirst) {
  std::vector<term::Span> items = {
      {"10.0 GiB", STRONG}, {"1 folder unreadable (d)", {}}, {"sorted by change", {}}};
  // "~/x" + 2 spaces leave width - 5 for 8 + 3 + 23 + 3 + 16 = 53 cells.
  struct Case {
    size_t width;
    size_t kept;
  } cases[] = {{200, 3}, {58, 3}, {57, 2}, {39, 2}, {38, 1}, {10, 1}, {0, 1}};
  for (const Case& c : cases) {
    term::Line line = header_line("~/x", items, c.width, T);
    // The line is the place, a two-space gap, and then each item, with a " | " span before every
    // item after the first: 2 + 2k - 1 spans.
    ASSERT_EQ(line.size(), 2 + 2 * c.kept - 1) << c.width;
    EXPECT_EQ(line[0].text, "~/x");
    EXPECT_EQ(line[1].text, "  ");
    EXPECT_EQ(line[2], items[0]);
    for (size_t i = 1; i < c.kept; i++) {
      EXPECT_EQ(line[1 + 2 * i], (term::Span{" | ", T[Theme::DIM]}));
      EXPECT_EQ(line[2 + 2 * i], items[i]);
    }
    // With a single item, the width is not checked, because the first item stays even when it
    // overflows.
    if (c.kept > 1) {
      EXPECT_LE(term::line_width(line), c.width);
    }
  }
}

// The text of spans joined.
std::string joined(const term::Line& line, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < line.size() && i < to; i++) out += line[i].text;
  return out;
}

// The items take 45 cells and the gap 2, so width 111 = 64 + 2 + 45 fits exactly; at 100 the place
// gets 100 - 47 = 53; at 80, three items would leave only 33, so one item goes and the place gets
// 80 - 2 - 26 = 52.
TEST(HeaderLine, ThePlaceLosesItsMiddleBeforeAnyItemIsDropped) {
  // Five levels down, with names of two-cell characters: 64 cells.
  const std::string place = place_text(
      "~/data", {"日本語のフォルダ", "второй-уровень", "第三层目录", "vierte-ebene", "e"});
  ASSERT_EQ(place, "~/data/日本語のフォルダ/второй-уровень/第三层目录/vierte-ebene/e");
  ASSERT_EQ(term::text_width(place), 64u);
  const std::vector<term::Span> items = {
      {"64.0 KiB", STRONG}, {"scanned 3 s ago", {}}, {"sorted by change", {}}};  // 45 cells
  struct Case {
    size_t width;
    size_t place_cells;  // cells the place may take
    size_t kept;         // items kept
  } cases[] = {
      {120, 64, 3},               // everything fits
      {111, 64, 3},               // exactly
      {100, 53, 3},               // the place shrinks first, items stay
      {80, 52, 2},                // at half the width it keeps, an item goes
      {60, 32, 2},  {40, 30, 1},  // only the first item stays; the place takes the rest
      {20, 16, 1},                // never below 16 cells: the item is cut at the edge
  };
  for (const Case& c : cases) {
    term::Line line = header_line(place, items, c.width, T);
    // The first two-space span marks the end of the place spans and the start of the items.
    size_t gap = 0;
    while (gap < line.size() && line[gap].text != "  ") gap++;
    ASSERT_LT(gap, line.size()) << c.width;
    const std::string shown = joined(line, 0, gap);
    const size_t cells = term::text_width(shown);
    // Wide characters may leave one cell of the budget unused.
    EXPECT_LE(cells, c.place_cells) << c.width;
    EXPECT_GE(cells + 1, c.place_cells) << c.width;
    // While the budget is 30 cells or more, the head keeps the first wide folder name's start;
    // below that, only the root survives. The last level "/e" always survives.
    EXPECT_EQ(shown.rfind(c.place_cells >= 30 ? "~/data/日本" : "~/data/", 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 2), "/e") << shown;
    if (c.place_cells < 64) {
      auto dots = std::find_if(line.begin(), line.begin() + long(gap),
                               [](const term::Span& s) { return s.text == "…"; });
      ASSERT_NE(dots, line.begin() + long(gap)) << shown;
      EXPECT_EQ(dots->style, T[Theme::DIM]);
    }
    // After the gap, the spans are gap and item, then pairs of separator and item, so half the
    // remaining spans is the item count.
    EXPECT_EQ((line.size() - gap) / 2, c.kept) << c.width;  // "  ", item, (" | ", item)...
    EXPECT_EQ(line[gap + 1], items[0]);
    // Below 40 cells the 16-cell floor of the place can push the line past the width (at 20: 16 +
    // 2 + 8 = 26), so the width is checked only from 40 up.
    if (c.width >= 40) {
      EXPECT_LE(term::line_width(line), c.width) << c.width;
    }
  }
}

// place_text joins the trail with "/" without doubling a root slash. The sanitised place becomes
// the first span, unstyled.
TEST(HeaderLine, PlaceJoinsTheTrailAndIsSanitised) {
  EXPECT_EQ(place_text("/", {"usr", "lib"}), "/usr/lib");
  EXPECT_EQ(place_text("~", {}), "~");
  EXPECT_EQ(place_text("~/src", {"a"}), "~/src/a");
  term::Line line = header_line(place_text("/r", {"\x1b[2J"}), {{"1 B", STRONG}}, 80, T);
  EXPECT_EQ(line[0].text, "/r/" + std::string(term::REPLACEMENT) + "[2J");
  EXPECT_EQ(line[0].style, term::Style{});
}

// As the width falls, the note and the label switch to short forms (at 79 and below), then the
// label goes, then the note goes, and finally the name is cut in the middle while keeping the
// folder's trailing "/".
TEST(ItemLine, GroupsByWidth) {
  ItemFacts folder;
  folder.name = name_span("cache", true, uint8_t(1), T);
  folder.size = GiB;
  folder.folder = true;
  folder.own = 4096;
  folder.unreadable_below = 3;
  folder.label = ItemFacts::Label{"npm cache", "downloaded packages", 1};
  ItemFacts file;
  file.name = name_span("report.pdf", false, std::nullopt, T);
  file.size = 1 << 20;
  auto text = [](const term::Line& line) {
    std::string s;
    for (const auto& span : line) s += span.text;
    return s;
  };
  struct Case {
    const char* what;
    ItemFacts facts;
    size_t width;
    std::string want;
  };
  std::vector<Case> cases = {
      {"file", file, 80, "report.pdf | 1.0 MiB"},
      {"folder, wide", folder, 120,
       "cache/ | 1.0 GiB  own 4.0 KiB | 3 folders below unreadable | npm cache: downloaded "
       "packages"},
      {"folder, narrow texts", folder, 79,
       "cache/ | 1.0 GiB  own 4.0 KiB | 3 unreadable | npm cache"},
      {"label dropped", folder, 50, "cache/ | 1.0 GiB  own 4.0 KiB | 3 unreadable"},
      {"note dropped", folder, 40, "cache/ | 1.0 GiB  own 4.0 KiB"},
      {"name shortened", folder, 27, "ca…/ | 1.0 GiB  own 4.0 KiB"},
      {"file name shortened", file, 15, "re…df | 1.0 MiB"},
  };
  {
    // Precedence of the note: other_device replaces the unreadable-below count, and denied
    // replaces both.
    ItemFacts f = folder;
    f.unreadable_below = 1;
    cases.push_back({"one below", f, 100,
                     "cache/ | 1.0 GiB  own 4.0 KiB | 1 folder below unreadable | npm cache: "
                     "downloaded packages"});
    f.other_device = true;
    cases.push_back({"other device wins over below", f, 100,
                     "cache/ | 1.0 GiB  own 4.0 KiB | on another device, not scanned | npm cache: "
                     "downloaded packages"});
    cases.push_back({"other device, narrow", f, 60,
                     "cache/ | 1.0 GiB  own 4.0 KiB | other device | npm cache"});
    f.denied = "EACCES";
    cases.push_back(
        {"denied wins", f, 70, "cache/ | 1.0 GiB  own 4.0 KiB | unreadable: EACCES | npm cache"});
  }
  // Each line must also stay within its width, not only match its text.
  for (const Case& c : cases) {
    term::Line line = item_line(c.facts, c.width, false, T);
    EXPECT_EQ(text(line), c.want) << c.what;
    EXPECT_LE(term::line_width(line), c.width) << c.what;
  }
}

// The spans are name, separator, size, "  own ", the own size, separator, note, separator and
// label; the size takes size_class(0), and the label joins its two texts with ": " in tier(0).
TEST(ItemLine, Styles) {
  ItemFacts f;
  f.name = name_span("big", true, std::nullopt, T);
  f.size = 2 * GiB;
  f.folder = true;
  f.denied = "EPERM";
  f.label = ItemFacts::Label{"x", "y", 0};
  term::Line line = item_line(f, 200, false, T);
  ASSERT_EQ(line.size(), 9u);
  EXPECT_EQ(line[0], (term::Span{"big/", STRONG}));
  EXPECT_EQ(line[1], (term::Span{" | ", T[Theme::DIM]}));
  EXPECT_EQ(line[2], (term::Span{"2.0 GiB", T.size_class(0)}));
  EXPECT_EQ(line[3], (term::Span{"  own ", T[Theme::DIM]}));
  EXPECT_EQ(line[6], (term::Span{"unreadable: EPERM", NOTE}));
  EXPECT_EQ(line[8], (term::Span{"x: y", T.tier(0)}));
}

}  // namespace
}  // namespace tallmap
