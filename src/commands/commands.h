// The command handlers: each completes a reply that already holds the line prefix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zvdice {

// Appends the command's text to `reply` (which starts as `prefix`) and returns
// true, or returns false, with `reply` unchanged and no draw made, to decline.
using CommandHandler = bool (*)(const std::vector<std::string>& tokens, std::string_view prefix,
                                std::string& reply);

// "#ZVmake1": five ability scores of 3d6, smallest first, and the starting money.
bool rollAbilities(const std::vector<std::string>& tokens, std::string_view prefix,
                   std::string& reply);

// "#ZVmake2": three rows of the background table, one per line, in table order.
bool drawBackgrounds(const std::vector<std::string>& tokens, std::string_view prefix,
                     std::string& reply);

// "#ZVdamage" / "#ZVdice": a pool of d6 against a target, with criticals.
bool rollDamagePool(const std::vector<std::string>& tokens, std::string_view prefix,
                    std::string& reply);

}  // namespace zvdice
