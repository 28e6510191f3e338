// Wiping secrets: memory cleared so that the compiler cannot drop the
// writes as dead stores, for passwords once they have been checked.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

void WipeMemory(void* data, size_t size);

// Clears every byte the string's buffer holds, its spare capacity included,
// then empties it.
void WipeString(std::string& text);

}  // namespace platform
