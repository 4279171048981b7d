/* The allocator's settings, read by jemalloc at its first use. A background thread purges
 * freed pages, which return to the system one second after they were last used, so the
 * memory of connections that have left does not stay with the process. */
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
