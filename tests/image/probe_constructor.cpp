// Must not link: a global whose initial value needs code at start-up.
volatile int probe_source = 1;
int probe_copy = probe_source;
