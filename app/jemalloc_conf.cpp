// The program's settings for jemalloc, which reads this symbol when it starts
// (MALLOC_CONF in the environment still overrides them, as for any program
// linked with it). jemalloc itself handles fork(), sizes no block can have and
// every form of operator new.
//   thp:always         every mapping advised for transparent huge pages, so
//                      option 1's lists fault 2 MiB at a time
//   metadata_thp:auto  its own tables on huge pages once they grow large
//   dirty_decay_ms:0   pages of freed blocks given back to the system at once,
//   muzzy_decay_ms:0   not over the next 10 s, so that the memory check's
//                      count of what option 1's runs hold stays true
// Its default retain:true stays: with retain:false and thp:always, children
// of fork() hung in jemalloc 5.3 (in half the runs of allocator_test's fork
// test). So it keeps the address space of freed blocks for reuse, which the
// memory check counts under an address-space limit.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,dirty_decay_ms:0,muzzy_decay_ms:0";
}
