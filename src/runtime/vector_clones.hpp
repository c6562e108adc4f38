// Hot loops compiled for the wider vector units too, the widest one that the processor
// has chosen when the module loads. Where the toolchain cannot choose at load time (no
// GNU indirect functions), the baseline alone is built (as it is when the build defines
// VECTOR_CLONES empty).
#pragma once

#if !defined(VECTOR_CLONES) && defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef VECTOR_CLONES
#define VECTOR_CLONES
#endif
