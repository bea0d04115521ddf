#pragma once

#if defined (__SANITIZE_ADDRESS__)
 #define VARNIBOX_WITH_LSAN 1
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define VARNIBOX_WITH_LSAN 1
 #endif
#endif

#if VARNIBOX_WITH_LSAN
 #include <sanitizer/lsan_interface.h>
#endif

namespace varnibox::test
{

/** While it lives, this thread's allocations are not checked for leaks: for libraries we do
    not own (X libraries, third-party plug-ins) that keep allocations until exit and are
    unloaded by then, so that not even a suppression could name them. Nothing without the
    leak checker. */
struct LeakCheckOff
{
   #if VARNIBOX_WITH_LSAN
    LeakCheckOff()  { __lsan_disable(); }
    ~LeakCheckOff() { __lsan_enable(); }
   #endif
};

} // namespace varnibox::test
