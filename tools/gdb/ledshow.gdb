# Commands for a GDB session on the virtual board. `monitor until`, `cue`
# and `reset` move the core on without GDB seeing it run: after any monitor
# command, GDB reads the registers afresh instead of trusting its cache.
define hookpost-monitor
maintenance flush register-cache
end
