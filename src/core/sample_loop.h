#pragma once

// The x86-64 baseline has neither the fused multiply-add instruction nor
// 32-byte vectors; a loop over samples marked VELL_SAMPLE_LOOP gets a clone
// for CPUs that have both, chosen once at load time. A fused multiply-add is
// rounded exactly once on either path, so every CPU produces the same
// samples. ThreadSanitizer builds go without: the clone resolvers run before
// its runtime is ready.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define VELL_SAMPLE_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELL_SAMPLE_LOOP
#endif
