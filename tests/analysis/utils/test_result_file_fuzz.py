"""Random bit flips of small valid result files (the seeds here, and a program of the
generator's for each kind of value and the hand-built files of its opcodes):
get_pkl_content must answer each one with its success line or a failure line that gives
a reason, and never crash, hang, exhaust memory or meet a SystemError; what it loads must
then stand a caller's use of it (support.use: its text, a deep copy, the hash of each
hashable part) just as well, and keep within what the reader counted of the file (and that
count within the file's budget) in every use the oracle of result_uses makes of it.

The test runs four hundred cases in four child processes. The long run gives each
case a child process of its own and counts the answers:

    python tests/analysis/utils/test_result_file_fuzz.py CASES [SEED]
"""

import collections
import concurrent.futures
import pickle
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TESTS))  # also when run on its own
from result_file_programs import EXTENSION_SETUP, KINDS, programs  # noqa: E402
from result_uses import judge_environment  # noqa: E402
from support import USE, shows_a_system_error, with_memory_cap  # noqa: E402
LIMIT = 3 << 30  # bytes of address space for a child
TIMEOUT = 120  # seconds for a child

# Each case: its load, then the use of what it loaded; what the use raises is said on a line
# of its own (a SystemError among them is a fault), and so is each use of the oracle's that
# goes beyond what the reader counted of the file or raises (the oracle reads the file again
# with the runtime test module, for the count). The generator's extension codes are
# registered first.
# What the imports made is set aside from the collector, whose runs the oracle's uses take
# (and again after each case: the oracle gives back to the collector what it set aside).
CHILD = with_memory_cap(
    LIMIT,
    USE + EXTENSION_SETUP
    + "import gc, result_uses\n"
    "gc.collect()\n"
    "gc.freeze()\n"
    "for path in sys.argv[1:]:\n"
    "    print('case', path, flush=True)\n"
    "    answer = utils.get_pkl_content(path)\n"
    "    print('answer', type(answer).__name__, flush=True)\n"
    "    try:\n"
    "        text, hashed = use(answer)\n"
    "    except Exception as error:\n"
    "        print('use raised', type(error).__name__, str(error)[:200].replace('\\n', ' '), flush=True)\n"
    "    else:\n"
    "        print('used', len(text), hashed, flush=True)\n"
    "    if answer is not None:\n"
    "        for fault in result_uses.report(answer, path)['faults']:\n"
    "            print('oracle fault', fault[:300].replace('\\n', ' '), flush=True)\n"
    "    del answer\n"
    "    gc.collect()\n"
    "    gc.freeze()\n",
)

def padded():
    """Fields at offsets of their own, with padding between and after, zeroed: the same
    bytes in every run."""
    array = np.zeros(2, {"names": ["freq", "n"], "formats": ["f8", "i4"], "offsets": [0, 12], "itemsize": 24})
    array["freq"], array["n"] = [0.25, 0.5], [7, 9]
    return array


STRUCTURED = [
    np.zeros(3, [("freq", "f8"), ("n", "i4"), ("name", "U4")]),
    np.array([(1.5, None), (2.0, "Q1")], dtype=[("freq", "f8"), ("label", "O")]),
    padded(),
]


def seed_files():
    """Small valid result files, structured arrays among them, at every protocol; and of the
    generator's programs, each kind of value as a dict's value at protocols 2 and 5, and the
    hand-built files of its opcodes."""
    results = [
        {"x": np.linspace(0, 1, 5)},
        {"results": [{"status": "success", "params_list": [np.array([0.5, 0.1, 2e-5, 1.35e7])],
                      "r2_list": [np.float64(0.95)], "peaks": [np.arange(3, dtype=np.int32)],
                      "labels": np.array(["Q1", None], dtype=object),
                      "fields": np.zeros(2, [("x", "f8"), ("n", "i4")])}]},
    ] + [{"results": [array]} for array in STRUCTURED]
    generated = [program.data for kind in KINDS for program in programs(kind)
                 if program.id in (f"{kind}-dict-value-p2", f"{kind}-dict-value-p5")]
    generated += [program.data for program in programs("opcodes")]
    return [pickle.dumps(result, protocol=protocol) for result in results for protocol in range(6)] + generated


def cases(count, seed):
    """count seed files with one to four random bits flipped each."""
    rng = random.Random(seed)
    seeds = seed_files()
    made = []
    for _ in range(count):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        made.append(bytes(data))
    return made


def written(folder, datas):
    paths = []
    for i, data in enumerate(datas):
        paths.append(folder / f"{i}.pkl")
        paths[-1].write_bytes(data)
    return paths


def run_child(paths):
    """get_pkl_content of each file in turn, in a fresh interpreter with limited memory."""
    environment = judge_environment(OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    command = [sys.executable, "-c", CHILD, *map(str, paths)]
    try:
        return subprocess.run(command, capture_output=True, text=True, env=environment, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(command, "timed out", str(expired.stdout or ""), "")


def fault_of(done, paths):
    """None when every file got its answer and its use, every failure line its reason, no
    SystemError was met, no use of the oracle's went beyond the reader's count or raised,
    and the child ended cleanly; else what happened."""
    lines = done.stdout.splitlines()
    answered = sum(line.startswith("answer ") for line in lines)
    used = sum(line.startswith(("used ", "use raised ")) for line in lines)
    unexplained = [line for line in lines if line.strip() == "❌ 读取失败："]
    # A SystemError the use raised, or one the reader met and gave as its reason.
    system_errors = [line for line in lines if line.startswith(("❌", "use raised ")) and shows_a_system_error(line)]
    beyond, case = [], None
    for line in lines:
        if line.startswith("case "):
            case = line[len("case "):]
        elif line.startswith("oracle fault "):
            beyond.append(f"{case}: {line[len('oracle fault '):]}")
    if (done.returncode == 0 and answered == used == len(paths) and not done.stderr.strip() and not unexplained
            and not system_errors and not beyond):
        return None
    last = [line for line in lines if line.startswith("case ")][-1:]
    reasonless = " with a failure line without a reason" if unexplained else ""
    system_error = f" with a SystemError: {system_errors[0]}" if system_errors else ""
    oracle = f" with uses beyond the reader's count: {beyond}" if beyond else ""
    return f"exit {done.returncode}{reasonless}{system_error}{oracle} at {last}: {done.stderr[-1500:]}"


def test_bit_flips_of_result_files_are_answered(tmp_path):
    paths = written(tmp_path, cases(400, seed=16))
    batches = [paths[i::4] for i in range(4)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        found = [fault_of(done, batch) for batch, done in zip(batches, pool.map(run_child, batches))]
    assert found == [None] * 4


def main(count, seed):
    paths = written(Path(tempfile.mkdtemp(prefix="result-fuzz-")), cases(count, seed))
    answers, faults = collections.Counter(), []
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for path, done in zip(paths, pool.map(lambda path: run_child([path]), paths)):
            fault = fault_of(done, [path])
            if fault:
                faults.append(f"{path}: {fault}")
                continue
            lines = done.stdout.splitlines()
            answers[next(line for line in lines if line.startswith(("✅", "❌")))[:70]] += 1
            answers.update(line[:70] for line in lines if line.startswith("use raised "))
    print(f"{count} cases, seed {seed}: {len(faults)} faults, {sum(answers.values())} answered")
    for line, times in answers.most_common():
        print(f"{times:6d}  {line}")
    print("\n".join(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 16))
