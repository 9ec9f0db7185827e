#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovik::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  // Unlike the trimming free() does by itself, this also returns whole free
  // pages inside the heap and in every thread's arena.
  (void)malloc_trim(0);
#endif
}

}  // namespace tovik::platform
