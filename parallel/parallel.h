// The parallel runtime: a scheduler of worker threads, parallel loops,
// parallel_invoke, per-thread values, and a recorder of which thread ran what.
// Every parallel call returns only when all of its work has finished, and the
// calling thread takes part in it.
#pragma once

#include "detail/language.h"

#if __cplusplus >= 202002L  // else the one error above, not a page of them
#include "combinable.h"
#include "parallel_for.h"
#include "parallel_invoke.h"
#include "scheduler.h"
#include "trace.h"
#endif
