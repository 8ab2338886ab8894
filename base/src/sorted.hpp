#pragma once
// A stable sort that every compiler here accepts, for the agent and the tray alike.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zodazador {

// `items` sorted by `less`, equal items kept in their order. (std::stable_sort trips clang's
// deprecation of libstdc++ 12's temporary buffer in C++23; the position as the last key keeps
// equal items in their order all the same.)
template <class T, class Less>
std::vector<T> stable_sorted(std::vector<T> items, Less less) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (less(items[a], items[b])) return true;
    if (less(items[b], items[a])) return false;
    return a < b;
  });
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace zodazador
