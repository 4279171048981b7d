/*
 * Fills a template with one pass over the whole text per key, building each result in a second
 * buffer that is then swapped with the first.
 */
#include "decoy/fill_template.hpp"

namespace morvi::decoy {

std::string fill_template(std::string_view text, const FillList& fills) {
  std::string current(text);
  std::string next;
  for (const auto& [key, value] : fills) {
    const std::string placeholder = "{{" + key + "}}";
    std::size_t from = 0;
    std::size_t hit = current.find(placeholder);
    if (hit == std::string::npos) continue;
    next.clear();
    next.reserve(current.size() + value.size());
    while (hit != std::string::npos) {
      next.append(current, from, hit - from);
      next.append(value);
      from = hit + placeholder.size();
      // The search goes on in the old text, so a value holding its own placeholder is not expanded
      // again.
      hit = current.find(placeholder, from);
    }
    next.append(current, from, std::string::npos);
    current.swap(next);
  }
  return current;
}

}  // namespace morvi::decoy
