// Part of redaction.h.
// The credentials of a request are searched in every text of its record at
// once. An Aho-Corasick automaton finds every occurrence of every form in one
// pass; the longest occurrence starting at each position is noted, and the
// output is written left to right a window behind the scan, so the cost stays
// linear in the text whatever the credentials are.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include "fendix/exchanges/internal/redaction.h"

namespace orvane::fendix {

struct Replacer::Automaton {
  struct Node {
    std::vector<std::pair<uint8_t, int32_t>> children;  // sorted by byte
    int32_t fail = 0;
    // The nearest node on the fail chain, this one included, that ends a
    // text; -1 when none does.
    int32_t output = -1;
    uint32_t length = 0;  // of the text this node ends; 0 when it ends none
  };
  std::vector<Node> nodes;
  // The root's moves are looked up on every byte that starts nothing.
  std::array<int32_t, 256> root{};
  size_t longest = 0;  // of all texts

  int32_t child(int32_t node, uint8_t byte) const {
    if (node == 0) return root[byte];
    const auto& c = nodes[static_cast<size_t>(node)].children;
    auto it = std::lower_bound(c.begin(), c.end(), byte,
                               [](const auto& entry, uint8_t b) { return entry.first < b; });
    return it != c.end() && it->first == byte ? it->second : -1;
  }

  int32_t step(int32_t node, uint8_t byte) const {
    while (true) {
      const int32_t next = child(node, byte);
      if (next >= 0) return next;
      if (node == 0) return 0;
      node = nodes[static_cast<size_t>(node)].fail;
    }
  }
};

Replacer::Replacer(const std::vector<std::string>& texts, std::string_view replacement)
    : replacement_(replacement) {
  auto automaton = std::make_shared<Automaton>();
  auto& nodes = automaton->nodes;
  nodes.emplace_back();
  automaton->root.fill(-1);
  bool any = false;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    any = true;
    automaton->longest = std::max(automaton->longest, text.size());
    int32_t node = 0;
    for (char c : text) {
      const auto byte = static_cast<uint8_t>(c);
      int32_t next = automaton->child(node, byte);
      if (next < 0) {
        next = static_cast<int32_t>(nodes.size());
        nodes.emplace_back();
        if (node == 0) {
          automaton->root[byte] = next;
        } else {
          auto& children = nodes[static_cast<size_t>(node)].children;
          children.insert(std::lower_bound(children.begin(), children.end(),
                                           std::pair<uint8_t, int32_t>(byte, -1)),
                          {byte, next});
        }
      }
      node = next;
    }
    nodes[static_cast<size_t>(node)].length = static_cast<uint32_t>(text.size());
  }
  if (!any) return;

  // Fail links breadth first, so a node's fail target is complete before it.
  std::deque<int32_t> queue;
  for (int32_t& next : automaton->root) {
    if (next < 0) {
      next = 0;
      continue;
    }
    nodes[static_cast<size_t>(next)].fail = 0;
    queue.push_back(next);
  }
  while (!queue.empty()) {
    const int32_t node = queue.front();
    queue.pop_front();
    auto& n = nodes[static_cast<size_t>(node)];
    const auto& fail_node = nodes[static_cast<size_t>(n.fail)];
    n.output = n.length > 0 ? node : fail_node.output;
    for (const auto& [byte, next] : n.children) {
      nodes[static_cast<size_t>(next)].fail = automaton->step(n.fail, byte);
      queue.push_back(next);
    }
  }
  automaton_ = std::move(automaton);
}

std::string Replacer::replace(std::string_view input) const {
  if (!automaton_) return std::string(input);
  const auto& nodes = automaton_->nodes;
  const size_t window = automaton_->longest + 1;
  // longest[p % window]: the longest text found so far starting at input[p].
  // Once the scan is `longest` bytes past p nothing new can start there, so
  // only a window of positions is kept and the output is written behind the
  // scan.
  std::vector<uint32_t> longest(window, 0);
  std::string result;
  size_t written = 0;  // input before this is decided
  size_t skip = 0;     // input before this lies inside a replaced text
  bool found = false;
  bool copied = false;
  auto decide = [&](size_t end) {
    for (; written < end; ++written) {
      uint32_t& best = longest[written % window];
      if (written >= skip) {
        if (best > 0) {
          result += replacement_;
          skip = written + best;
        } else {
          result.push_back(input[written]);
        }
      }
      best = 0;
    }
  };
  int32_t node = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    node = automaton_->step(node, static_cast<uint8_t>(input[i]));
    for (int32_t out = nodes[static_cast<size_t>(node)].output; out >= 0;
         out = nodes[static_cast<size_t>(nodes[static_cast<size_t>(out)].fail)].output) {
      const uint32_t length = nodes[static_cast<size_t>(out)].length;
      uint32_t& best = longest[(i + 1 - length) % window];
      best = std::max(best, length);
      found = true;
    }
    if (!found) {
      // Nothing found yet: what is decided is copied at the first find.
      if (i + 1 >= automaton_->longest) written = i + 2 - automaton_->longest;
      continue;
    }
    if (!copied) {
      result.reserve(input.size());
      result.append(input.substr(0, written));
      copied = true;
    }
    if (i + 1 >= automaton_->longest) decide(i + 2 - automaton_->longest);
  }
  if (!found) return std::string(input);
  decide(input.size());
  return result;
}

}  // namespace orvane::fendix
