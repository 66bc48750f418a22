#!/usr/bin/env python3
"""Reads the chip's reference map (reference/stm32f103-registers.json) for
the scripts that generate code from it: for each block its base and the bus
it hangs on, and for each register its offset, reset value, access kind,
size and fields; and the wiring: each interrupt line's number and the DMA1
channel each request is routed to.

Anything in the reference this does not understand is refused, naming the
entry: a register left out would be a model's bits that nothing checks, or
a register the dumps never show."""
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
            "BLOCK", "BUS"}
# The buses a block hangs on: the two APB bridges, the AHB, the core's own.
BUSES = {"APB1", "APB2", "AHB", "PPB"}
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
        if kind not in ("ReadOnly", "ClearByReading"):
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
        bus = description.get("bus")
        need(bus in BUSES, block + ".bus", f"not one of {sorted(BUSES)}: {bus!r}")
        registers = [parse_register(block, name, entry, irq_count)
                     for name, entry in description["registers"].items()]
        offsets = sorted((r["offset"], r["offset"] + r["size"], r["name"]) for r in registers)
        for (_, end, first), (start, _, second) in zip(offsets, offsets[1:]):
            need(end <= start, block, f"{first} and {second} overlap")
        blocks.append({"name": block, "base": base, "bus": bus, "registers": registers})
    return blocks


def parse_wiring(reference):
    """Each interrupt line by name with its number, and each DMA1 request
    with the channel it is routed to."""
    irq_count = reference.get("irq_count")
    irqs = reference.get("irqs")
    need(isinstance(irqs, dict) and irqs, "irqs", "missing")
    lines = []
    for name, number in irqs.items():
        need(NAME.match(name), "irqs." + name, "name cannot be a C++ constant")
        need(isinstance(number, int) and not isinstance(number, bool) and 0 <= number < irq_count,
             "irqs." + name, f"not a line below irq_count: {number!r}")
        lines.append((name, number))
    numbers = [n for _, n in lines]
    need(len(set(numbers)) == len(numbers), "irqs", "two names for one line")
    requests = reference.get("dma1_requests")
    need(isinstance(requests, dict) and requests, "dma1_requests", "missing")
    routes = []
    for channel, names in requests.items():
        where = "dma1_requests." + channel
        need(channel.isdigit() and 1 <= int(channel) <= 7, where, "not a channel 1..7")
        need(isinstance(names, list), where, "not a list of requests")
        for name in names:
            need(isinstance(name, str) and NAME.match(name), where, f"request name cannot be a C++ constant: {name!r}")
            routes.append((name, int(channel)))
    requests_named = [name for name, _ in routes]
    for name in requests_named:
        need(requests_named.count(name) == 1, "dma1_requests", f"{name} routed to more than one channel")
    return {"irqs": lines, "dma1_requests": routes}


def load_all(reference_path):
    """The parsed blocks and wiring; on a reference that cannot be read,
    exits with one line that names the file and the entry."""
    try:
        reference = json.loads(Path(reference_path).read_text())
        return parse(reference), parse_wiring(reference)
    except (Unreadable, json.JSONDecodeError) as error:
        sys.exit(f"{reference_path}: {error}")


def load(reference_path):
    """The parsed blocks, the wiring read and checked alike."""
    return load_all(reference_path)[0]
