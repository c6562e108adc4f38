"""The opcode fuzz of the result reader (tests/result_file_opcode_fuzz.py) in CI: a few
thousand of its programs answered with no crash, hang, SystemError or failure without a
reason; the programs reach the edges of the reader's stack, marks and memo, as their
bytes show; and the runner reports each kind of fault and goes on after it.

scripts/sanitize runs a hundred thousand of them under the sanitizers, where a read out of
bounds or a use after free shows even when the process goes on.
"""

import pickletools
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TESTS))  # also when run on its own
import result_file_opcode_fuzz as fuzz  # noqa: E402
from support import child_environment  # noqa: E402

SEED = 20261215
COUNT = 2000


@pytest.fixture(scope="module")
def made():
    return fuzz.programs(COUNT, SEED)


def test_random_and_mutated_programs_are_answered(made):
    report = fuzz.run(made, workers=4)
    assert [(fault.index, fault.kind, fault.detail[:500]) for fault in report.faults] == []
    assert report.accepted + report.refused == COUNT
    # Most programs keep to the opcodes' rules long enough that a good share is accepted.
    assert report.accepted >= COUNT // 5, report.reasons.most_common(10)


def edges_reached(data):
    """What the opcodes of data do at the edges, read from its bytes as pickle's rules have
    it (up to the first opcode that breaks them): DUP, GET and MARK where the stack, or the
    marks, are full (as many as they ever held, 16, 32, 64 ... of them), and the memo
    indices put and got (with whether the index was set)."""
    size, largest, marks, most_marks, memo, seen = 0, 0, [], 0, set(), set()

    def full(n, most):
        return n >= 16 and n & (n - 1) == 0 and n == most

    try:
        for op, arg, _ in pickletools.genops(data):
            name = op.name
            if name in ("DUP", "GET", "BINGET", "LONG_BINGET") and full(size, largest):
                seen.add(("full", "GET" if "GET" in name else name, size))
            if name == "MARK" and full(len(marks), most_marks):
                seen.add(("full", name, len(marks)))
            if name in ("GET", "BINGET", "LONG_BINGET"):
                seen.add(("get", arg, arg in memo))
            if name in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"):
                index = len(memo) if name == "MEMOIZE" else arg
                seen.add(("put", "MEMOIZE" if name == "MEMOIZE" else "PUT", index))
                memo.add(index)
            before = op.stack_before
            if pickletools.markobject in before:
                if not marks:
                    break
                size = marks.pop() - before.index(pickletools.markobject)
            elif name == "POP" and marks and marks[-1] == size:
                marks.pop()
                continue
            else:
                size -= len(before)
            if size < (marks[-1] if marks else 0):
                break
            if name == "MARK":
                marks.append(size)
                most_marks = max(most_marks, len(marks))
                continue
            size += len(op.stack_after)
            largest = max(largest, size)
    except ValueError:  # no opcode, or an argument cut short
        pass
    return seen


def test_the_programs_reach_the_edges_of_the_stack_the_marks_and_the_memo(made):
    seen = set().union(*map(edges_reached, made))
    wanted = {("full", op, size) for op in ("DUP", "GET") for size in (16, 32, 64, 128, 256, 512, 1024)}
    wanted |= {("full", "MARK", size) for size in (16, 32, 64)}
    # Each block boundary of the memo, by MEMOIZE and by PUT, fetched back; and far indices.
    boundaries = [edge + step for edge in (256, 768, 1792) for step in (-1, 0, 1)]
    wanted |= {("put", how, index) for how in ("MEMOIZE", "PUT") for index in boundaries}
    wanted |= {("get", index, True) for index in boundaries}
    wanted |= {("put", "PUT", index) for index in ((1 << 31) - 1, (1 << 32) - 1)}
    wanted |= {("get", index, True) for index in (100_000, (1 << 32) - 1)}
    # Indices that hold nothing.
    wanted |= {("get", index, False) for index in (256, 768)}
    assert wanted - seen == set()


def test_the_dup_on_a_full_stack_that_freed_its_own_slot_is_among_the_programs(made):
    """PROTO, a dict, 15 NONE, DUP: the file that showed DUP copying from a slot its own
    growth of the stack had freed. Programs that DUP at the same edge from a container and
    from an atom are in every run."""
    assert ("full", "DUP", 16) in edges_reached(b"\x80\x02}" + b"N" * 15 + b"2" + b"0" * 16 + b".")
    dups_at_16 = [data for data in made if ("full", "DUP", 16) in edges_reached(data)]
    assert len(dups_at_16) >= COUNT // 20


# A reader standing in for the real one in the child, for some programs: one that crashes
# the interpreter, one that hangs, one that fails without a reason, one that fails with a
# SystemError, one that raises.
STAND_IN = """
import os, time
real = utils.get_pkl_content
def get_pkl_content(path):
    data = open(path, 'rb').read()
    if data == b'crash':
        os.abort()
    if data == b'hang':
        time.sleep(600)
    if data == b'silent':
        print('header')
        print('\\u274c \\u8bfb\\u53d6\\u5931\\u8d25\\uff1a')
        return None
    if data == b'system':
        print('header')
        print('\\u274c \\u8bfb\\u53d6\\u5931\\u8d25\\uff1aerror return without exception set')
        return None
    if data == b'raise':
        raise ValueError('escaped')
    return real(path)
utils.get_pkl_content = get_pkl_content
"""


def test_the_runner_reports_each_fault_and_goes_on_in_a_fresh_child():
    good = b"\x80\x02}X\x01\x00\x00\x00vK\x01s."
    datas = [good, b"crash", good, b"hang", good, b"silent", b"system", b"raise", good, b"\x80\x02N."]
    report = fuzz.run(datas, workers=1, batch=len(datas), setup=STAND_IN, timeout=5)
    assert [(fault.index, fault.kind) for fault in report.faults] == [
        (1, "crash"), (3, "hang"), (5, "no-reason"), (6, "system-error"), (7, "raised")]
    assert report.faults[0].data == b"crash" and report.faults[0].detail.startswith("exit -6")
    # The good files were answered; the last, whose value is no dict, was refused with its reason.
    assert (report.accepted, report.refused) == (4, 1)
    assert report.reasons == {"'NoneType' object has no attribute 'keys'": 1}


def test_a_program_is_the_same_in_another_process_with_another_hash_seed(made):
    indices = [0, 1, 7, 123, 1999]
    code = ("import sys, result_file_opcode_fuzz as fuzz\n"
            f"sys.stdout.buffer.write(b''.join(fuzz.program({SEED}, i).hex().encode() + b'\\n' for i in {indices}))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True,
                          env=child_environment(PYTHONHASHSEED="4321"))
    assert done.stdout.decode().split() == [made[i].hex() for i in indices]
