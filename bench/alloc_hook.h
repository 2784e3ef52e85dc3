/* The allocation counter of the benchmark binary (see alloc_hook.c). */
#ifndef QV_BENCH_ALLOC_HOOK_H
#define QV_BENCH_ALLOC_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocations made so far by every thread of the process. */
uint64_t qv_bench_allocations(void);

#ifdef __cplusplus
}
#endif

#endif
