#include "platform/wipe.h"

#include <string.h>

namespace platform {

void WipeMemory(void* data, size_t size) {
    if (data != nullptr && size > 0) {
        explicit_bzero(data, size);
    }
}

void WipeString(std::string& text) {
    // Within the capacity, so the buffer is never moved and left unwiped.
    text.resize(text.capacity());
    WipeMemory(text.data(), text.size());
    text.clear();
}

}  // namespace platform
