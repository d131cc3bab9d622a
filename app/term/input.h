// Terminal layer: turning the bytes a terminal sends into events. The parser
// is a pure state machine over byte chunks, so a sequence split across two
// reads is joined, and a lone Esc (which is also how every sequence begins)
// is only reported once the reader saw no more bytes follow it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/term/event.h"

namespace tallmap::term {

class InputParser {
 public:
  // Parses `bytes` after whatever was held back, appending the events to
  // `out`. An incomplete sequence at the end is held back for the next call.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // Called when no more bytes came for a while: what was held back is
  // reported as typed (a lone ESC becomes the Esc key) and dropped.
  void flush(std::vector<Event>& out);
  // Bytes are held back, waiting for the rest of a sequence.
  bool pending() const { return !pending_.empty(); }

 private:
  // Parses as much of pending_ as forms whole events; with `final`,
  // incomplete sequences are taken as they are.
  void parse(std::vector<Event>& out, bool final);

  std::string pending_;  // bytes not yet turned into events
};

// The events of one complete chunk of input, with nothing held back: an
// incomplete sequence at its end is reported as flush reports it.
std::vector<Event> parse_input(std::string_view bytes);

}  // namespace tallmap::term
