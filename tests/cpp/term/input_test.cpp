// Bytes from the terminal to events: the parser tables, sequences split
// across reads, and the reader loop over real descriptors.
#include "app/term/input.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/term/channel.h"
#include "app/term/terminal.h"

namespace tallmap::term {

// Failed comparisons of Events print through this overload, in place of raw bytes. A key prints as
// its key code, its character as a hex code point and its modifier bits. A mouse event prints as
// kind, button, column,row and modifiers, and a resize as width x height. Any other alternative,
// such as a SignalEvent, prints nothing.
void PrintTo(const Event& e, std::ostream* os) {
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    *os << "Key(" << int(k->key) << ", U+" << std::hex << uint32_t(k->ch) << std::dec << ", mods "
        << int(k->mods) << ")";
  } else if (auto* m = std::get_if<MouseEvent>(&e)) {
    *os << "Mouse(kind " << int(m->kind) << ", button " << int(m->button) << ", " << m->column
        << "," << m->row << ", mods " << int(m->mods) << ")";
  } else if (auto* r = std::get_if<ResizeEvent>(&e)) {
    *os << "Resize(" << r->width << "x" << r->height << ")";
  }
}

namespace {

// Shorthands for expected events. K is a non-character key with ch 0. C is a typed character. F is
// a function key whose number rides in the ch field. M is a mouse event with zero-based column and
// row.
Event K(Key k, uint8_t mods = 0) { return KeyEvent{k, 0, mods}; }
Event C(char32_t c, uint8_t mods = 0) { return KeyEvent{Key::Char, c, mods}; }
Event F(char32_t n, uint8_t mods = 0) { return KeyEvent{Key::F, n, mods}; }
Event M(MouseKind kind, MouseButton b, uint16_t col, uint16_t row, uint8_t mods = 0) {
  return MouseEvent{kind, b, col, row, mods};
}

// One input chunk and every event it must yield, in order. An empty list means the bytes produce
// nothing.
struct Case {
  std::string bytes;
  std::vector<Event> events;
};

// The table is a function-local static, built on first use and shared by the whole-chunk and
// byte-by-byte tests, so each case is checked both ways. Mouse coordinates are one-based on the
// wire and zero-based in events: "\x1b[<0;10;5m" gives column 9, row 4. X10 sends each coordinate
// as the byte 33+n, so char(33 + 4) is column 4. The final letter M or m of an SGR report picks
// press or release.
const std::vector<Case>& cases() {
  using MK = MouseKind;
  using MB = MouseButton;
  static const std::vector<Case> table = {
      // printable text, including UTF-8
      {"q", {C(U'q')}},
      {"jk?/ ", {C(U'j'), C(U'k'), C(U'?'), C(U'/'), C(U' ')}},
      {"\xc3\xa9\xe7\x95\x8c\xf0\x9f\x98\x80", {C(U'é'), C(U'界'), C(U'😀')}},
      {"a\xff"
       "b",
       {C(U'a'), C(U'b')}},  // an invalid byte is no key
      // single-byte keys
      {"\r", {K(Key::Enter)}},
      {"\n", {K(Key::Enter)}},
      {"\t", {K(Key::Tab)}},
      {"\x7f", {K(Key::Backspace)}},
      {"\x08", {K(Key::Backspace)}},
      {"\x03", {C(U'c', CTRL)}},
      {"\x01\x1a", {C(U'a', CTRL), C(U'z', CTRL)}},
      {"\x1b", {K(Key::Esc)}},
      {"\x1b\x1b", {K(Key::Esc), K(Key::Esc)}},
      // cursor keys, both dialects, with modifiers
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K(Key::Up), K(Key::Down), K(Key::Right), K(Key::Left)}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {K(Key::Up), K(Key::Down), K(Key::Right), K(Key::Left)}},
      {"\x1b[1;5A\x1b[1;2D\x1b[1;3C", {K(Key::Up, CTRL), K(Key::Left, SHIFT), K(Key::Right, ALT)}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {K(Key::Home), K(Key::End), K(Key::Home), K(Key::End)}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {K(Key::Home), K(Key::End), K(Key::Home), K(Key::End)}},
      {"\x1b[5~\x1b[6~", {K(Key::PageUp), K(Key::PageDown)}},
      {"\x1b[5;5~", {K(Key::PageUp, CTRL)}},
      {"\x1b[2~\x1b[3~\x1b[Z", {K(Key::Insert), K(Key::Delete), K(Key::BackTab)}},
      {"\x1bOP\x1b[15~\x1b[24~", {F(1), F(5), F(12)}},
      {"\x1bOM", {K(Key::Enter)}},
      // Alt + key
      {"\x1bx", {C(U'x', ALT)}},
      {"\x1b\x7f", {K(Key::Backspace, ALT)}},
      // sequences not understood are swallowed whole
      {"\x1b[99~x", {C(U'x')}},
      {"\x1b[?1;2cx", {C(U'x')}},
      {"\x1b[Ix\x1b[O", {C(U'x')}},  // focus in and out
      {"\x1b[200~", {}},             // paste marker
      // SGR mouse: press, release, wheel, drag, move, modifiers
      {"\x1b[<0;1;1M", {M(MK::Press, MB::Left, 0, 0)}},
      {"\x1b[<0;10;5m", {M(MK::Release, MB::Left, 9, 4)}},
      {"\x1b[<2;120;40M", {M(MK::Press, MB::Right, 119, 39)}},
      {"\x1b[<64;3;4M\x1b[<65;3;4M",
       {M(MK::WheelUp, MB::None, 2, 3), M(MK::WheelDown, MB::None, 2, 3)}},
      {"\x1b[<32;5;5M", {M(MK::Drag, MB::Left, 4, 4)}},
      {"\x1b[<35;5;5M", {M(MK::Move, MB::None, 4, 4)}},
      {"\x1b[<16;2;3M", {M(MK::Press, MB::Left, 1, 2, CTRL)}},
      {"\x1b[<0;300;200M", {M(MK::Press, MB::Left, 299, 199)}},  // beyond X10's 223 columns
      {"\x1b[<0;1M", {}},                                        // malformed: too few fields
      // urxvt and X10 mouse
      {"\x1b[32;10;20M", {M(MK::Press, MB::Left, 9, 19)}},
      {"\x1b[96;1;1M", {M(MK::WheelUp, MB::None, 0, 0)}},
      {std::string("\x1b[M") + char(32) + char(33 + 4) + char(33 + 2),
       {M(MK::Press, MB::Left, 4, 2)}},
      {std::string("\x1b[M") + char(35) + char(33) + char(33), {M(MK::Release, MB::None, 0, 0)}},
  };
  return table;
}

// Each chunk is parsed in one call. The printed bytes identify the failing case.
TEST(InputParser, Table) {
  for (const Case& c : cases())
    EXPECT_EQ(parse_input(c.bytes), c.events) << testing::PrintToString(c.bytes);
}

// With one byte per feed, the parser must carry half a UTF-8 character or half an escape sequence
// across calls. The closing flush releases anything still held, such as a lone ESC, so the result
// must match the whole-chunk parse exactly.
TEST(InputParser, SequencesSplitAcrossReadsGiveTheSameEvents) {
  for (const Case& c : cases()) {
    InputParser p;
    std::vector<Event> out;
    for (char b : c.bytes) p.feed(std::string_view(&b, 1), out);
    p.flush(out);
    EXPECT_EQ(out, c.events) << testing::PrintToString(c.bytes);
  }
}

// A lone ESC may be the Esc key or the start of a sequence, so feed holds it and pending reports
// true until flush decides.
TEST(InputParser, LoneEscWaitsForTheFlush) {
  InputParser p;
  std::vector<Event> out;
  p.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(p.pending());
  p.flush(out);
  EXPECT_EQ(out, std::vector<Event>{K(Key::Esc)});
  EXPECT_FALSE(p.pending());
  // An unfinished sequence given up on yields Esc and its bytes as typed.
  out.clear();
  p.feed("\x1b[", out);
  EXPECT_TRUE(out.empty());
  p.flush(out);
  EXPECT_EQ(out, (std::vector<Event>{K(Key::Esc), C(U'[')}));
}

TEST(InputParser, EndlessSequenceDoesNotHoldInputBack) {
  // A sequence that never ends is given up on, so the key typed after it
  // arrives without waiting for a flush.
  InputParser p;
  std::vector<Event> out;
  p.feed("\x1b[" + std::string(200, '1') + "x", out);
  // Only the last event is checked; what the abandoned prefix turns into is not pinned down here.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), C(U'x'));
  EXPECT_FALSE(p.pending());
}

// recv_until on an empty channel gives nullopt once the 20 ms deadline passes. Values come out in
// the order sent. After close, send returns false but values already queued are still delivered.
// Once drained, a closed channel returns nullopt at once instead of waiting out the hour.
TEST(Channel, TimedWaitAndClose) {
  Channel<int> ch;
  auto soon = Channel<int>::Clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(ch.recv_until(soon), std::nullopt);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(ch.try_recv(), 1);
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv_until(Channel<int>::Clock::now() + std::chrono::hours(1)),
            2);  // queued values survive
  EXPECT_EQ(ch.recv_until(Channel<int>::Clock::now() + std::chrono::hours(1)),
            std::nullopt);  // no hang
}

// The send races the wait; 7 must arrive whichever happens first. The 30 s deadline turns a lost
// wake-up into a failure, not a hang.
TEST(Channel, WaiterWakesOnSendFromAnotherThread) {
  Channel<int> ch;
  std::thread t([&] { ch.send(7); });
  EXPECT_EQ(ch.recv_until(Channel<int>::Clock::now() + std::chrono::seconds(30)), 7);
  t.join();
}

// Owns both ends of a pipe and closes, on destruction, each end not set to -1. A test that closes
// an end itself sets it to -1 so it is not closed twice. put fails the test on a short write.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void put(std::string_view s) const { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
};

// Waits up to 30 s for the next event. On timeout the EXPECT fails and a default ResizeEvent comes
// back, so the caller's comparison fails too instead of value() throwing.
Event next(Channel<Event>& ch) {
  auto e = ch.recv_until(Channel<Event>::Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(e.has_value());
  return e.value_or(Event{ResizeEvent{}});
}

// The wake pipe carries one-letter commands: W asks for a resize, whose size comes from the
// callback, and Q ends the loop. The two W bytes read together yield a single ResizeEvent. After Q
// the reader returns, leaving the channel closed and empty.
TEST(ReadEvents, DeliversKeysResizesAndStopsOnRequest) {
  Pipe input, wake;
  Channel<Event> ch;
  std::thread reader(
      [&] { read_events(input.r, wake.r, ch, [] { return ResizeEvent{132, 43}; }); });
  input.put("j\x1b[<64;2;3M");
  EXPECT_EQ(next(ch), C(U'j'));
  EXPECT_EQ(next(ch), M(MouseKind::WheelUp, MouseButton::None, 1, 2));
  input.put("\x1b");  // a lone ESC becomes Esc after the short wait
  EXPECT_EQ(next(ch), K(Key::Esc));
  wake.put("WW");  // coalesced into one resize
  EXPECT_EQ(next(ch), (Event{ResizeEvent{132, 43}}));
  wake.put("Q");
  reader.join();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(ReadEvents, RelaysSignalsAndReadsNothingWhilePaused) {
  Pipe input, wake;
  Channel<Event> ch;
  std::thread reader([&] { read_events(input.r, wake.r, ch, [] { return ResizeEvent{}; }); });
  wake.put("ZCI");
  EXPECT_EQ(next(ch), (Event{SignalEvent{Signal::Suspend}}));
  EXPECT_EQ(next(ch), (Event{SignalEvent{Signal::Continue}}));
  EXPECT_EQ(next(ch), (Event{SignalEvent{Signal::Interrupt}}));
  wake.put("P");
  input.put("x");
  wake.put("C");  // signals still come through while input waits
  EXPECT_EQ(next(ch), (Event{SignalEvent{Signal::Continue}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ch.try_recv(), std::nullopt) << "input was read while paused";
  wake.put("R");
  EXPECT_EQ(next(ch), Event{C(U'x')});  // typed while paused, read once resumed
  wake.put("Q");
  reader.join();
}

// Closing the only write end gives end-of-file, which ends the loop and closes the channel. The x
// sent before it stays queued for try_recv.
TEST(ReadEvents, EndsWhenInputCloses) {
  Pipe input, wake;
  Channel<Event> ch;
  std::thread reader([&] { read_events(input.r, wake.r, ch, [] { return ResizeEvent{}; }); });
  input.put("x");
  close(input.w);
  input.w = -1;
  reader.join();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.try_recv(), Event{C(U'x')});
}

// With the channel already closed, the first send fails and the reader returns.
TEST(ReadEvents, EndsWhenTheChannelIsClosed) {
  Pipe input, wake;
  Channel<Event> ch;
  ch.close();
  std::thread reader([&] { read_events(input.r, wake.r, ch, [] { return ResizeEvent{}; }); });
  input.put("x");
  reader.join();  // returns because the send failed; a hang fails by timeout
}

}  // namespace
}  // namespace tallmap::term
