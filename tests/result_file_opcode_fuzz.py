"""Random opcode programs for the result reader, and a mutating fuzz of them, run through
get_pkl_content in child processes that must never crash, hang, meet a SystemError or
answer a failure without a reason.

The generator writes programs that keep to the opcodes' rules for most of their length,
so that they go deep into the reader's state machine before it answers, at its edges:
stacks grown one item at a time across each doubling of the reader's stack (16, 32, 64
... items), by DUP, GET or any other push, and the opcode right at the edge; marks nested
across the doubling of the marks; the memo filled across the boundaries of its blocks
(256, 768, 1792 ... entries) by MEMOIZE and every PUT, and indices far beyond them (the
reader's sparse map), fetched back by every GET, valid and not; items appended and set
into containers fetched through the memo and DUP, the container itself among them;
numpy's, datetime's and the builtins' rebuilders called with the arguments and states
numpy and pickle write, and with one part of them replaced by something else; FRAME,
PROTO and STOP in and out of place; and the file cut short. A share of the programs are
random opcodes with random arguments.

The mutating fuzz takes such programs, and the generator's corpus of every kind of value
in every place (result_file_programs), and inserts, deletes, replaces and repeats opcodes
and spans of them, splices two programs, changes an opcode's number and flips bytes.

Program i of seed s is the same in every run with the same Python and numpy, whatever the
hash seed (the corpus is written with one hash seed for that), so that a fault found in a
long run is found again:

    python tests/result_file_opcode_fuzz.py --programs 100000 --seed 1 [--workers 8] [--finds DIR]
    python tests/result_file_opcode_fuzz.py --seed 1 --write 4711 --to program.pkl

scripts/sanitize runs it under AddressSanitizer and UndefinedBehaviorSanitizer.
"""

from __future__ import annotations

import _codecs
import argparse
import collections
import concurrent.futures
import dataclasses
import datetime
import multiprocessing
import os
import pickle
import pickletools
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))  # also when run on its own
import result_file_programs as generator  # noqa: E402
from result_file_programs import EXTENSION_SETUP, EXTENSIONS, Rewritten  # noqa: E402
from result_uses import judge_environment  # noqa: E402
from support import (USE, child_environment, lines_of, shows_a_system_error, tagged_messages,  # noqa: E402
                     with_memory_cap)

OP = {op.name: op.code.encode("latin-1") for op in pickletools.opcodes}
CODE_TO_OP = {op.code.encode("latin-1")[0]: op for op in pickletools.opcodes}

# The reader's stack and marks grow by doubling from 16; its memo's blocks hold 256, 512,
# 1024 ... entries each, from index 0, 256, 768, 1792 ... on.
STACK_EDGES = [16 << k for k in range(9)]  # up to 4096
MEMO_EDGES = [256 * ((1 << k) - 1) for k in range(1, 6)]  # 256, 768, 1792, 3840, 7936
FAR_INDICES = [1 << 14, 100_000, (1 << 31) - 1, 1 << 31, (1 << 32) - 1]


def _long_bytes(value):
    return value.to_bytes(value.bit_length() // 8 + 1, "little", signed=True) if value else b""


# --- opcodes with their arguments ------------------------------------------------------------

def put_op(index, style="bin"):
    if style == "text" or index >= 1 << 32:
        return OP["PUT"] + b"%d\n" % index
    return OP["BINPUT"] + bytes([index]) if index < 256 else OP["LONG_BINPUT"] + struct.pack("<I", index)


def get_op(index, style="bin"):
    if style == "text" or index >= 1 << 32 or index < 0:
        return OP["GET"] + b"%d\n" % index
    return OP["BINGET"] + bytes([index]) if index < 256 else OP["LONG_BINGET"] + struct.pack("<I", index)


def text_op(text, rng):
    raw = text.encode("utf-8", "surrogatepass")
    form = rng.random()
    if form < 0.5 and len(raw) < 256:
        return OP["SHORT_BINUNICODE"] + bytes([len(raw)]) + raw
    if form < 0.8:
        return OP["BINUNICODE"] + struct.pack("<I", len(raw)) + raw
    if form < 0.9:
        return OP["BINUNICODE8"] + struct.pack("<Q", len(raw)) + raw
    return OP["UNICODE"] + text.encode("raw-unicode-escape") + b"\n"


def bytes_op(raw, rng):
    form = rng.random()
    if form < 0.5 and len(raw) < 256:
        return OP["SHORT_BINBYTES"] + bytes([len(raw)]) + raw
    if form < 0.8:
        return OP["BINBYTES"] + struct.pack("<I", len(raw)) + raw
    return OP["BINBYTES8"] + struct.pack("<Q", len(raw)) + raw


TEXTS = ["", "v", "a", "Q1", "频率", "𝔮", "\x00", "x" * 40, "numpy", "dtype", "\ud800", "é" * 3]


def atom_op(rng):
    """One opcode that pushes a hashable atom."""
    kind = rng.randrange(16)
    if kind == 0:
        return OP["NONE"]
    if kind == 1:
        return rng.choice([OP["NEWTRUE"], OP["NEWFALSE"]])
    if kind == 2:
        return OP["BININT1"] + bytes([rng.randrange(256)])
    if kind == 3:
        return OP["BININT2"] + struct.pack("<H", rng.randrange(1 << 16))
    if kind == 4:
        return OP["BININT"] + struct.pack("<i", rng.choice([0, -1, 1 << 30, -(1 << 31), rng.randrange(-999, 999)]))
    if kind == 5:
        value = rng.choice([0, 1, -1, 2**63, -(2**64) - 1, 2**200 + 7])
        raw = _long_bytes(value)
        return (OP["LONG1"] + bytes([len(raw)]) + raw if rng.random() < 0.7
                else OP["LONG4"] + struct.pack("<i", len(raw)) + raw)
    if kind == 6:
        return OP["INT"] + rng.choice([b"12", b"-7", b"00", b"01", b"99999999999999999999", b"0x1f"]) + b"\n"
    if kind == 7:
        return OP["LONG"] + rng.choice([b"5L", b"-12", b"1" * 30 + b"L"]) + b"\n"
    if kind == 8:
        return OP["FLOAT"] + rng.choice([b"1.5", b"-2e-300", b"inf", b"nan", b"3"]) + b"\n"
    if kind == 9:
        return OP["BINFLOAT"] + struct.pack(">d", rng.choice([0.5, -1e300, float("inf"), 1e-320]))
    if kind in (10, 11):
        return text_op(rng.choice(TEXTS), rng)
    if kind == 12:
        return rng.choice([OP["STRING"] + b"'a\\x41'\n", OP["SHORT_BINSTRING"] + b"\x02ab",
                           OP["BINSTRING"] + b"\x01\x00\x00\x00c"])
    if kind in (13, 14):
        return bytes_op(rng.choice([b"", b"ab", bytes(range(48)), b"\xff" * 17]), rng)
    return OP["EMPTY_TUPLE"]


def random_arg(op, rng):
    """An argument for op of any shape: true to its form mostly, its lengths sometimes
    lying."""
    arg = op.arg
    if arg is None:
        return b""
    if arg.n > 0:
        if rng.random() < 0.5:
            return bytes(rng.randrange(256) for _ in range(arg.n))
        value = rng.choice([0, 1, 2, 15, 16, 17, 255, 256, 257, 767, 768, 1792, 4096])
        return value.to_bytes(8, "little")[:arg.n]
    if arg.n == pickletools.UP_TO_NEWLINE:
        lines = {"decimalnl_short": [b"0", b"1", b"-1", b"256", b"01", b"x", b"99999999999999999999999"],
                 "decimalnl_long": [b"5L", b"0", b"-3"], "floatnl": [b"1.5", b"nan", b"e"],
                 "stringnl": [b"'a'", b'"b"', b"'", b"x"], "unicodestringnl": [b"a", b"\\u00e9", b"\\U0001f600"],
                 "stringnl_noescape": [b"abc"],
                 "stringnl_noescape_pair": [b"numpy\ndtype", b"builtins\nset", b"datetime\ndate", b"os\nsystem",
                                            b"collections\nOrderedDict", b"numpy._core.multiarray\n_reconstruct",
                                            b"numpy.core.multiarray\nscalar", b"__builtin__\ncomplex",
                                            b"numpy._core.numeric\n_frombuffer", b"_codecs\nencode"]}
        return rng.choice(lines.get(arg.name, [b"x"])) + b"\n"
    width = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
             pickletools.TAKEN_FROM_ARGUMENT4U: 4, pickletools.TAKEN_FROM_ARGUMENT8U: 8}[arg.n]
    payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 8, 16])))
    told = len(payload) + (rng.choice([-1, 1, 1 << 20]) if rng.random() < 0.1 else 0)
    told = max(0, min(told, (1 << (8 * width - 1)) - 1))
    return told.to_bytes(width, "little") + payload


def random_opcode(rng):
    op = rng.choice(pickletools.opcodes)
    return op.code.encode("latin-1") + random_arg(op, rng)


# --- the values numpy, datetime and the builtins rebuild -------------------------------------

def _reductions():
    """The (callable, args[, state]) that pickle's writer and numpy write for the values of
    the corpus: each numpy array, dtype and scalar (arrays also as _frombuffer writes them),
    each datetime value, and calls of the other allowed globals."""
    made, seen = [], set()

    def add(reduction):
        key = repr(reduction)
        if key not in seen:
            seen.add(key)
            made.append(reduction)

    def walk(value, depth=0):
        if depth > 4:
            return
        if isinstance(value, dict):
            for key, item in value.items():
                walk(key, depth + 1)
                walk(item, depth + 1)
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item, depth + 1)
        elif isinstance(value, (set, frozenset)):  # in an order no hash seed changes
            for item in sorted(value, key=repr):
                walk(item, depth + 1)
        elif isinstance(value, Rewritten):
            add(tuple(value.reduction))
            for part in value.reduction[1:]:
                walk(part, depth + 1)
        elif isinstance(value, np.ndarray):
            add(tuple(value.__reduce__()[:3]))
            reduced = value.__reduce_ex__(5)
            if reduced[0] is generator.FROMBUFFER:
                buffer = reduced[1][0].raw().tobytes()
                add((reduced[0], (bytearray(buffer),) + tuple(reduced[1][1:])))
            walk(value.dtype, depth + 1)
        elif isinstance(value, (np.dtype, np.generic, datetime.date, datetime.time, datetime.timedelta,
                                datetime.tzinfo)):
            reduced = value.__reduce__()
            if isinstance(reduced, tuple) and callable(reduced[0]):
                add(tuple(reduced[:3]) if len(reduced) > 2 and reduced[2] is not None else tuple(reduced[:2]))
            if isinstance(value, np.dtype) and value.fields:
                for field in value.fields.values():
                    walk(field[0], depth + 1)
            if isinstance(value, np.dtype) and value.subdtype:
                walk(value.subdtype[0], depth + 1)

    for name, make in generator.KINDS.items():
        walk(make())
    for reduction in [(set, ([1, 2, (3, 4)],)), (frozenset, ([1.5, b"a"],)), (complex, (1.5, -2.0)),
                      (bytes, ([1, 2, 255],)), (bytearray, (b"ab",)), (bytearray, ("ab\xff", "latin-1")),
                      (generator.RECONSTRUCT, (np.ndarray, (0,), b"b")), (collections.OrderedDict, ()),
                      (collections.OrderedDict, ([("a", 1), ("b", 2)],)), (_codecs.encode, ("ab\xff", "latin1")),
                      (datetime.timezone, (datetime.timedelta(hours=3), "UTC+3"))]:
        add(reduction)
    return made


ODD_PARTS = [None, 0, -1, 1, 2, 3, 4, 5, 255, 2**31, 2**63, -(2**63), 1.5, float("nan"), "", "x", "C", "F", "K", "<",
             "|", ">", "f8", "U0", "V0", "O", b"", b"\x00", b"\xff" * 9, (), (0,), (-1,), (2, 3), (0, 0, 1),
             (2**31, 2**31), (1,) * 40, [], [1], {}, {"a": 1}, ("a",), ("a", "a"), np.dtype("f8"), np.dtype("O"),
             np.dtype([("a", "f8")]), np.dtype("U2"), np.dtype(("f8", (2,))), np.ndarray, bytearray(b"ab"),
             datetime.timedelta(1), frozenset({1})]


def _replace_one_part(value, rng, depth=0):
    """value with one part, at any depth of its tuples, lists and dicts, replaced by an odd
    one, dropped or doubled."""
    if isinstance(value, (tuple, list)) and value and (depth == 0 or rng.random() < 0.7):
        items = list(value)
        i = rng.randrange(len(items))
        action = rng.random()
        if action < 0.6:
            items[i] = _replace_one_part(items[i], rng, depth + 1)
        elif action < 0.8:
            del items[i]
        else:
            items.insert(i, items[i])
        return type(value)(items) if isinstance(value, tuple) else items
    if isinstance(value, dict) and value and rng.random() < 0.7:
        items = dict(value)
        key = rng.choice(list(items))
        items[key] = _replace_one_part(items[key], rng, depth + 1)
        return items
    return rng.choice(ODD_PARTS)


SCALAR = np.float64(0).__reduce__()[0]
# The makers whose values are hashable, when they make one.
HASHABLE_MAKERS = (np.dtype, SCALAR, datetime.date, datetime.time, datetime.datetime, datetime.timedelta,
                   datetime.timezone, complex, frozenset, bytes)


# --- the generator ---------------------------------------------------------------------------

@dataclasses.dataclass
class Item:
    kind: str  # atom, list, dict, set, ordered, value, global
    hashable: bool


EXTENSION_CODES = {(module, name): code for code, (module, name) in EXTENSIONS.items()}
ATOM = Item("atom", True)
VALUE = Item("value", False)


class Writer:
    """A program written opcode by opcode, with what the stack, the marks and the memo hold
    after each, as the opcodes' rules have them: each step picks what fits."""

    def __init__(self, rng, library, protocol):
        self.rng, self.library = rng, library
        # Protocols 0 to 2 name the builtins module __builtin__, the others builtins.
        self.protocol = protocol
        self.out = []
        self.stack, self.marks, self.memo = [], [], {}
        self.keys = []  # the memo's indices, in the order they were first set
        self.dense_end = 0  # one past the largest index below FAR_INDICES[0]
        self.largest = 0  # the most items the stack held
        self.broken = False  # an opcode that breaks the rules was written: the model no longer holds

    # The stack.
    def emit(self, data):
        self.out.append(data)

    def push(self, data, item):
        self.emit(data)
        self.stack.append(item)
        self.largest = max(self.largest, len(self.stack))

    def fence(self):
        return self.marks[-1] if self.marks else 0

    def above_mark(self):
        return len(self.stack) - self.fence()

    def room(self):
        """The items the stack holds room for, as the reader's stack grows."""
        room = 0
        while room < self.largest:
            room = max(16, 2 * room)
        return room

    def memo_count(self):
        return len(self.memo)

    def next_index(self):
        return self.dense_end

    def remember(self, index, item):
        if index not in self.memo:
            self.keys.append(index)
            if index < FAR_INDICES[0]:
                self.dense_end = max(self.dense_end, index + 1)
        self.memo[index] = item

    def known_index(self):
        return self.rng.choice(self.keys)

    # Steps, each writing one or a few opcodes that fit the model.
    def atom(self):
        self.push(atom_op(self.rng), ATOM)

    def dup(self):
        if self.above_mark() > 0:
            self.push(OP["DUP"], self.stack[-1])

    def get(self, index=None):
        if index is None:
            if not self.memo:
                return
            index = self.known_index()
        style = "text" if self.rng.random() < 0.1 else "bin"
        self.push(get_op(index, style), self.memo.get(index, VALUE))

    def put(self, index=None, how=None):
        if self.above_mark() == 0:
            return
        how = how or self.rng.choice(["memoize", "memoize", "bin", "text"])
        if how == "memoize" and index in (None, self.memo_count()):
            index = self.memo_count()
            self.emit(OP["MEMOIZE"])
        else:
            if index is None:
                index = self.rng.choice([self.next_index(), self.memo_count(), self.rng.choice(FAR_INDICES)]
                                        + self.keys[:3])
            self.emit(put_op(index, "text" if how == "text" else "bin"))
        self.remember(index, self.stack[-1])

    def container(self):
        kind = self.rng.choice(["list", "dict", "set", "ordered", "list-mark", "dict-mark", "tuple-mark"])
        if kind == "list":
            self.push(OP["EMPTY_LIST"], Item("list", False))
        elif kind == "dict":
            self.push(OP["EMPTY_DICT"], Item("dict", False))
        elif kind == "set":
            self.push(OP["EMPTY_SET"], Item("set", False))
        elif kind == "ordered":
            self.call((collections.OrderedDict, ()), Item("ordered", False))
        else:
            self.mark()
            for _ in range(self.rng.randrange(4)):
                self.item()
            self.close(kind.split("-")[0])

    def mark(self):
        self.emit(OP["MARK"])
        self.marks.append(len(self.stack))

    def close(self, how=None):
        """Ends the innermost mark: its items make a container, go into the one under the
        mark, or are dropped."""
        if not self.marks:
            return
        start = self.marks[-1]
        items = self.stack[start:]
        under = self.stack[start - 1] if start > self.fence_below() else None
        hashable = all(item.hashable for item in items)
        choices = ["list", "tuple", "pop"]
        if hashable:
            choices += ["frozenset"]
        if len(items) % 2 == 0 and all(item.hashable for item in items[::2]):
            choices += ["dict"]
            if under is not None and under.kind in ("dict", "ordered"):
                choices += ["setitems"] * 3
        if under is not None and under.kind == "list":
            choices += ["appends"] * 3
        if under is not None and under.kind == "set" and hashable:
            choices += ["additems"] * 3
        if how not in choices:
            how = self.rng.choice(choices if how is None else ["list", "tuple"])
        self.marks.pop()
        del self.stack[start:]
        if how == "pop":
            self.emit(OP["POP_MARK"])
        elif how in ("appends", "setitems", "additems"):
            self.emit(OP[how.upper()])
        else:
            code = {"list": OP["LIST"], "tuple": OP["TUPLE"], "frozenset": OP["FROZENSET"], "dict": OP["DICT"]}[how]
            self.push(code, Item(how, how in ("tuple", "frozenset") and hashable))

    def fence_below(self):
        return self.marks[-2] if len(self.marks) > 1 else 0

    def fill(self):
        """One item into the container under the top (APPEND, SETITEM), or a tuple of the top."""
        if self.above_mark() >= 2 and self.stack[-2].kind == "list":
            self.stack.pop()
            self.emit(OP["APPEND"])
        elif self.above_mark() >= 3 and self.stack[-3].kind in ("dict", "ordered") and self.stack[-2].hashable:
            del self.stack[-2:]
            self.emit(OP["SETITEM"])
        elif self.above_mark() >= 1:
            n = min(self.above_mark(), self.rng.randint(1, 3))
            items = self.stack[-n:]
            del self.stack[-n:]
            self.push(OP[f"TUPLE{n}"], Item("tuple", all(item.hashable for item in items)))

    def pop(self):
        if self.above_mark() > 0:
            self.stack.pop()
            self.emit(OP["POP"])

    def value(self):
        """A value numpy, datetime or the builtins rebuild, as written, or with one part of its
        arguments or state replaced."""
        reduction = self.rng.choice(self.library)
        if self.rng.random() < 0.12:
            part = self.rng.randrange(1, len(reduction))
            reduction = reduction[:part] + (_replace_one_part(reduction[part], self.rng),) + reduction[part + 1:]
        hashable = reduction[0] in HASHABLE_MAKERS
        kind = {collections.OrderedDict: "ordered", set: "set"}.get(reduction[0], "value")
        self.call(reduction, Item(kind, hashable))

    def call(self, reduction, item):
        """The call of reduction as pickle writes it (REDUCE, then BUILD with its state), or
        now and then with OBJ or INST."""
        protocol = self.rng.randrange(3) if self.protocol < 3 else self.rng.randrange(3, 6)
        try:
            if self.rng.random() < 0.85:
                return self.splice(pickle.dumps(Rewritten(*reduction), protocol=protocol), item)
            maker, args, *state = reduction
            pieces = [pickle.dumps(part, protocol=protocol) for part in (*args, *state)]
            if self.rng.random() < 0.5:
                maker = pickle.dumps(maker, protocol=protocol)
        except Exception:  # a part pickle's writer will not write
            return
        # MARK, the maker (for OBJ), the arguments, OBJ or INST with the maker's names.
        self.mark()
        if isinstance(maker, bytes):
            self.splice(maker, VALUE)
        for piece in pieces[:len(args)]:
            self.splice(piece, VALUE)
        del self.stack[self.marks.pop():]
        if isinstance(maker, bytes):
            self.emit(OP["OBJ"])
        else:
            module = "__builtin__" if maker.__module__ == "builtins" and self.protocol < 3 else maker.__module__
            self.emit(OP["INST"] + f"{module}\n{maker.__qualname__}\n".encode())
        self.stack.append(item)
        if state:
            self.splice(pieces[-1], VALUE)
            self.stack.pop()
            self.emit(OP["BUILD"])

    def splice(self, data, item):
        """The opcodes of a pickle that push one value, its memo moved past the indices in use."""
        base = self.next_index()
        keep_memoize = base == self.memo_count() and self.rng.random() < 0.7
        count = 0
        for op, arg, start in pickletools.genops(data):
            name = op.name
            if name in ("PROTO", "FRAME", "STOP"):
                continue
            if name == "MEMOIZE":
                self.emit(OP["MEMOIZE"] if keep_memoize else put_op(base + count))
                count += 1
            elif name in ("PUT", "BINPUT", "LONG_BINPUT"):
                self.emit(put_op(base + arg, "text" if name == "PUT" else "bin"))
                count = max(count, arg + 1)
            elif name in ("GET", "BINGET", "LONG_BINGET"):
                self.emit(get_op(base + arg, "text" if name == "GET" else "bin"))
            elif name == "GLOBAL" and tuple(arg.split(" ")) in EXTENSION_CODES and self.rng.random() < 0.3:
                # A global named by its code in the registry of extensions.
                code = EXTENSION_CODES[tuple(arg.split(" "))]
                self.emit(OP["EXT1"] + struct.pack("<B", code) if code < 256 else OP["EXT2"] + struct.pack("<H", code)
                          if code < 65536 else OP["EXT4"] + struct.pack("<i", code))
            else:
                end = start + 1 + _arg_length(data, start)
                self.emit(data[start:end])
        for index in range(base, base + count):
            self.remember(index, VALUE)
        self.stack.append(item)
        self.largest = max(self.largest, len(self.stack))

    def item(self):
        """Anything that pushes one item."""
        choice = self.rng.random()
        if choice < 0.35:
            self.atom()
        elif choice < 0.55:
            self.container()
        elif choice < 0.75:
            self.value()
        elif choice < 0.9 and self.memo:
            self.get()
        else:
            self.dup() if self.above_mark() else self.atom()

    # Episodes at the edges.
    def grow(self):
        """The stack grown across an edge of its room, one push at a time, with an opcode at
        the edge; the grown items then go into a container or off the stack."""
        rng = self.rng
        marked = rng.random() < 0.8
        if marked:
            self.mark()
        edge = rng.choice(STACK_EDGES[:7] if rng.random() < 0.9 else STACK_EDGES)
        target = rng.choice([edge - 1, edge, edge, edge + 1, self.room()])
        how = rng.choice(["dup", "dup", "atoms", "get", "mixed"])
        if self.above_mark() == 0:
            self.atom()
        if how == "get" and not self.memo:
            self.put(how="memoize")
        while len(self.stack) < target:
            if how == "dup" or (how == "mixed" and rng.random() < 0.5):
                self.dup()
            elif how == "get":
                self.get(self.known_index())
            else:
                self.atom()
        # At the edge.
        at_edge = rng.choice(["dup", "dup", "get", "put", "mark", "atom", "value", "tuple", "memoize", "global",
                              "pop"])
        if at_edge == "dup":
            self.dup()
        elif at_edge == "get" and self.memo:
            self.get()
        elif at_edge in ("put", "memoize"):
            self.put(how="memoize" if at_edge == "memoize" else None)
        elif at_edge == "mark":
            self.mark()
            for _ in range(rng.randrange(3)):
                self.item()
            self.close()
        elif at_edge == "value":
            self.value()
        elif at_edge == "tuple":
            self.fill()
        elif at_edge == "global":
            self.call((set, ([1, 2],)), Item("set", False))
        elif at_edge == "pop":
            self.pop()
        else:
            self.atom()
        if marked and self.marks:
            self.close()

    def nest(self):
        """Marks nested across an edge of the marks' room, each closed after."""
        depth = self.rng.choice([15, 16, 17, 31, 32, 33, 64, 65, 129])
        for _ in range(depth):
            self.mark()
            if self.rng.random() < 0.1:
                # POP takes a mark at the top of the stack off.
                self.marks.pop()
                self.emit(OP["POP"])
                self.mark()
            if self.rng.random() < 0.5:
                self.item()
        while depth and self.marks:
            self.close()
            depth -= 1

    def memo_edges(self):
        """The memo filled across a boundary of its blocks, its entries fetched back at and
        around it, and indices far beyond, valid and not."""
        rng = self.rng
        if self.above_mark() == 0:
            self.atom()
        edge = rng.choice(MEMO_EDGES[:3] if rng.random() < 0.85 else MEMO_EDGES)
        target = edge + rng.choice([-1, 0, 1, 2])
        how = rng.choice(["memoize", "memoize", "bin", "text", "mixed"])
        # An index ahead of the others, which the reader keeps apart until the entries
        # before it come near.
        ahead = target - rng.randrange(3) + (1024 if rng.random() < 0.5 else 0)
        if rng.random() < 0.3 and ahead >= max(self.memo_count() + 1024, 2 * self.memo_count()):
            self.put(ahead, how=rng.choice(["bin", "text"]))
        else:
            ahead = None
        while self.memo_count() < target:
            mode = rng.choice(["memoize", "bin", "text"]) if how == "mixed" else how
            # MEMOIZE onto an index in use replaces that entry, and the memo grows no more.
            if mode == "memoize" and self.memo_count() not in self.memo:
                self.put(how="memoize")
            else:
                index = self.memo_count()
                self.put(index if index not in self.memo else self.next_index(), how=mode)
        if ahead is not None:
            self.get(ahead)
            self.put(ahead, how=rng.choice(["bin", "text", "memoize"]))
            self.pop()
        for _ in range(rng.randint(1, 6)):
            choice = rng.random()
            if choice < 0.5:
                near = [index for index in (edge - 1, edge, edge + 1, target - 1) if index in self.memo]
                if near and rng.random() < 0.9:
                    self.get(rng.choice(near))
                else:
                    self.get(rng.choice([edge - 1, edge, edge + 1, target - 1, target, self.known_index()]))
            elif choice < 0.7:
                far = rng.choice(FAR_INDICES + [self.memo_count() + 1024, 2 * self.memo_count() + 1])
                self.put(far, how=rng.choice(["bin", "text"]))
                self.get(far)
            elif choice < 0.85:
                self.put(how="memoize")
                self.get()
            else:
                self.get()
            self.pop()

    def shared(self):
        """A container memoized, fetched back through the memo or DUP and filled there, the
        container itself among its items now and then."""
        rng = self.rng
        kind = rng.choice(["list", "dict", "set", "ordered"])
        if kind == "ordered":
            self.call((collections.OrderedDict, ()), Item("ordered", False))
        else:
            self.push({"list": OP["EMPTY_LIST"], "dict": OP["EMPTY_DICT"], "set": OP["EMPTY_SET"]}[kind],
                      Item(kind, False))
        index = self.memo_count()
        self.put(index, how=rng.choice(["memoize", "bin", "text"])) if rng.random() < 0.8 else None
        for _ in range(rng.randint(1, 4)):
            if rng.random() < 0.5 and index in self.memo:
                self.get(index)
            else:
                self.dup()
            self.mark()
            for _ in range(rng.randrange(4) * (1 if kind in ("list", "set") else 2)):
                if kind in ("list",) and rng.random() < 0.3 and index in self.memo:
                    self.get(index)  # the list holds itself
                elif kind in ("dict", "ordered", "set"):
                    self.atom()
                else:
                    self.item()
            self.close({"list": "appends", "set": "additems"}.get(kind, "setitems"))
            if rng.random() < 0.5:
                self.pop()

    def rebuilt(self):
        """A fresh dtype or array shell reached again (DUP, GET, held in a tuple) before and
        after its state, and given its state more than once."""
        rng = self.rng
        maker, args, state = rng.choice([reduction for reduction in self.library if len(reduction) == 3])
        protocol = rng.randrange(3) if self.protocol < 3 else rng.randrange(3, 6)
        try:
            fresh = pickle.dumps(Rewritten(maker, args), protocol=protocol)
            states = [pickle.dumps(state, protocol=protocol),
                      pickle.dumps(_replace_one_part(state, rng) if rng.random() < 0.3 else state, protocol=protocol)]
        except Exception:  # a part pickle's writer will not write
            return
        self.splice(fresh, VALUE)
        index = self.memo_count()
        self.put(how="memoize")
        for step in rng.sample(["dup", "get", "held", "build", "build", "pop"], rng.randint(2, 5)):
            if step == "dup":
                self.dup()
            elif step == "get":
                self.get(index)
            elif step == "held":
                self.get(index)
                self.fill()
            elif step == "build" and self.above_mark() >= 1:
                self.splice(rng.choice(states), VALUE)
                self.stack.pop()
                self.emit(OP["BUILD"])
            elif step == "pop" and self.above_mark() > 1:
                self.pop()

    def wild(self):
        """An opcode that need not fit: random, or one of the rules' edges."""
        rng = self.rng
        choice = rng.random()
        if choice < 0.4:
            self.emit(random_opcode(rng))
        else:
            self.emit(rng.choice([
                OP["STOP"], OP["PROTO"] + bytes([rng.choice([0, 2, 4, 5, 6, 255])]),
                OP["FRAME"] + struct.pack("<Q", rng.choice([0, 1, 9, 1 << 40])), OP["POP_MARK"], OP["POP"], OP["DUP"],
                OP["APPEND"], OP["SETITEM"], OP["BUILD"], OP["REDUCE"], OP["TUPLE3"], OP["ADDITEMS"],
                OP["READONLY_BUFFER"], OP["NEXT_BUFFER"], OP["NEWOBJ"], OP["OBJ"], OP["BINPERSID"],
                OP["STACK_GLOBAL"], OP["EXT1"] + bytes([rng.choice(list(EXTENSIONS)[:1] + [1])]),
                OP["EXT2"] + struct.pack("<H", 0x4242), OP["EXT4"] + struct.pack("<i", 0x1F2E3D4C),
                OP["INST"] + b"builtins\ncomplex\n", OP["GLOBAL"] + b"builtins\neval\n",
                get_op(rng.choice([0, 255, 256, (1 << 32) - 1])), get_op(-1, "text"),
                OP["PUT"] + b"-1\n", OP["LONG1"] + b"\xff", OP["LONG4"] + struct.pack("<i", -1)]))
        self.broken = True

    def episode(self):
        choice = self.rng.random()
        if choice < 0.25:
            self.grow()
        elif choice < 0.37:
            self.memo_edges()
        elif choice < 0.5:
            self.shared()
        elif choice < 0.55:
            self.nest()
        elif choice < 0.7:
            self.value()
        elif choice < 0.77:
            self.rebuilt()
        elif choice < 0.85:
            self.item()
        elif choice < 0.9:
            self.fill()
        elif choice < 0.93:
            self.emit(OP["FRAME"] + struct.pack("<Q", self.rng.randrange(9)))
        elif choice < 0.95:
            self.protocol = self.rng.randrange(3) if self.protocol < 3 else self.rng.randrange(3, 6)
            self.emit(OP["PROTO"] + bytes([self.protocol]))
        else:
            self.pop()


def write_program(rng, library):
    """A program of random episodes: PROTO, a dict, its key, then under a mark the items the
    episodes leave; at the end those become the dict's value, and STOP. Some programs break
    a rule on the way, stop early or are cut short."""
    protocol = rng.randrange(6)
    writer = Writer(rng, library, protocol)
    if protocol >= 2 or rng.random() < 0.2:
        writer.emit(OP["PROTO"] + bytes([protocol]))
    if rng.random() < 0.2:
        writer.emit(OP["FRAME"] + struct.pack("<Q", rng.randrange(9)))
    writer.push(OP["EMPTY_DICT"], Item("dict", False))
    if rng.random() < 0.5:
        writer.put(how="memoize")
    writer.push(text_op("v", rng), ATOM)
    writer.mark()
    for _ in range(rng.randint(1, 10)):
        writer.episode()
        if rng.random() < 0.04:
            writer.wild()
        if rng.random() < 0.01:
            writer.emit(OP["STOP"])
    while len(writer.marks) > 1:
        writer.close()
    if writer.marks:
        writer.close(rng.choice(["list", "list", "tuple", "dict", "frozenset"]))
    if writer.above_mark() >= 3 or writer.broken or rng.random() < 0.1:
        writer.emit(OP["SETITEM"])
    writer.emit(OP["STOP"])
    data = b"".join(writer.out)
    if rng.random() < 0.05:
        data = data[:rng.randrange(len(data))]
    return data


def _arg_length(data, start):
    """The length of the argument of the opcode at start, or of the rest of data where it
    is no opcode or its argument runs past the end."""
    op = CODE_TO_OP.get(data[start])
    rest = len(data) - start - 1
    if op is None:
        return rest
    arg = op.arg
    if arg is None:
        return 0
    if arg.n >= 0:
        return min(arg.n, rest)
    if arg.n == pickletools.UP_TO_NEWLINE:
        lines = 2 if arg.name == "stringnl_noescape_pair" else 1
        at = start + 1
        for _ in range(lines):
            end = data.find(b"\n", at)
            if end < 0:
                return rest
            at = end + 1
        return at - start - 1
    width = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
             pickletools.TAKEN_FROM_ARGUMENT4U: 4, pickletools.TAKEN_FROM_ARGUMENT8U: 8}[arg.n]
    if rest < width:
        return rest
    told = int.from_bytes(data[start + 1:start + 1 + width], "little", signed=arg.n == pickletools.TAKEN_FROM_ARGUMENT4)
    return min(width + max(told, 0), rest)


def spans(data):
    """data as the spans of its opcodes, each with its argument; bytes that are no opcode,
    or whose argument runs past the end, are one span to the end."""
    made, at = [], 0
    while at < len(data):
        end = at + 1 + _arg_length(data, at)
        made.append(data[at:end])
        at = end
    return made


# --- mutation ----------------------------------------------------------------------------------

SNIPPETS = [OP[name] for name in ("DUP", "POP", "MARK", "POP_MARK", "APPEND", "APPENDS", "SETITEM", "SETITEMS",
                                  "ADDITEMS", "MEMOIZE", "BUILD", "REDUCE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3",
                                  "LIST", "DICT", "FROZENSET", "EMPTY_LIST", "EMPTY_DICT", "EMPTY_SET", "NONE",
                                  "STOP", "STACK_GLOBAL", "READONLY_BUFFER", "EMPTY_TUPLE")]
SNIPPETS += [get_op(i) for i in (0, 1, 2, 255, 256, 767, 768)] + [put_op(i) for i in (0, 1, 255, 256, 768, 1 << 31)]
SNIPPETS += [OP["DUP"] * n for n in (15, 16, 31, 32, 63, 64)] + [OP["NONE"] * 15, OP["MARK"] * 16]


def _renumbered(span, rng):
    """span with its number (a memo index, a length, an int) moved to a neighbour or an edge."""
    op = CODE_TO_OP.get(span[0])
    if op is None or op.arg is None or op.arg.n <= 0 or len(span) != 1 + op.arg.n:
        return span
    value = int.from_bytes(span[1:], "little")
    value = rng.choice([value - 1, value + 1, 0, 255, 256, 767, 768, 1791, 1792, (1 << (8 * op.arg.n)) - 1])
    return span[:1] + (value % (1 << (8 * op.arg.n))).to_bytes(op.arg.n, "little")


def mutate(data, rng, pool):
    """data changed one to four times: opcodes inserted, deleted, replaced, renumbered or
    repeated, a span of them repeated, the program spliced with another of pool, bytes
    flipped or the end cut off."""
    pieces = spans(data)
    for _ in range(rng.randint(1, 4)):
        if not pieces:
            pieces = [OP["NONE"]]
        i = rng.randrange(len(pieces))
        choice = rng.random()
        if choice < 0.15:
            pieces.insert(i, rng.choice(SNIPPETS) if rng.random() < 0.7 else random_opcode(rng))
        elif choice < 0.3:
            del pieces[i]
        elif choice < 0.4:
            pieces[i] = rng.choice(SNIPPETS)
        elif choice < 0.5:
            pieces[i] = _renumbered(pieces[i], rng)
        elif choice < 0.62:
            j = min(len(pieces), i + rng.randint(1, 8))
            pieces[i:i] = pieces[i:j] * rng.choice([1, 2, 15, 16, 17, 31, 32, 33])
        elif choice < 0.75:
            other = spans(rng.choice(pool))
            k = rng.randrange(len(other) + 1)
            pieces = pieces[:i] + other[k:] if rng.random() < 0.5 else pieces[:i] + other[k:k + 8] + pieces[i:]
        elif choice < 0.9:
            raw = bytearray(b"".join(pieces))
            for _ in range(rng.randint(1, 4)):
                if raw:
                    raw[rng.randrange(len(raw))] ^= 1 << rng.randrange(8)
            pieces = spans(bytes(raw))
        else:
            pieces = pieces[:i]
    return b"".join(pieces)


def random_program(rng):
    """Random opcodes with random arguments after PROTO, ending in STOP most of the time."""
    ops = [OP["PROTO"] + bytes([rng.randrange(6)])] if rng.random() < 0.7 else []
    ops += [random_opcode(rng) if rng.random() < 0.6 else atom_op(rng) for _ in range(rng.randint(1, 60))]
    return b"".join(ops) + (OP["STOP"] if rng.random() < 0.8 else b"")


# --- the programs of a seed --------------------------------------------------------------------

_LIBRARY = None
_POOL = None


def library():
    global _LIBRARY
    if _LIBRARY is None:
        _LIBRARY = _reductions()
    return _LIBRARY


CORPUS_CODE = (
    "import pickle, sys\n"
    "import result_file_programs as g\n"
    "sys.stdout.buffer.write(pickle.dumps([p.data for p in g.corpus()]))\n")


def corpus_pool():
    """The generator's corpus, written with one hash seed (sets and frozensets of texts are
    written in the order of their hashes), so that the programs made from it are the same in
    every run."""
    global _POOL
    if _POOL is None:
        done = subprocess.run([sys.executable, "-c", CORPUS_CODE], capture_output=True, check=True,
                              env=child_environment(PYTHONHASHSEED="0"))
        _POOL = pickle.loads(done.stdout)
    return _POOL


def program(seed, index):
    """Program index of seed: a generated one (half of them), a mutation of a generated one
    or of one of the corpus (two fifths), or random opcodes."""
    rng = random.Random(f"result-file-opcodes/{seed}/{index}")
    choice = rng.random()
    if choice < 0.5:
        return write_program(rng, library())
    if choice < 0.7:
        return mutate(write_program(rng, library()), rng, corpus_pool())
    if choice < 0.9:
        return mutate(rng.choice(corpus_pool()), rng, corpus_pool())
    return random_program(rng)


def _some_programs(seed_and_range):
    seed, first, end = seed_and_range
    return [program(seed, index) for index in range(first, end)]


def writers(processes):
    """A pool of processes processes that write programs, forked after the library and the
    corpus are made, which they share; or None where one process writes them. Fork it
    before any thread starts: a child forked while another thread holds a lock (the
    allocator's, under the sanitizers) waits for it forever."""
    if processes <= 1 or "fork" not in multiprocessing.get_all_start_methods():
        return None
    library(), corpus_pool()
    return multiprocessing.get_context("fork").Pool(processes)


def programs(count, seed, start=0, pool=None):
    """Programs start to start + count of seed, written by the pool of writers() if given."""
    if pool is None or count < 1000:
        return _some_programs((seed, start, start + count))
    step = 250
    ranges = [(seed, first, min(first + step, start + count)) for first in range(start, start + count, step)]
    return [data for part in pool.map(_some_programs, ranges) for data in part]


# --- the runner --------------------------------------------------------------------------------

LIMIT = 3 << 30  # bytes of address space for a child
CASE_TIMEOUT = 60.0  # seconds for one program (under the sanitizers the reader is slower)
STARTUP = 60.0  # seconds more for a child's first program
TAG = "opcode-fuzz "

# The child: for each program (length-prefixed in the file it is given), writes it to a
# file of its own and loads it with get_pkl_content; then uses what it loaded as a caller
# would, and holds every use the oracle makes of it to what the reader counted of the file
# (result_uses.report, which reads the file again with the runtime test module). A line
# before and after each: what get_pkl_content printed last, what it answered, what the use
# raised, the oracle's faults. The setup given runs first (the generator's extension codes
# are registered before it).
CHILD = (
    USE + EXTENSION_SETUP
    + "import contextlib, gc, io, json, os, struct\n"
    "import result_uses\n"
    "setup = sys.argv[3]\n"
    "exec(setup)\n"
    "gc.collect()\n"
    "gc.freeze()\n"
    "def say(message):\n"
    f"    sys.__stdout__.write({TAG!r} + json.dumps(message) + '\\n')\n"
    "    sys.__stdout__.flush()\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "path = sys.argv[2]\n"
    "at = 0\n"
    "while at < len(data):\n"
    "    index, size = struct.unpack_from('<QI', data, at)\n"
    "    at += 12\n"
    "    with open(path, 'wb') as file:\n"
    "        file.write(data[at:at + size])\n"
    "    at += size\n"
    "    say({'start': index})\n"
    "    printed = io.StringIO()\n"
    "    raised = None\n"
    "    try:\n"
    "        with contextlib.redirect_stdout(printed):\n"
    "            answer = utils.get_pkl_content(path)\n"
    "    except BaseException as error:\n"
    "        answer, raised = None, f'{type(error).__name__}: {error}'[:300]\n"
    "    used, oracle = None, []\n"
    "    if answer is not None:\n"
    "        try:\n"
    "            use(answer)\n"
    "        except RecursionError:\n"
    "            pass\n"
    "        except Exception as error:\n"
    "            used = f'{type(error).__name__}: {error}'[:300]\n"
    "        oracle = [fault[:500] for fault in result_uses.report(answer, path)['faults'][:5]]\n"
    "    del answer\n"
    "    gc.collect()\n"
    "    say({'index': index, 'lines': printed.getvalue().splitlines()[:8], 'raised': raised, 'used': used,\n"
    "         'oracle': oracle})\n"
    "say({'end': True})\n")


@dataclasses.dataclass
class Fault:
    index: int
    kind: str  # crash, hang, system-error, no-reason, raised, not-an-answer, use-raised
    detail: str
    data: bytes


@dataclasses.dataclass
class Report:
    """The programs run, those accepted and those refused (with how often each reason was
    given), and the faults; a program with a fault counts as neither accepted nor refused."""
    programs: int = 0
    accepted: int = 0
    refused: int = 0
    reasons: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    faults: list = dataclasses.field(default_factory=list)


FAILURE = "❌ 读取失败："
SUCCESS = "✅ PKL文件读取成功，数据结构包含： "


def judged(message, data):
    """The faults of one program's answer, and the reason it was refused (None when it was
    accepted)."""
    lines, index = message["lines"], message["index"]
    faults = []
    if message["raised"]:
        faults.append(Fault(index, "raised", message["raised"], data))
    # The reading line, then the answer (a failure's reason may run over several lines).
    answer = "\n".join(lines[1:])
    reason = None
    if answer.startswith(FAILURE):
        reason = answer[len(FAILURE):]
        if not reason.strip():
            faults.append(Fault(index, "no-reason", answer, data))
    elif not (answer.startswith(SUCCESS) and len(lines) == 2) and not message["raised"]:
        faults.append(Fault(index, "not-an-answer", repr(lines), data))
    if shows_a_system_error(answer):
        faults.append(Fault(index, "system-error", answer, data))
    if message["used"]:
        kind = "system-error" if shows_a_system_error(message["used"]) else "use-raised"
        faults.append(Fault(index, kind, message["used"], data))
    faults += [Fault(index, "beyond-the-count", fault, data) for fault in message["oracle"]]
    return faults, reason


def _run_child(cases, setup, limit, timeout, folder):
    """One child on cases [(index, data)]: the answers it gave, and the fault of the case it
    did not finish (None when it finished them all)."""
    batch = folder / f"batch-{cases[0][0]}.bin"
    batch.write_bytes(b"".join(struct.pack("<QI", index, len(data)) + data for index, data in cases))
    path = folder / f"case-{cases[0][0]}.pkl"
    environment = judge_environment(OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore", PYTHONUNBUFFERED="1")
    messages, current, fault = [], None, None
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", with_memory_cap(limit, CHILD), str(batch), str(path), setup],
                                 stdout=subprocess.PIPE, stderr=errors, text=True, env=environment)
        lines, reader = lines_of(child.stdout)
        ended = False
        try:
            for message in tagged_messages(lines, TAG, STARTUP + timeout, timeout):
                if "start" in message:
                    current = message["start"]
                elif "index" in message:
                    messages.append(message)
                    current = None
                elif "end" in message:
                    ended = True
        except TimeoutError:
            fault = f"hang: no answer in {timeout:g} s"
            child.kill()
        child.wait()
        reader.join()
        errors.seek(0)
        said = errors.read()[-3000:]
    if fault is None and (child.returncode != 0 or not ended):
        fault = f"crash: exit {child.returncode}: {said}{sanitizer_reports(child.pid)}"
    if fault is not None and current is None:
        # The child ended badly between programs, or before its first: the program before
        # takes the fault.
        current = messages[-1]["index"] if messages else cases[0][0]
        fault = f"{fault} (after this program's answer)" if messages else f"{fault} (before the first program)"
        if messages:
            messages.pop()
    batch.unlink()
    path.unlink(missing_ok=True)
    return messages, current, fault


def sanitizer_reports(pid):
    """What AddressSanitizer and UndefinedBehaviorSanitizer wrote of the process pid, where
    their options send reports to files (log_path), as scripts/sanitize has them."""
    found = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("log_path="):
                report = Path(f"{option[len('log_path='):].strip(chr(39) + chr(34))}.{pid}")
                if report.is_file():
                    found.append(f"\n--- {report}\n{report.read_text(errors='replace')[:20000]}")
    return "".join(found)


def run(datas, *, start=0, workers=4, batch=250, setup="", limit=LIMIT, timeout=CASE_TIMEOUT, progress=None):
    """get_pkl_content on each program of datas (program i numbered start + i), in children of
    batch programs each, workers at a time, each capped at limit bytes of address space: a
    Report of the answers and the faults. After a crash or a hang the batch goes on in a fresh
    child."""
    report = Report(programs=len(datas))
    cases = list(enumerate(datas, start))
    by_index = dict(cases)
    batches = [cases[i:i + batch] for i in range(0, len(cases), batch)]
    lock = threading.Lock()
    folder = Path(tempfile.mkdtemp(prefix="opcode-fuzz-"))

    def run_batch(pending):
        while pending:
            messages, stopped, fault = _run_child(pending, setup, limit, timeout, folder)
            with lock:
                for message in messages:
                    faults, reason = judged(message, by_index[message["index"]])
                    report.faults += faults
                    if faults:
                        continue
                    if reason is None:
                        report.accepted += 1
                    else:
                        report.refused += 1
                        report.reasons[reason[:80]] += 1
                if fault is not None:
                    kind, _, detail = fault.partition(": ")
                    report.faults.append(Fault(stopped, kind, detail, by_index[stopped]))
                if progress is not None:
                    progress(len(messages) + (fault is not None))
            if fault is None:
                return
            done = {message["index"] for message in messages} | {stopped}
            pending = [case for case in pending if case[0] not in done]

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(run_batch, batches))
    for leftover in folder.iterdir():
        leftover.unlink()
    folder.rmdir()
    report.faults.sort(key=lambda fault: fault.index)
    return report


def crashes(data, setup="", limit=LIMIT, timeout=CASE_TIMEOUT):
    """Whether data alone crashes or hangs a child."""
    report = run([data], workers=1, setup=setup, limit=limit, timeout=timeout)
    return any(fault.kind in ("crash", "hang") for fault in report.faults)


def minimized(data, fails, tries=150):
    """A smaller program that still fails: spans of opcodes removed while fails(program)
    holds, halving the spans' length each round, then single bytes."""
    pieces = spans(data)
    size = max(1, len(pieces) // 2)
    while size >= 1 and tries > 0:
        i, removed = 0, False
        while i < len(pieces) and tries > 0:
            candidate = pieces[:i] + pieces[i + size:]
            tries -= 1
            if candidate and fails(b"".join(candidate)):
                pieces, removed = candidate, True
            else:
                i += size
        if not removed:
            size //= 2
    return b"".join(pieces)


def save(faults, folder, seed):
    """Each faulting program and what was seen of it, in folder."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for fault in faults:
        stem = folder / f"seed-{seed}-program-{fault.index}-{fault.kind}"
        stem.with_suffix(".pkl").write_bytes(fault.data)
        stem.with_suffix(".txt").write_text(f"program {fault.index} of seed {seed}: {fault.kind}\n{fault.detail}\n")


def summary(report, seed, seconds):
    out = [f"{report.programs} programs, seed {seed}, {seconds:.0f} s: {report.accepted} accepted, "
           f"{report.refused} refused, {len(report.faults)} faults"]
    out += [f"{times:7d}  {reason}" for reason, times in report.reasons.most_common(25)]
    out += [f"FAULT program {fault.index}: {fault.kind}: {fault.detail[:1500]}" for fault in report.faults]
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--programs", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0, help="the number of the first program")
    parser.add_argument("--workers", type=int, default=max(1, (os.cpu_count() or 2)))
    parser.add_argument("--batch", type=int, default=250, help="programs to a child")
    parser.add_argument("--timeout", type=float, default=CASE_TIMEOUT, help="seconds for one program")
    parser.add_argument("--finds", help="a folder for the faulting programs (and their minimized forms)")
    parser.add_argument("--minimize", action="store_true", help="minimize each program that crashes or hangs")
    parser.add_argument("--write", type=int, metavar="INDEX", help="write program INDEX of the seed and stop")
    parser.add_argument("--to", help="the file --write writes")
    arguments = parser.parse_args(argv)
    if arguments.write is not None:
        Path(arguments.to).write_bytes(program(arguments.seed, arguments.write))
        return 0
    started = time.monotonic()
    made = 0
    report = Report()
    chunk = 10_000
    pool = writers(arguments.workers)
    for first in range(arguments.start, arguments.start + arguments.programs, chunk):
        count = min(chunk, arguments.start + arguments.programs - first)
        made_now = programs(count, arguments.seed, first, pool)
        part = run(made_now, start=first, workers=arguments.workers, batch=arguments.batch, timeout=arguments.timeout)
        made += count
        report.programs += part.programs
        report.accepted += part.accepted
        report.refused += part.refused
        report.reasons.update(part.reasons)
        report.faults += part.faults
        print(f"... {made} programs, {len(report.faults)} faults, {time.monotonic() - started:.0f} s", flush=True)
    if pool is not None:
        pool.close()
        pool.join()
    if arguments.finds and report.faults:
        save(report.faults, arguments.finds, arguments.seed)
        print(f"the faulting programs are in {arguments.finds}", flush=True)
        if arguments.minimize:
            # The smallest that crashes or hangs: a minimization runs a child for each try.
            stopped = sorted((fault for fault in report.faults if fault.kind in ("crash", "hang")),
                             key=lambda fault: len(fault.data))[:1]
            for fault in stopped:
                small = minimized(fault.data, crashes)
                target = Path(arguments.finds) / f"seed-{arguments.seed}-program-{fault.index}-minimized.pkl"
                target.write_bytes(small)
                again = run([small], workers=1)
                target.with_suffix(".txt").write_text("\n".join(f"{found.kind}: {found.detail}"
                                                               for found in again.faults) or "no fault now\n")
                print(f"program {fault.index} minimized to {len(small)} bytes: {target}", flush=True)
    print(summary(report, arguments.seed, time.monotonic() - started))
    return 1 if report.faults else 0


if __name__ == "__main__":
    sys.exit(main())
