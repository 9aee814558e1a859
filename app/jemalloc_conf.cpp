// The program's settings for jemalloc, which reads this symbol when it starts
// (MALLOC_CONF in the environment still overrides them, as for any program
// linked with it). jemalloc itself handles fork(), sizes no block can have and
// every form of operator new.
//   thp:always         every mapping advised for transparent huge pages, so
//                      option 1's lists fault 2 MiB at a time
//   metadata_thp:auto  its own tables on huge pages once they grow large
//   dirty_decay_ms:-1  pages of freed blocks kept for the next blocks, never
//   muzzy_decay_ms:-1  given back by time: a run repeated in one process
//                      (--scaling's) then reuses its last run's pages instead
//                      of faulting them in again. The memory check gives them
//                      back where it relies on them (app/memory_guard.cpp),
//                      and so does the end of each demonstration.
// Its default retain:true stays: with retain:false and thp:always, children
// of fork() hung in jemalloc 5.3 (in half the runs of allocator_test's fork
// test). So it keeps the address space of freed blocks for reuse, which the
// memory check counts under an address-space limit.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1";
}
