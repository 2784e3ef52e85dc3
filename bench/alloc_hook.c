/*
 * Counts the process's heap allocations. malloc and its relatives are
 * interposed here and forward to the C library's own allocator; operator new
 * allocates through malloc, and the C library's internal allocations (fopen,
 * for one) go through these symbols too, so every allocation is counted.
 * free and malloc_usable_size need no hook: the memory is the C library's.
 */
#include "alloc_hook.h"

#include <errno.h>
#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

static uint64_t g_allocations;

static void count(void)
{
	__atomic_fetch_add(&g_allocations, 1, __ATOMIC_RELAXED);
}

uint64_t qv_bench_allocations(void)
{
	return __atomic_load_n(&g_allocations, __ATOMIC_RELAXED);
}

void *malloc(size_t size)
{
	count();
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
	count();
	return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
	count();
	return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
	if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
		return EINVAL;
	count();
	void *p = __libc_memalign(alignment, size);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}
