/*
 * The allocation counter of builds whose sanitizer runtime owns malloc: it
 * counts nothing, and the allocation figures of such a build are not valid.
 */
#include "alloc_hook.h"

uint64_t qv_bench_allocations(void)
{
	return 0;
}
