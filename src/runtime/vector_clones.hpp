// Hot loops compiled for the wider vector units too, the widest one that the processor
// has chosen when the module loads. Where the toolchain cannot choose at load time (no
// GNU indirect functions), the baseline alone is built (as it is when the build defines
// VECTOR_CLONES empty).
#pragma once

#include <cstddef>

#if !defined(VECTOR_CLONES) && defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef VECTOR_CLONES
#define VECTOR_CLONES
#endif

// Loops written by hand for each vector unit (with intrinsics, which target clones
// cannot take), each form listed with whether this processor has its unit, widest
// first and ending in a plain one. The widest usable form runs; the tests hold every
// usable form against the plain one.
#if defined(__x86_64__) && defined(__GNUC__)
#define VECTOR_FORMS_X86 1
#endif

namespace tervane {

template <class Loop>
struct VectorForm {
    const char* name;
    bool usable;
    Loop* run;
};

template <class Loop, std::size_t N>
Loop* widest_form(const VectorForm<Loop> (&forms)[N]) {
    for (const VectorForm<Loop>& form : forms)
        if (form.usable) return form.run;
    return forms[N - 1].run;
}

#if VECTOR_FORMS_X86
// The processor's vector units, read when the module loads.
inline const bool has_avx512f = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
inline const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

}  // namespace tervane
