#!/usr/bin/env python3
"""Worst-case depth of the main stack of the chip image.

The deepest call path of the main program flow, plus one exception frame and
the deepest handler for every pre-emption level that can nest above it. Frame
sizes come from the compiler (-fcallgraph-info=su), raised to what the image's
call frame information shows where that is more: GCC leaves out the argument
registers that a variadic function saves on entry. Calls come from the same
call graph, so an indirect call, recursion, a dynamically sized frame or a
callee without a frame size makes the report fail rather than guess.

Exits with 1 when the depth cannot be bounded or exceeds the image's stack.
"""
import argparse
import functools
import pathlib
import re
import subprocess
import sys

# Pre-emption level of each handler, as the firmware programs them; a lower
# level pre-empts a higher one, equal levels never nest. NMI and HardFault are
# fixed above all. A handler not listed is taken at level 0, the reset value,
# which is as urgent as a configurable level gets.
HANDLER_LEVELS = {
    "NMI_Handler": -2,
    "HardFault_Handler": -1,
    "DMA1_Channel7_IRQHandler": 0,
    "TIM2_IRQHandler": 0,
    "SysTick_Handler": 1,
    "DMA1_Channel2_IRQHandler": 1,
    "DMA1_Channel5_IRQHandler": 2,
}
LEVEL_NAMES = {-2: "NMI", -1: "HardFault"}

# The Cortex-M3 stacks r0-r3, r12, lr, pc and xPSR on exception entry. The
# F103's core (r1p1) resets CCR.STKALIGN to 0 and the firmware leaves it so:
# no realignment word.
EXCEPTION_FRAME = 8 * 4

RESET_EXCEPTION = 1


class ReportError(Exception):
    pass


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def symbol_of(title):
    """The symbol a call graph node stands for. Functions with internal linkage
    are titled "file:symbol"; a name given with asm("...") starts with "*"."""
    return title.rsplit(":", 1)[-1].lstrip("*")


def read_call_graph(directory):
    """Frame size of every function compiled, and its direct callees."""
    frames = {}  # name -> (bytes, qualifier)
    callees = {}  # name -> set of names
    node = re.compile(r'node: \{ title: "([^"]+)" label: "(.*)"')
    edge = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    files = sorted(pathlib.Path(directory).rglob("*.ci"))
    if not files:
        raise ReportError(f"no call graph (*.ci) under {directory}")
    for path in files:
        for line in path.read_text().splitlines():
            if match := node.match(line):
                title, label = match.groups()
                name = symbol_of(title)
                if size := re.search(r"\\n(\d+) bytes \(([^)]+)\)$", label.rstrip()):
                    frames[name] = (int(size.group(1)), size.group(2))
                callees.setdefault(name, set())
            elif match := edge.match(line):
                source, target = (symbol_of(title) for title in match.groups())
                callees.setdefault(source, set()).add(target)
    return frames, callees


def read_functions(tools, elf):
    """Address of every function in the image, and the reverse."""
    by_name = {}
    for line in run(tools + "nm", "--defined-only", elf).splitlines():
        address, kind, name = line.split(maxsplit=2)
        if kind in "tTwW":
            by_name[name] = int(address, 16) & ~1
    return by_name, {address: name for name, address in by_name.items()}


def read_cfa_depths(tools, elf, names_by_address):
    """Deepest stack pointer offset of each function by its call frame information."""
    depths = {}
    current = None
    for line in run(tools + "readelf", "--debug-dump=frames-interp", "-W", elf).splitlines():
        if fde := re.search(r"FDE cie=\w+ pc=([0-9a-f]+)\.\.", line):
            current = names_by_address.get(int(fde.group(1), 16))
            if current is not None:
                depths.setdefault(current, 0)
        elif current is not None and (row := re.match(r"[0-9a-f]+\s+(?:r13|sp)\+(\d+)", line)):
            depths[current] = max(depths[current], int(row.group(1)))
    return depths


def read_vector_table(tools, elf, names_by_address):
    """Handler name of every exception number the table fills."""
    data = subprocess.run([tools + "objcopy", "-O", "binary", "--only-section=.isr_vector", elf, "/dev/stdout"],
                          check=True, capture_output=True).stdout
    words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    return {number: names_by_address[word & ~1]
            for number, word in enumerate(words) if number > 0 and word != 0}


def stack_section_size(tools, elf):
    for line in run(tools + "objdump", "-h", "-w", elf).splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[1] == ".stack":
            return int(fields[2], 16)
    raise ReportError("the image has no .stack section")


def demangle(tools, names):
    output = subprocess.run([tools + "c++filt"], input="\n".join(names), check=True,
                            capture_output=True, text=True).stdout.splitlines()
    short = {}
    for name, readable in zip(names, output):
        readable = readable.replace("(anonymous namespace)::", "")
        short[name] = readable.split("(", 1)[0]
    return short


def deeper(one, other):
    """The deeper of two (bytes, path); of equal depths the longer path, which says more."""
    return max(one, other, key=lambda found: (found[0], len(found[1])))


class CallGraph:
    def __init__(self, frames, callees, cfa_depths):
        self.frames = frames
        self.callees = callees
        self.cfa_depths = cfa_depths
        self.corrections = {}
        self.library = {}

    def frame(self, name):
        if name == "__indirect_call":
            raise ReportError("an indirect call: its callee cannot be known")
        if name not in self.frames:
            # Compiled without a call graph (the C library's memset, say): the
            # image's frame information gives its size, and it is reported.
            if name not in self.cfa_depths:
                raise ReportError(f"no frame size for {name}")
            self.library[name] = self.cfa_depths[name]
            return self.cfa_depths[name]
        size, qualifier = self.frames[name]
        if qualifier != "static" and qualifier != "dynamic,bounded":
            raise ReportError(f"{name} has a frame of unbounded size ({qualifier})")
        image_size = self.cfa_depths.get(name, 0)
        if image_size > size:
            self.corrections[name] = (size, image_size)
        return max(size, image_size)

    def deepest(self, name, _path=()):
        """(bytes, path) of the deepest call chain that starts in `name`."""
        if name in _path:
            raise ReportError("recursion: " + " > ".join(_path + (name,)))
        best = (0, ())
        for callee in sorted(self.callees.get(name, ())):
            best = deeper(best, self.deepest(callee, _path + (name,)))
        return self.frame(name) + best[0], (name,) + best[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("callgraph_dir", help="folder searched for the compiler's *.ci files")
    parser.add_argument("--tools", default="arm-none-eabi-", help="prefix of the binutils programs")
    parser.add_argument("--goal", type=int, help="depth to report against, in bytes")
    args = parser.parse_args()
    tools = args.tools

    try:
        frames, callees = read_call_graph(args.callgraph_dir)
        by_name, by_address = read_functions(tools, args.elf)
        graph = CallGraph(frames, callees, read_cfa_depths(tools, args.elf, by_address))
        handlers = read_vector_table(tools, args.elf, by_address)
        stack_size = stack_section_size(tools, args.elf)

        # The main flow starts at reset and wherever a function of the image is
        # entered without a call the graph can see (after the stack pointer is
        # set afresh at start-up, say).
        called = {callee for name in by_name for callee in callees.get(name, ())}
        exception_entries = {name for number, name in handlers.items() if number != RESET_EXCEPTION}
        thread_roots = sorted(name for name in by_name
                              if name in frames and name not in called and name not in exception_entries)
        thread = functools.reduce(deeper, (graph.deepest(root) for root in thread_roots))

        by_level = {}
        for name in sorted(exception_entries):
            level = HANDLER_LEVELS.get(name, 0)
            by_level[level] = deeper(by_level.get(level, (0, ())), graph.deepest(name))
    except (ReportError, KeyError) as error:
        print(f"Stack report: cannot bound the stack: {error}", file=sys.stderr)
        return 1

    rows = [("main flow", 0, thread)]
    for level in sorted(by_level, reverse=True):
        rows.append((LEVEL_NAMES.get(level, f"level {level}"), EXCEPTION_FRAME, by_level[level]))
    total = sum(frame + depth for _, frame, (depth, _) in rows)

    names = demangle(tools, sorted({name for _, _, (_, path) in rows for name in path}
                                   | set(graph.corrections) | set(graph.library)))
    goal = f", goal {args.goal}" if args.goal else ""
    print(f"Worst-case stack: {total} of {stack_size} bytes{goal}")
    for title, frame, (depth, path) in rows:
        entry = f"{frame} + {depth}" if frame else f"{depth}"
        chain = " > ".join(f"{names[name]} {graph.frame(name)}" for name in path)
        print(f"  {title:<10} {entry:>9}  {chain}")
    print(f"  (exception frames of {EXCEPTION_FRAME} bytes; levels as the firmware programs them)")
    for name, size in sorted(graph.library.items()):
        print(f"  {names[name]}: {size} bytes by the image's frame information; no call graph, taken as a leaf")
    for name, (compiler, image) in sorted(graph.corrections.items()):
        print(f"  {names[name]}: {image} bytes by the image's frame information, {compiler} by the compiler")
    if total > stack_size:
        print(f"Stack report: the worst case exceeds the {stack_size}-byte stack", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
