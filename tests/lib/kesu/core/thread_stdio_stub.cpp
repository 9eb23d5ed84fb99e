// Standard streams of the calling thread, for test binaries built while the
// thread module is not part of the tree: output is dropped, input is empty.
#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/thread.h"

size_t kesu_thread_stdout_write(const char* /*data*/, size_t size) {
    return size;
}

int32_t kesu_thread_stdout_flush() {
    return 0;
}

size_t kesu_thread_stdin_read(char* /*buffer*/, size_t /*size*/, KesuWait /*timeout*/) {
    return 0;
}
