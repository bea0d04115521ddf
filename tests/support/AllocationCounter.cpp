#include "tests/support/AllocationCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>
#include <link.h>
#include <malloc.h>

// A sanitizer owns malloc and free; replacing them there would hand it memory it never
// made. Its allocation hooks see the same calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define VARNIBOX_COUNT_THROUGH_SANITIZER 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define VARNIBOX_COUNT_THROUGH_SANITIZER 1
 #endif
#endif

// Everything that runs inside an allocation call sits in one section, so that a stack
// walk can step over the counter's own frames.
#define VARNIBOX_HOOK __attribute__ ((section ("varnibox_alloc_hooks"), used))

extern "C" char __start_varnibox_alloc_hooks[];
extern "C" char __stop_varnibox_alloc_hooks[];

namespace varnibox::test
{

struct AllocationCounterAccess
{
    static void count (AllocationCounter& c, bool isAllocation, bool isModules) noexcept
    {
        if (isModules)
            ++c.numModuleEvents;
        else if (isAllocation)
            ++c.numAllocations;
        else
            ++c.numFrees;
    }

    static AllocationCounter* previousOf (AllocationCounter& c) noexcept { return c.previous; }
};

namespace
{
// Initial-exec: reading them must never allocate, even the first time on a thread.
__attribute__ ((tls_model ("initial-exec"))) thread_local AllocationCounter* activeCounter = nullptr;
__attribute__ ((tls_model ("initial-exec"))) thread_local bool insideCounter = false;

/** Address ranges of executable code, filled before measuring; read in the hooks. */
struct CodeRanges
{
    static constexpr int capacity = 16;
    std::uintptr_t lo[capacity] {}, hi[capacity] {};
    int size = 0;

    bool contains (std::uintptr_t a) const noexcept
    {
        for (int i = 0; i < size; ++i)
            if (a >= lo[i] && a < hi[i])
                return true;
        return false;
    }
};

CodeRanges programCode, moduleCode;
const AllocationCounter* moduleCodeOwner = nullptr;

VARNIBOX_HOOK bool isInOwnHooks (std::uintptr_t a) noexcept
{
    return a >= (std::uintptr_t) __start_varnibox_alloc_hooks && a < (std::uintptr_t) __stop_varnibox_alloc_hooks;
}

/** The innermost caller that is neither the counter nor a run-time library (C library,
    C++ library, sanitizer) decides whose allocation it is. */
VARNIBOX_HOOK bool isModulesAllocation() noexcept
{
    void* frames[64];
    const int n = backtrace (frames, 64);

    for (int i = 0; i < n; ++i)
    {
        const auto a = (std::uintptr_t) frames[i];

        if (isInOwnHooks (a))
            continue;
        if (moduleCode.contains (a))
            return true;
        if (programCode.contains (a))
            return false;
    }

    return false;
}

VARNIBOX_HOOK void note (bool isAllocation) noexcept
{
    auto* counter = activeCounter;

    if (counter == nullptr || insideCounter)
        return;

    insideCounter = true;   // the stack walk may allocate; that is the counter's own doing
    const bool modules = moduleCode.size > 0 && isModulesAllocation();
    AllocationCounterAccess::count (*counter, isAllocation, modules);
    insideCounter = false;
}

struct RangeSearch
{
    const char* namePart;
    bool found;
};

int collectCode (dl_phdr_info* info, size_t, void* data)
{
    auto& search = *static_cast<RangeSearch*> (data);
    const bool isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == 0;
    const bool isModule = ! isProgram && std::strstr (info->dlpi_name, search.namePart) != nullptr;

    if (! isProgram && ! isModule)
        return 0;

    auto& ranges = isProgram ? programCode : moduleCode;
    search.found = search.found || isModule;

    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& h = info->dlpi_phdr[i];

        if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0 && ranges.size < CodeRanges::capacity)
        {
            ranges.lo[ranges.size] = info->dlpi_addr + h.p_vaddr;
            ranges.hi[ranges.size] = info->dlpi_addr + h.p_vaddr + h.p_memsz;
            ++ranges.size;
        }
    }

    return 0;
}
} // namespace

AllocationCounter::AllocationCounter() noexcept
    : previous (activeCounter)
{
    activeCounter = this;
}

AllocationCounter::~AllocationCounter()
{
    if (moduleCodeOwner == this)
    {
        moduleCode.size = programCode.size = 0;
        moduleCodeOwner = nullptr;
    }

    activeCounter = previous;
}

bool AllocationCounter::countApartModule (const char* fileNamePart)
{
    const bool wasInside = insideCounter;
    insideCounter = true;

    // The first stack walk loads the unwinder: done here, not inside a counted call.
    void* frames[4];
    backtrace (frames, 4);

    moduleCode.size = programCode.size = 0;
    RangeSearch search { fileNamePart, false };
    dl_iterate_phdr (collectCode, &search);

    if (! search.found)
        moduleCode.size = 0;
    else
        moduleCodeOwner = this;

    insideCounter = wasInside;
    return search.found;
}

bool AllocationCounter::usesSanitizerHooks() noexcept
{
   #if VARNIBOX_COUNT_THROUGH_SANITIZER
    return true;
   #else
    return false;
   #endif
}

} // namespace varnibox::test

using varnibox::test::note;

#if VARNIBOX_COUNT_THROUGH_SANITIZER

extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*));

namespace
{
VARNIBOX_HOOK void onSanitizerMalloc (const volatile void*, size_t) { note (true); }
VARNIBOX_HOOK void onSanitizerFree (const volatile void* p)         { if (p != nullptr) note (false); }

const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onSanitizerMalloc, onSanitizerFree);
} // namespace

#else

// The C library's allocator under its internal names: no dlsym, so nothing to bootstrap.
extern "C"
{
void* __libc_malloc (size_t) noexcept;
void* __libc_calloc (size_t, size_t) noexcept;
void* __libc_realloc (void*, size_t) noexcept;
void* __libc_memalign (size_t, size_t) noexcept;
void* __libc_valloc (size_t) noexcept;
void* __libc_pvalloc (size_t) noexcept;
void  __libc_free (void*) noexcept;

VARNIBOX_HOOK void* malloc (size_t size) noexcept                { note (true); return __libc_malloc (size); }
VARNIBOX_HOOK void* calloc (size_t n, size_t size) noexcept      { note (true); return __libc_calloc (n, size); }
VARNIBOX_HOOK void* memalign (size_t align, size_t size) noexcept { note (true); return __libc_memalign (align, size); }
VARNIBOX_HOOK void* aligned_alloc (size_t align, size_t size) noexcept { note (true); return __libc_memalign (align, size); }
VARNIBOX_HOOK void* valloc (size_t size) noexcept                { note (true); return __libc_valloc (size); }
VARNIBOX_HOOK void* pvalloc (size_t size) noexcept               { note (true); return __libc_pvalloc (size); }

VARNIBOX_HOOK void free (void* p) noexcept
{
    if (p != nullptr)
        note (false);
    __libc_free (p);
}

VARNIBOX_HOOK void* realloc (void* p, size_t size) noexcept
{
    // realloc (p, 0) frees; anything else may move the block, so it counts as an allocation.
    note (p == nullptr || size != 0);
    return __libc_realloc (p, size);
}

VARNIBOX_HOOK void* reallocarray (void* p, size_t n, size_t size) noexcept
{
    size_t total = 0;
    if (__builtin_mul_overflow (n, size, &total))
    {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc (p, total);
}

VARNIBOX_HOOK int posix_memalign (void** result, size_t align, size_t size) noexcept
{
    if (align == 0 || align % sizeof (void*) != 0 || (align & (align - 1)) != 0)
        return EINVAL;

    note (true);
    void* p = __libc_memalign (align, size);
    if (p == nullptr)
        return ENOMEM;
    *result = p;
    return 0;
}
} // extern "C"

#endif
