/*
 * Builds the two paytable lines from the shared tables, so a changed value or multiplier shows up
 * here by itself.
 */
#include "slots.hpp"

namespace quorsa::slots {

std::array<std::string, 2> paytable_lines() {
    // Grows into "Symbol C1 L2 O3 G4 D6 S10   Shape 3:1 4:3 5:14".
    std::string tables = "Symbol ";
    bool first = true;
    for (const auto& entry : SYMBOL_VALUES) {
        if (!first) tables += ' ';
        first = false;
        tables += entry.symbol;
        tables += std::to_string(entry.value);
    }
    tables += "   Shape ";
    first = true;
    for (const auto& shape : SHAPE_MULTIPLIERS) {
        if (!first) tables += ' ';
        first = false;
        tables += std::to_string(shape.count) + ":" + std::to_string(shape.multiplier);
    }
    return {"Pays bet x symbol x shape", std::move(tables)};
}

}  // namespace quorsa::slots
