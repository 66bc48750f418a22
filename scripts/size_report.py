#!/usr/bin/env python3
"""Flash and RAM taken by the chip image, against the chip and the goals.

Flash is counted up to the last byte loaded into it (code, constants and the
initial values of .data); RAM up to the end of the main stack, so both include
any padding the layout leaves.

Exits with 1 when the image does not fit the chip.
"""
import argparse
import subprocess
import sys


def region(text):
    origin, length = text.split(":")
    return int(origin, 0), int(length, 0)


def sections(tools, elf):
    """(name, size, vma, lma, flags) of every allocated section."""
    found = []
    for line in subprocess.run([tools + "objdump", "-h", "-w", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[0].isdigit() and "ALLOC" in fields[7]:
            found.append((fields[1], int(fields[2], 16), int(fields[3], 16), int(fields[4], 16), fields[7]))
    return found


def symbol_size(tools, elf, name):
    for line in subprocess.run([tools + "nm", "-S", "--defined-only", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] == name:
            return int(fields[1], 16)
    return None


def line(title, used, capacity, goal, detail):
    verdict = ""
    if goal:
        verdict = f", goal {goal}: " + ("met" if used <= goal else f"{used - goal} over")
    return f"  {title:<6}{used:>6} of {capacity} bytes ({100 * used / capacity:.1f}%){verdict}  [{detail}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("--flash", type=region, required=True, help="ORIGIN:LENGTH")
    parser.add_argument("--ram", type=region, required=True, help="ORIGIN:LENGTH")
    parser.add_argument("--flash-goal", type=int)
    parser.add_argument("--ram-goal", type=int)
    parser.add_argument("--frame-buffer", help="symbol whose share of RAM is shown")
    parser.add_argument("--tools", default="arm-none-eabi-", help="prefix of the binutils programs")
    args = parser.parse_args()

    def inside(address, memory):
        return memory[0] <= address < memory[0] + memory[1]

    all_sections = sections(args.tools, args.elf)
    loaded = [s for s in all_sections if "LOAD" in s[4] and inside(s[3], args.flash)]
    in_ram = [s for s in all_sections if inside(s[2], args.ram)]
    flash_used = max((lma + size for _, size, _, lma, _ in loaded), default=args.flash[0]) - args.flash[0]
    ram_used = max((vma + size for _, size, vma, _, _ in in_ram), default=args.ram[0]) - args.ram[0]

    flash_detail = ", ".join(f"{name} {size}" for name, size, *_ in loaded)
    ram_detail = ", ".join(f"{name} {size}" for name, size, *_ in in_ram)
    if args.frame_buffer:
        size = symbol_size(args.tools, args.elf, args.frame_buffer)
        ram_detail += f"; frame buffer {size} of it" if size is not None else "; no frame buffer found"

    print("Memory of the image:")
    print(line("flash", flash_used, args.flash[1], args.flash_goal, flash_detail))
    print(line("RAM", ram_used, args.ram[1], args.ram_goal, ram_detail))
    if flash_used > args.flash[1] or ram_used > args.ram[1]:
        print("Size report: the image does not fit the chip", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
