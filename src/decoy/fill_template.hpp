#pragma once
// Placeholder filling for the decoy templates.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvi::decoy {

using FillList = std::vector<std::pair<std::string, std::string>>;

// For each (key, value) in list order, replaces every "{{key}}" of the current text, left to
// right without overlap, by the value; later pairs also see values inserted by earlier
// ones. Placeholders of keys not in the list stay as written.
std::string fill_template(std::string_view text, const FillList& fills);

}  // namespace morvi::decoy
