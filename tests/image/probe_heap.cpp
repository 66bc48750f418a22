// Must not link: a firmware that takes memory from a heap.
#include <cstdlib>

void* probe_block = nullptr;

extern "C" void probe_heap() { probe_block = std::malloc(16); }
