// Folding of unread live messages: what a reader finally sees is what it
// would have learnt reading each message in time, and however many trees
// were delivered unread, only the newest is still held.
#include "core/live/inbox.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

// Each tree is told apart only by its root name, which is what `shape` prints, so a case can see
// which tree survived the folding.
std::shared_ptr<Tree> tree_named(const std::string& root) { return TreeBuilder(root).build(); }

LiveMessage changed(std::shared_ptr<Tree> t, std::vector<Change> changes) {
  return Event(Changed{std::move(t), std::move(changes)});
}
// Every Missed built here has the reason MustScan, so cases differ only by path.
LiveMessage missed(std::string path) { return Event(Missed{Reason::MustScan, std::move(path)}); }
LiveMessage ready(std::shared_ptr<Tree> t) { return Event(Ready{std::move(t)}); }
LiveMessage scanning(std::shared_ptr<Tree> t) { return Event(Scanning{std::move(t)}); }

// One letter per message: S(canning) R(eady) C(hanged) M(issed) E(rror),
// each followed by its tree's root path or the Missed path.
std::string shape(const std::deque<LiveMessage>& q) {
  std::string out;
  // Error is checked first because `std::get<Event>` below would throw on an Error message.
  for (const LiveMessage& m : q) {
    if (std::holds_alternative<Error>(m)) {
      out += "E ";
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // Missed carries a path and no tree; every other event prints its tree's root, and any
          // type that is neither Scanning nor Ready prints as C.
          if constexpr (std::is_same_v<T, Missed>)
            out += "M" + e.path + " ";
          else
            out += std::string(std::is_same_v<T, Scanning> ? "S"
                               : std::is_same_v<T, Ready>  ? "R"
                                                           : "C") +
                   std::string(e.tree->root().typed) + " ";
        },
        std::get<Event>(m));
  }
  return out;
}

TEST(Inbox, ChangeListsMergeByPathAndSum) {
  std::vector<Change> older{{"/r/a", 10}, {"/r/c", 5}, {"/r/d", -4}};
  std::vector<Change> newer{{"/r/b", 7}, {"/r/c", -5}, {"/r/d", -1}, {"/r/e", 2}};
  // The expected result is ordered by path and sums entries with the same path: /r/d gives -4 + -1
  // = -5, and /r/c gives 10... no, 5 + -5 = 0, which stays in the list rather than being dropped.
  std::vector<Change> got = merge_changes(older, newer);
  std::vector<std::pair<std::string, int64_t>> flat;
  for (auto& c : got) flat.emplace_back(c.path, c.bytes);
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, int64_t>>{
                      {"/r/a", 10}, {"/r/b", 7}, {"/r/c", 0}, {"/r/d", -5}, {"/r/e", 2}}));
  // Empty on both sides gives empty; one empty side leaves the other's entries, counted here by
  // size only.
  EXPECT_TRUE(merge_changes({}, {}).empty());
  EXPECT_EQ(merge_changes({}, newer).size(), newer.size());
}

TEST(Inbox, UnreadMessagesFoldWithoutCrossingAScanOrAnError) {
  struct Case {
    const char* what;
    std::vector<LiveMessage> sent;
    std::string seen;
  };
  auto t = [](const char* root) { return tree_named(root); };
  std::vector<Case> cases;
  cases.push_back({"changes fold into the newest tree",
                   {changed(t("1"), {}), changed(t("2"), {}), changed(t("3"), {})},
                   "C3 "});
  cases.push_back({"a Missed between stays, before the folded change",
                   {changed(t("1"), {}), missed("/x"), changed(t("2"), {})},
                   "M/x C2 "});
  // The second unread /x is dropped because an identical Missed is still queued, while /y is new
  // and goes after C1.
  cases.push_back({"a repeated unread Missed adds nothing",
                   {missed("/x"), changed(t("1"), {}), missed("/x"), missed("/y")},
                   "M/x C1 M/y "});
  cases.push_back({"Ready is a boundary",
                   {changed(t("1"), {}), ready(t("2")), changed(t("3"), {}), changed(t("4"), {})},
                   "C1 R2 C4 "});
  cases.push_back({"an error is a boundary",
                   {changed(t("1"), {}), Error::program("x"), changed(t("2"), {}), missed("/x")},
                   "C1 E C2 M/x "});
  // Scanning 2 replaces Scanning 1, but Scanning 4 does not replace Scanning 2 because Ready 3
  // lies between them.
  cases.push_back({"a snapshot replaces an unread snapshot only",
                   {scanning(t("1")), scanning(t("2")), ready(t("3")), scanning(t("4"))},
                   "S2 R3 S4 "});
  cases.push_back({"a snapshot is a boundary",
                   {missed("/x"), scanning(t("1")), missed("/x"), changed(t("2"), {})},
                   "M/x S1 M/x C2 "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<LiveMessage> q;
    // Messages are moved in one at a time, in send order, as a live sender would deliver them.
    for (LiveMessage& m : c.sent) queue_collapsed(q, std::move(m));
    EXPECT_EQ(shape(q), c.seen);
  }
}

// Tracing the fold: /r/a gives 100 - 30 = 70, /r/b gives 4096 - 4096 = 0 and is kept, and /r/c
// gives 8; the Missed stays in front, so the queue holds two messages.
TEST(Inbox, FoldedChangesSumEveryPathOnce) {
  std::deque<LiveMessage> q;
  queue_collapsed(q, changed(tree_named("1"), {{"/r/a", 100}, {"/r/b", 4096}}));
  queue_collapsed(q, missed("/r"));
  queue_collapsed(q, changed(tree_named("2"), {{"/r/a", -30}, {"/r/c", 8}}));
  queue_collapsed(q, changed(tree_named("3"), {{"/r/b", -4096}}));
  ASSERT_EQ(q.size(), 2u);
  const auto& c = std::get<Changed>(std::get<Event>(q.back()));
  std::vector<std::pair<std::string, int64_t>> flat;
  for (auto& ch : c.changes) flat.emplace_back(ch.path, ch.bytes);
  EXPECT_EQ(flat,
            (std::vector<std::pair<std::string, int64_t>>{{"/r/a", 70}, {"/r/b", 0}, {"/r/c", 8}}));
}

TEST(Inbox, AnUnreadInboxHoldsOnlyTheNewestTree) {
  LiveInbox inbox;
  // Weak pointers watch each tree without keeping it alive, so the count below shows how many
  // trees the inbox still owns.
  std::vector<std::weak_ptr<Tree>> sent;
  for (int i = 0; i < 500; ++i) {
    auto t = tree_named(std::to_string(i));
    sent.push_back(t);
    // Paths cycle through i % 7, giving 7 distinct paths whose +1 entries must add up to the 500
    // messages.
    inbox.push(changed(std::move(t), {{"/r/" + std::to_string(i % 7), 1}}));
  }
  size_t alive = 0;
  for (auto& w : sent) alive += !w.expired();
  EXPECT_EQ(alive, 1u);
  EXPECT_FALSE(sent.back().expired());
  auto m = inbox.take();
  ASSERT_TRUE(m);
  const auto& c = std::get<Changed>(std::get<Event>(*m));
  ASSERT_EQ(c.changes.size(), 7u);
  int64_t sum = 0;
  for (auto& ch : c.changes) sum += ch.bytes;
  EXPECT_EQ(sum, 500);
  // After the one folded message is taken, the inbox is empty and `take` yields nothing.
  EXPECT_FALSE(inbox.take());
}

}  // namespace
}  // namespace tallmap
