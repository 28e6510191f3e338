/*
 * Stores copies of strings in a vector, with a separate count bounding the index.
 */
#include "core/strarray.h"

#include <cassert>

namespace {
// The array grows by this many slots at a time.
constexpr int kGrowth = 10;
}  // namespace

CStrArray::CStrArray() {
    items.reserve(static_cast<size_t>(capacity));
}

void CStrArray::Add(std::string_view text) {
    if (count >= capacity) {
        capacity += kGrowth;
        items.reserve(static_cast<size_t>(capacity));
    }
    items.emplace_back(text);
    ++count;
}

// The reference holds only until RemoveAll or an Add that grows the array.
const std::string& CStrArray::GetAt(int index) const {
    assert(index >= 0 && index < count);
    return items[static_cast<size_t>(index)];
}

void CStrArray::RemoveAll() {
    items.clear();
    // capacity stays as grown, so refilling reserves nothing new.
    count = 0;
}
