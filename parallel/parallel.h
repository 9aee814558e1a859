// The parallel runtime: a scheduler of worker threads, parallel loops,
// parallel_invoke, per-thread values, and a recorder of which thread ran what.
// Every parallel call returns only when all of its work has finished, and the
// calling thread takes part in it.
#pragma once

#include "parallel/combinable.h"
#include "parallel/parallel_for.h"
#include "parallel/parallel_invoke.h"
#include "parallel/scheduler.h"
#include "parallel/trace.h"
