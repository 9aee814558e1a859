// The CPU time of the process's threads, for the figure of cores kept busy.
#pragma once

// The CPU time in milliseconds that all of this process's threads have used,
// each counted up to the moment it is read, running or not.
double threads_cpu_ms();
