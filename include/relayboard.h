// The board type numbers and the widest state vector, on their own: what a
// board, a record or a message carries. Everything Quillon knows of a type is in its row (boardtypes.h),
// which only the code that reads the facts includes, so a new row or a
// changed fact rebuilds the few files that look at rows.
#pragma once

enum relayboard {
    ALDERBOARD = 1,
    BIRCHBOARD = 2,
    CEDARBOARD = 3,
    DOGWOODBOARD = 4,
    NOBOARD = 100,
};

namespace quillon {

// The widest state vector of any type: what a record, a message or a
// window's relay controls must have room for. The rows are checked against
// it where they are defined.
inline constexpr int maxStateWidth = 16;

}  // namespace quillon
