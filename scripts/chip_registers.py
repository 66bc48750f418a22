#!/usr/bin/env python3
"""Writes the models' register definitions from the chip's reference map: for
each block its base, and for each register its offset, reset value, access
kind and fields (position, width, mask, access), as C++ constants. The models
take every offset and bit from here, so a private copy cannot drift from the
reference. Blocks with the same layout under one name and a letter (GPIOA..D)
are also given under that name (GPIO).

Anything in the reference this script does not understand stops the build:
a register left out would be a model's bits that nothing checks."""
import json
import re
import sys
from pathlib import Path

# The reference manual's access notation, and the kind each becomes.
ACCESS = {
    "rw": "ReadWrite",
    "r": "ReadOnly",
    "w": "WriteOnly",
    "rc_w0": "ClearByWriting0",
    "rc_w1": "ClearByWriting1",
    "rc_r": "ClearByReading",
}
REGISTER_KEYS = {"offset", "reset", "access", "bits", "field_access", "note"}
# Names the generated namespaces use for their own constants.
RESERVED = {"OFFSET", "RESET", "ACCESS", "SIZE", "WIDTH", "DEFINED", "WRITABLE", "FIELDS", "BASE", "REGISTERS",
            "BLOCK"}
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
HEX = re.compile(r"^0x[0-9A-Fa-f]{1,8}$")


class Unreadable(Exception):
    pass


def need(condition, where, what):
    if not condition:
        raise Unreadable(f"{where}: {what}")


def hex_number(text, where):
    need(isinstance(text, str) and HEX.match(text), where, f"not a hex number: {text!r}")
    return int(text, 16)


def access_kind(text, where):
    need(text in ACCESS, where, f"unknown access kind {text!r}")
    return ACCESS[text]


def parse_field(name, bits, where):
    need(NAME.match(name) and name not in RESERVED, where, f"field name {name!r} cannot be a C++ constant")
    if isinstance(bits, int) and not isinstance(bits, bool):
        lsb, width = bits, 1
    else:
        need(isinstance(bits, list) and len(bits) == 2 and all(isinstance(b, int) for b in bits), where,
             f"field {name}: neither a bit number nor [lsb, width]: {bits!r}")
        lsb, width = bits
    need(0 <= lsb and 1 <= width and lsb + width <= 32, where, f"field {name} does not fit 32 bits: {bits!r}")
    return lsb, width, ((1 << width) - 1) << lsb


def parse_register(block, name, entry, irq_count):
    where = f"{block}.{name}"
    need(isinstance(entry, dict), where, "not an object")
    need(NAME.match(name) and name not in RESERVED, where, "register name cannot be a C++ constant")
    unknown = set(entry) - REGISTER_KEYS
    need(not unknown, where, f"unknown keys {sorted(unknown)}")
    offset = hex_number(entry.get("offset"), where + ".offset")
    need(offset % 4 == 0, where, "offset not word-aligned")
    if "reset" in entry:
        reset = hex_number(entry["reset"], where + ".reset")
    else:
        # Only the NVIC's priority bytes come without one: one byte per line.
        need(block == "NVIC" and name == "IP", where, "no reset value")
        reset = 0
    size = irq_count if (block == "NVIC" and name == "IP") else 4
    access = access_kind(entry.get("access", "rw"), where + ".access")
    bits = entry.get("bits", {})
    need(isinstance(bits, dict), where, "bits is not an object")
    field_access = entry.get("field_access", {})
    need(isinstance(field_access, dict), where, "field_access is not an object")
    for field in field_access:
        need(field in bits, where, f"field_access names {field!r}, which is not among its bits")
    fields, defined, writable = [], 0, 0
    for field, position in bits.items():
        lsb, width, mask = parse_field(field, position, where)
        need(mask & defined == 0, where, f"field {field} overlaps another")
        kind = access_kind(field_access[field], f"{where}.{field}") if field in field_access else access
        fields.append((field, lsb, width, mask, kind))
        defined |= mask
        if kind != "ReadOnly":
            writable |= mask
    if not fields:
        defined = 0xFFFFFFFF
        writable = 0 if access == "ReadOnly" else 0xFFFFFFFF
    width = 32 if not fields else max(lsb + w for _, lsb, w, _, _ in fields)
    return {"name": name, "offset": offset, "reset": reset, "access": access, "size": size, "fields": fields,
            "defined": defined, "writable": writable, "width": width}


def parse(reference):
    need(isinstance(reference, dict), "reference", "not an object")
    irq_count = reference.get("irq_count")
    need(isinstance(irq_count, int) and irq_count > 0, "irq_count", "missing or not a count")
    peripherals = reference.get("peripherals")
    need(isinstance(peripherals, dict) and peripherals, "peripherals", "missing")
    blocks = []
    for block, description in peripherals.items():
        need(NAME.match(block) and block not in RESERVED, block, "block name cannot be a C++ namespace")
        need(isinstance(description, dict) and isinstance(description.get("registers"), dict), block,
             "no registers")
        unknown = set(description) - {"base", "bus", "registers"}
        need(not unknown, block, f"unknown keys {sorted(unknown)}")
        base = hex_number(description.get("base"), block + ".base")
        registers = [parse_register(block, name, entry, irq_count)
                     for name, entry in description["registers"].items()]
        offsets = sorted((r["offset"], r["offset"] + r["size"], r["name"]) for r in registers)
        for (_, end, first), (start, _, second) in zip(offsets, offsets[1:]):
            need(end <= start, block, f"{first} and {second} overlap")
        blocks.append({"name": block, "base": base, "registers": registers})
    return blocks


def layout(block):
    return [(r["name"], r["offset"], r["reset"], r["access"], r["size"], r["fields"]) for r in block["registers"]]


def shared_layouts(blocks):
    """GPIOA..GPIOD -> GPIO: a stem shared by two or more blocks of one layout."""
    groups = {}
    for block in blocks:
        if m := re.match(r"^(.*[A-Za-z])[A-Z]$", block["name"]):
            groups.setdefault(m.group(1), []).append(block)
    shared = []
    names = {b["name"] for b in blocks}
    for stem, members in groups.items():
        if len(members) < 2 or stem in names:
            continue
        first = members[0]
        for other in members[1:]:
            need(layout(other) == layout(first), other["name"], f"differs from {first['name']}, same family {stem}")
        shared.append({"name": stem, "base": None, "registers": first["registers"], "family": members})
    return shared


def emit_block(block):
    out = [f"namespace {block['name']} {{"]
    if block["base"] is not None:
        out.append(f"inline constexpr std::uint32_t BASE = 0x{block['base']:08X}U;")
    else:
        listed = ", ".join(m["name"] for m in block["family"])
        out.append(f"// The layout {listed} share.")
    rows = []
    for r in block["registers"]:
        out.append(f"namespace {r['name']} {{")
        out.append(f"inline constexpr std::uint32_t OFFSET = 0x{r['offset']:02X}U;")
        out.append(f"inline constexpr std::uint32_t RESET = 0x{r['reset']:08X}U;")
        out.append(f"inline constexpr Access ACCESS = Access::{r['access']};")
        out.append(f"inline constexpr std::uint32_t SIZE = {r['size']};")
        out.append(f"inline constexpr unsigned WIDTH = {r['width']};")
        out.append(f"inline constexpr std::uint32_t DEFINED = 0x{r['defined']:08X}U;")
        out.append(f"inline constexpr std::uint32_t WRITABLE = 0x{r['writable']:08X}U;")
        for name, lsb, width, mask, kind in r["fields"]:
            out.append(f'inline constexpr Field {name}{{"{name}", {lsb}, {width}, 0x{mask:08X}U, Access::{kind}}};')
        if r["fields"]:
            out.append(f"inline constexpr Field FIELDS[] = {{{', '.join(f[0] for f in r['fields'])}}};")
            fields = f"{r['name']}::FIELDS, std::size({r['name']}::FIELDS)"
        else:
            fields = "nullptr, 0"
        out.append(f"}}  // namespace {r['name']}")
        rows.append(f'    {{"{r["name"]}", {r["name"]}::OFFSET, {r["name"]}::SIZE, {r["name"]}::RESET, '
                    f'{r["name"]}::ACCESS, '
                    f'{r["name"]}::WIDTH, {r["name"]}::DEFINED, {r["name"]}::WRITABLE, {fields}}},')
    out.append("inline constexpr Register REGISTERS[] = {")
    out += rows
    out.append("};")
    out.append(f'inline constexpr Block BLOCK{{"{block["name"]}", REGISTERS, std::size(REGISTERS)}};')
    out.append(f"}}  // namespace {block['name']}")
    out.append("")
    return out


PRELUDE = """\
// Generated by scripts/chip_registers.py from reference/stm32f103-registers.json; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace sim::chip {

// How software reaches a register or field, in the reference manual's terms:
// rw, r, w, rc_w0, rc_w1, rc_r.
enum class Access : std::uint8_t { ReadWrite, ReadOnly, WriteOnly, ClearByWriting0, ClearByWriting1, ClearByReading };

struct Field {
    const char* name;
    unsigned lsb;
    unsigned width;
    std::uint32_t mask;
    Access access;
    constexpr std::uint32_t get(std::uint32_t value) const { return (value & mask) >> lsb; }
    constexpr std::uint32_t place(std::uint32_t value) const { return (value << lsb) & mask; }
};

struct Register {
    const char* name;
    std::uint32_t offset;
    std::uint32_t size;         // bytes: 4, or one per interrupt line for the NVIC's priorities
    std::uint32_t reset;
    Access access;
    unsigned width;             // bits up to the highest field; 32 where no field is listed
    std::uint32_t defined;      // every bit of a field (all where none is listed)
    std::uint32_t writable;     // the bits of fields that a write reaches
    const Field* fields;
    std::size_t field_count;
};

struct Block {
    const char* name;
    const Register* registers;
    std::size_t count;
    // The register that holds `offset`, or null where the block has none.
    constexpr const Register* at(std::uint32_t offset) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (offset - registers[i].offset < registers[i].size) {
                return &registers[i];
            }
        }
        return nullptr;
    }
};
"""


def main(reference_path, out_path):
    try:
        blocks = parse(json.loads(Path(reference_path).read_text()))
        blocks += shared_layouts(blocks)
    except (Unreadable, json.JSONDecodeError) as error:
        sys.exit(f"{reference_path}: {error}")
    out = [PRELUDE]
    for block in blocks:
        out += emit_block(block)
    out.append("}  // namespace sim::chip")
    out.append("")
    Path(out_path).parent.mkdir(parents=True, exist_ok=True)
    Path(out_path).write_text("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: chip_registers.py REFERENCE.json OUT.hpp")
    main(sys.argv[1], sys.argv[2])
