/*
 * The affinity mask, not the processors online: those include cores the
 * process is not allowed to use, and threads for them only wait their turn.
 */
#include <sched.h>

#include "processor_count.h"

unsigned
usable_processors(void)
{
	cpu_set_t set;
	int count;

	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	count = CPU_COUNT(&set);
	return count < 1 ? 1 : (unsigned)count;
}
