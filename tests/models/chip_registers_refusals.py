#!/usr/bin/env python3
"""The register generator stops on any entry of the reference it cannot
read, naming it, rather than leave a register out of the models' bits.
Each case spoils one entry of the real reference."""
import copy
import json
import subprocess
import sys
import tempfile
from pathlib import Path

SCRIPT, REFERENCE = sys.argv[1], sys.argv[2]


def spoil(path, value):
    def change(reference):
        node = reference
        for key in path[:-1]:
            node = node[key]
        if value is None:
            del node[path[-1]]
        else:
            node[path[-1]] = value
    return change


TIM2 = ["peripherals", "TIM2", "registers"]
CASES = [
    ("a field past bit 31", spoil(TIM2 + ["CR1", "bits", "CKD"], [31, 2]), "TIM2.CR1"),
    ("overlapping fields", spoil(TIM2 + ["CR1", "bits", "ARPE"], 0), "TIM2.CR1"),
    ("an unknown access kind", spoil(TIM2 + ["SR", "access"], "rc_w2"), "TIM2.SR"),
    ("an offset that is not hex", spoil(TIM2 + ["CNT", "offset"], "36"), "TIM2.CNT"),
    ("a missing reset value", spoil(TIM2 + ["PSC", "reset"], None), "TIM2.PSC"),
    ("an unknown key", spoil(TIM2 + ["ARR", "width"], 16), "TIM2.ARR"),
    ("a field access for no field", spoil(TIM2 + ["SR", "field_access"], {"XYZ": "r"}), "TIM2.SR"),
    ("two registers at one offset", spoil(TIM2 + ["CCR2", "offset"], "0x34"), "TIM2"),
    ("a name that is no C++ name", spoil(TIM2 + ["CR1", "bits", "2X"], 12), "TIM2.CR1"),
    ("an unknown bus", spoil(["peripherals", "TIM2", "bus"], "APB3"), "TIM2.bus"),
    ("a line past the last", spoil(["irqs", "TIM2"], 68), "irqs.TIM2"),
    ("a request on two channels", spoil(["dma1_requests", "1"], ["ADC1", "TIM2_UP"]), "TIM2_UP"),
    ("a channel DMA1 lacks", spoil(["dma1_requests", "8"], ["TIM2_TRIG"]), "dma1_requests.8"),
]


def run(reference, out):
    source = Path(out).with_suffix(".json")
    source.write_text(json.dumps(reference))
    return subprocess.run([sys.executable, SCRIPT, str(source), out], capture_output=True, text=True)


def main():
    original = json.loads(Path(REFERENCE).read_text())
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        out = str(Path(folder) / "chip_registers.hpp")
        if (result := run(original, out)).returncode != 0:
            failures.append(f"the reference itself is refused: {result.stderr.strip()}")
        for name, change, where in CASES:
            reference = copy.deepcopy(original)
            change(reference)
            result = run(reference, out)
            if result.returncode == 0 or where not in result.stderr:
                failures.append(f"{name}: exit {result.returncode}, {result.stderr.strip()!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
